// Every variant of the decoder core, forced one by one, against the
// reference decoder: the same result code and the same bytes, with the
// input and the destination placed flush against inaccessible pages, so
// that a read or write one byte outside either buffer faults at once.
// AddressSanitizer cannot see into the cores' inline assembly; the guard
// pages can.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "block/block_internal.h"
#include "block/decode_core.h"
#include "block/decode_fast.h"
#include "refcodec.h"
#include "stream_test_util.h"
#include "x86/cpu_features.h"

namespace {

using quazel::DecodeCore;
using stream_test::Buf;

// Room for bytes between two pages that may not be touched. `place` puts
// bytes flush against the page after them or the one before them; the
// mapping is kept and grown as needed, as the tests place many buffers.
class GuardedRoom {
 public:
  enum class Flush { kAgainstEnd, kAgainstStart };

  GuardedRoom() = default;
  ~GuardedRoom() { unmap(); }
  GuardedRoom(const GuardedRoom&) = delete;
  GuardedRoom& operator=(const GuardedRoom&) = delete;

  std::span<uint8_t> place(std::span<const uint8_t> content, Flush flush) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = std::max<size_t>(1, (content.size() + page - 1) / page);
    if (pages > dataPages_) {
      unmap();
      map(pages, page);
    }
    uint8_t* const firstData = base_ + page;
    uint8_t* const data =
        flush == Flush::kAgainstEnd ? firstData + dataPages_ * page - content.size() : firstData;
    if (!content.empty()) {
      std::memcpy(data, content.data(), content.size());
    }
    return {data, content.size()};
  }

 private:
  void map(size_t pages, size_t page) {
    mapped_ = (pages + 2) * page;
    void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    base_ = static_cast<uint8_t*>(m);
    dataPages_ = pages;
    if (mprotect(base_, page, PROT_NONE) != 0 ||
        mprotect(base_ + (pages + 1) * page, page, PROT_NONE) != 0) {
      throw std::runtime_error("mprotect failed");
    }
  }
  void unmap() {
    if (base_ != nullptr) munmap(base_, mapped_);
    base_ = nullptr;
    dataPages_ = 0;
  }

  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  size_t dataPages_ = 0;
};

std::vector<DecodeCore> availableCores() {
  std::vector<DecodeCore> cores;
  for (DecodeCore core : quazel::allDecodeCores) {
    if (quazel::decodeCoreAvailable(core)) {
      cores.push_back(core);
    }
  }
  return cores;
}

quazel::ErrorCode codeOf(refcodec::DecodeError e) {
  switch (e) {
    case refcodec::DecodeError::none:
      return quazel::ErrorCode::ok;
    case refcodec::DecodeError::corrupt:
      return quazel::ErrorCode::corrupt;
    case refcodec::DecodeError::unsupportedCopy4Tag:
      return quazel::ErrorCode::unsupportedCopy4Tag;
  }
  return quazel::ErrorCode::unknown;
}

Buf withPreamble(uint64_t claimed, std::span<const uint8_t> elements) {
  Buf block(10);
  block.resize(static_cast<size_t>(quazel::putUvarint(block.data(), claimed)));
  block.insert(block.end(), elements.begin(), elements.end());
  return block;
}

// Decodes `elements` with every core into a destination of `claimed`
// bytes, each buffer flush against a guard page, and compares with the
// reference decoder.
void expectCoresAgree(std::span<const uint8_t> elements, uint64_t claimed,
                      GuardedRoom::Flush flush = GuardedRoom::Flush::kAgainstEnd) {
  static GuardedRoom srcRoom;
  static GuardedRoom dstRoom;
  const refcodec::DecodeResult want = refcodec::decode(withPreamble(claimed, elements));
  const Buf unwritten(static_cast<size_t>(claimed), 0xcc);
  for (DecodeCore core : availableCores()) {
    SCOPED_TRACE(quazel::decodeCoreName(core));
    const std::span<uint8_t> src = srcRoom.place(elements, flush);
    const std::span<uint8_t> dst = dstRoom.place(unwritten, flush);
    const quazel::ErrorCode code = quazel::decodeWith(core, dst, src);
    ASSERT_EQ(code, codeOf(want.err));
    if (code == quazel::ErrorCode::ok) {
      const auto diff = std::mismatch(dst.begin(), dst.end(), want.data.begin());
      ASSERT_TRUE(diff.first == dst.end()) << "first wrong byte at " << diff.first - dst.begin();
    }
  }
}

// Writes elements and counts the bytes they produce.
struct Elements {
  Buf bytes;
  uint64_t produced = 0;

  Elements& literal(std::span<const uint8_t> data, int lengthBytes = -1) {
    const uint64_t n = data.size() - 1;
    if (lengthBytes < 0) {
      lengthBytes = n < 60 ? 0 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
    }
    if (lengthBytes == 0) {
      bytes.push_back(static_cast<uint8_t>(n << 2));
    } else {
      bytes.push_back(static_cast<uint8_t>((59 + lengthBytes) << 2));
      for (int k = 0; k < lengthBytes; k++) {
        bytes.push_back(static_cast<uint8_t>(n >> (8 * k)));
      }
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    produced += data.size();
    return *this;
  }
  Elements& copy1(int length, int offset) {
    bytes.push_back(
        static_cast<uint8_t>(quazel::tagCopy1 | (length - 4) << 2 | (offset >> 8) << 5));
    bytes.push_back(static_cast<uint8_t>(offset));
    produced += static_cast<uint64_t>(length);
    return *this;
  }
  Elements& copy2(int length, int offset) {
    bytes.push_back(static_cast<uint8_t>(quazel::tagCopy2 | (length - 1) << 2));
    bytes.push_back(static_cast<uint8_t>(offset));
    bytes.push_back(static_cast<uint8_t>(offset >> 8));
    produced += static_cast<uint64_t>(length);
    return *this;
  }
  // Bytes that are not a whole element; they produce nothing.
  Elements& raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
};

// 3000 bytes of output as the encoder writes it, literals and copies
// mixed: enough for the fast loops to run before the element under test.
Elements prefix() {
  Buf text = stream_test::noise(3000, 7);
  for (size_t k = 0; k < text.size(); k++) {
    if (k % 97 > 40) text[k] = text[k - 40 + k % 5];
  }
  const Buf block = quazel::EncodeToVector(text);
  const quazel::PreambleResult p = quazel::decodedLen(block);
  Elements e;
  e.bytes.assign(block.begin() + p.headerLen, block.end());
  e.produced = static_cast<uint64_t>(p.blockLen);
  return e;
}

// An element (or broken piece of one) to put at the very end of a block.
struct Ending {
  std::string name;
  std::function<void(Elements&)> append;
};

std::vector<Ending> endings() {
  std::vector<Ending> all;
  auto add = [&](std::string name, std::function<void(Elements&)> f) {
    all.push_back({std::move(name), std::move(f)});
  };
  for (int n : {1, 2, 15, 16, 17, 31, 32, 33, 59, 60, 61, 64, 65, 100, 256, 300}) {
    add("literal " + std::to_string(n),
        [n](Elements& e) { e.literal(stream_test::noise(static_cast<size_t>(n), 3)); });
  }
  for (int lengthBytes = 1; lengthBytes <= 4; lengthBytes++) {
    add("literal of 5 with length bytes " + std::to_string(lengthBytes),
        [lengthBytes](Elements& e) { e.literal(stream_test::noise(5, 4), lengthBytes); });
    add("literal length bytes cut short " + std::to_string(lengthBytes),
        [lengthBytes](Elements& e) {
          e.raw({static_cast<uint8_t>((59 + lengthBytes) << 2)});
          for (int k = 1; k < lengthBytes; k++) e.raw({0});
        });
  }
  add("literal missing its last byte", [](Elements& e) {
    e.literal(stream_test::noise(20, 5));
    e.bytes.pop_back();
    e.produced--;
  });
  for (int length = 4; length <= 11; length++) {
    for (int offset : {1, 3, 4, 5, 8, 10, 11, 12, 15, 16, 31, 32, 33, 2047}) {
      add("copy1 " + std::to_string(length) + "@" + std::to_string(offset),
          [=](Elements& e) { e.copy1(length, offset); });
    }
  }
  for (int length : {1, 3, 4, 16, 17, 31, 32, 33, 63, 64}) {
    for (int offset : {1, 2, 3, 4, 15, 16, 17, 30, 31, 32, 33, 63, 64, 65, 3000}) {
      add("copy2 " + std::to_string(length) + "@" + std::to_string(offset),
          [=](Elements& e) { e.copy2(length, offset); });
    }
  }
  add("copy2 reaching back to the first byte",
      [](Elements& e) { e.copy2(20, static_cast<int>(e.produced)); });
  add("copy2 one byte before the output",
      [](Elements& e) { e.copy2(20, static_cast<int>(e.produced) + 1); });
  add("copy1 offset 0", [](Elements& e) { e.copy1(5, 0); });
  add("copy2 offset 0", [](Elements& e) { e.copy2(5, 0); });
  add("copy1 tag alone", [](Elements& e) { e.raw({quazel::tagCopy1}); });
  add("copy2 tag and one byte", [](Elements& e) { e.raw({quazel::tagCopy2 | 4 << 2, 8}); });
  add("copy4 tag alone", [](Elements& e) { e.raw({quazel::tagCopy4}); });
  add("copy4 element", [](Elements& e) { e.raw({quazel::tagCopy4 | 3 << 2, 8, 0, 0, 0}); });
  return all;
}

// The dispatcher picks the AVX2 loop exactly when the CPU has AVX2 and the
// QUAZEL_DISABLE_CPU switch does not hide it (ctest runs this test both
// ways).
TEST(DecodeCores, DispatchFollowsTheCpuAndTheSwitch) {
  EXPECT_TRUE(quazel::decodeCoreAvailable(DecodeCore::kPortable));
  const bool avx2 = quazel::cpuHasAvx2();
  EXPECT_EQ(quazel::decodeCoreAvailable(DecodeCore::kAvx2), avx2);
  EXPECT_EQ(quazel::decodeCoreBest(), avx2 ? DecodeCore::kAvx2 : DecodeCore::kPortable);
  if (quazel::cpuFeatureDisabled("avx2")) {
    EXPECT_FALSE(quazel::decodeCoreAvailable(DecodeCore::kAvx2));
  }
}

// Every ending after the prefix and a run of small elements that moves the
// end of the input and of the output across the fast loops' margins one
// step at a time; the destination exactly the output long, one byte short
// (input left over) or one byte long (output not filled).
TEST(DecodeCores, EveryEndingAgainstGuardPages) {
  const Elements start = prefix();
  const std::vector<Ending> all = endings();
  // (one-byte literals, 4-byte copies): the first moves the input end by
  // 2 and the output end by 1, the second by 2 and 4.
  std::vector<std::pair<int, int>> paddings;
  for (int k = 0; k <= 40; k++) paddings.emplace_back(k, 0);
  for (int j = 1; j <= 20; j++) paddings.emplace_back(0, j);
  for (const auto& [literals, copies] : paddings) {
    for (const Ending& ending : all) {
      SCOPED_TRACE(ending.name + " after " + std::to_string(literals) + " literals, " +
                   std::to_string(copies) + " copies");
      Elements e = start;
      for (int k = 0; k < literals; k++) e.literal(Buf{static_cast<uint8_t>(k)});
      for (int j = 0; j < copies; j++) e.copy1(4, 4 + j);
      ending.append(e);
      for (int64_t adjust : {0, -1, 1}) {
        SCOPED_TRACE(testing::Message() << "claimed output adjusted by " << adjust);
        expectCoresAgree(e.bytes, static_cast<uint64_t>(static_cast<int64_t>(e.produced) + adjust));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Every ending followed by more elements, so that the fast loops meet it
// (and its errors) too: a literal that puts the end of the output, and
// then of both buffers, 1 to 70 bytes after it, crossing the fast loops'
// margins one step at a time, and the whole prefix again, far from either
// end. Literals of one byte with four length bytes (six input bytes for
// one output byte) keep the end of the input far while the output's end
// comes near.
TEST(DecodeCores, EveryElementFollowedByMore) {
  const Elements start = prefix();
  for (const Ending& ending : endings()) {
    for (int fat : {0, 12}) {
      for (int after = 0; after <= 71; after++) {
        SCOPED_TRACE(ending.name + " followed by " + std::to_string(fat) + " fat literals and " +
                     std::to_string(after));
        Elements e = start;
        ending.append(e);
        for (int k = 0; k < fat; k++) e.literal(Buf{0x5a}, 4);
        if (after <= 70) {
          e.literal(stream_test::noise(static_cast<size_t>(after + 1), 9));
        } else {
          e.bytes.insert(e.bytes.end(), start.bytes.begin(), start.bytes.end());
          e.produced += start.produced;
        }
        expectCoresAgree(e.bytes, e.produced);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Buffers flush against the page before them: a copy reaching back past
// the first output byte, or any read before the input, would fault.
TEST(DecodeCores, BuffersAgainstTheGuardBeforeThem) {
  const Elements start = prefix();
  for (const Ending& ending : endings()) {
    SCOPED_TRACE(ending.name);
    for (bool followed : {false, true}) {
      Elements e = start;
      ending.append(e);
      if (followed) e.literal(stream_test::noise(100, 9));
      expectCoresAgree(e.bytes, e.produced, GuardedRoom::Flush::kAgainstStart);
      if (HasFatalFailure()) return;
    }
  }
  // Blocks that begin with the element, with and without more after it.
  for (const Ending& ending : endings()) {
    SCOPED_TRACE("first: " + ending.name);
    for (bool followed : {false, true}) {
      Elements e;
      ending.append(e);
      if (followed) e.literal(stream_test::noise(100, 9));
      for (auto flush : {GuardedRoom::Flush::kAgainstStart, GuardedRoom::Flush::kAgainstEnd}) {
        expectCoresAgree(e.bytes, e.produced, flush);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Damaged encoder output: bytes changed at random, cut short or extended,
// and claimed lengths off by a little. Every core decides every block as
// the reference decoder does.
TEST(DecodeCores, DamagedBlocksAgainstGuardPages) {
  std::mt19937 rng(20261220);
  Buf text = stream_test::noise(6000, 11);
  for (size_t k = 64; k < text.size(); k++) {
    if (rng() % 4 != 0) text[k] = text[k - 1 - rng() % 48];  // short and long copies
  }
  const Buf block = quazel::EncodeToVector(text);
  const quazel::PreambleResult p = quazel::decodedLen(block);
  const Buf elements(block.begin() + p.headerLen, block.end());
  for (int round = 0; round < 1500; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Buf damaged = elements;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; c++) {
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    }
    if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
    const int64_t adjust = static_cast<int64_t>(rng() % 5) - 2;
    expectCoresAgree(damaged, static_cast<uint64_t>(p.blockLen + adjust));
    if (HasFatalFailure()) return;
  }
}

// The fast loop's step to the next tag is one piece of inline assembly on
// x86-64, with a plain C++ twin elsewhere: both must give the same index,
// next tag and source for every tag byte, whatever the bytes after it.
TEST(DecodeCores, StepToTheNextTagMatchesItsPortableTwin) {
  std::vector<uint8_t> input(2 + quazel::fast::maxTagIndex + 1);
  for (size_t k = 0; k < input.size(); k++) {
    input[k] = static_cast<uint8_t>(0x80 + 3 * k);
  }
  const uint8_t* const q = input.data() + 2;
  uint8_t output[4] = {};
  for (uint64_t tag = 0; tag < 256; tag++) {
    SCOPED_TRACE(tag);
    const quazel::fast::Step a = quazel::fast::stepFrom(q, tag, output);
    const quazel::fast::Step b = quazel::fast::stepFromPortable(q, tag, output);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.from, b.from);
    // The next tag where the format puts it, for the kinds the loop takes.
    if ((tag & 3) != 3) {
      const uint64_t elementLen = (tag & 3) == 0 ? 1 + (tag >> 2) + 1 : 1 + (tag & 3);
      EXPECT_EQ(b.index + 2, elementLen);
      EXPECT_EQ(b.from, (tag & 3) == 0 ? q - 1 : output);
    }
  }
}

}  // namespace
