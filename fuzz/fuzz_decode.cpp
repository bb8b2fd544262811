// Arbitrary bytes as a block. Decode must give the reference decoder's
// bytes and error, into a destination of fuzzer-chosen length (none, too
// short, exact or longer), and must not touch the destination at or after
// the decoded length, nor at all when it is too short to be used.
//
// Every variant of the decoder core available on this CPU is then run on
// its own, into a destination of exactly the claimed length, and must give
// the reference decoder's bytes and error too.
//
// Input: a mode byte, a 16-bit length adjustment, then the block.
#include <cstdint>
#include <vector>

#include "block/block_internal.h"
#include "block/decode_core.h"
#include "fuzz_util.h"
#include "quazel/block.h"

namespace {

uint8_t canary(size_t k) { return static_cast<uint8_t>(0xa5 ^ (k * 37)); }

// A destination as long as `claimed`, shorter or longer. None is made
// longer than the most a block of `blockLen` bytes could decode to, plus
// the longest adjustment: a block claiming more is given a short one,
// which Decode must then leave alone.
uint64_t destinationLen(uint8_t mode, uint16_t delta, uint64_t claimed, size_t blockLen) {
  const uint64_t maxDestination = (uint64_t{blockLen} + 2) / 3 * 64 + 65536 + 1;
  uint64_t len = 0;
  switch (mode % 4) {
    case 0:
      len = 0;
      break;
    case 1:  // too short by 1 or more
      len = claimed == 0 ? 0 : claimed - 1 - delta % claimed;
      break;
    case 2:
      len = claimed;
      break;
    default:
      len = claimed + 1 + delta;
      break;
  }
  return len > maxDestination ? delta % 4096 : len;
}

quazel::ErrorCode codeOf(refcodec::DecodeError e) {
  switch (e) {
    case refcodec::DecodeError::none:
      return quazel::ErrorCode::ok;
    case refcodec::DecodeError::unsupportedCopy4Tag:
      return quazel::ErrorCode::unsupportedCopy4Tag;
    case refcodec::DecodeError::corrupt:
      break;
  }
  return quazel::ErrorCode::corrupt;
}

// Each core variant on its own. Claims beyond what the block could
// produce are left to Decode above: they would need a destination of up
// to 4 GiB.
void checkEveryCore(const fuzz::Buf& block, const refcodec::DecodeResult& want) {
  const quazel::PreambleResult p = quazel::decodedLen(block);
  if (p.err || static_cast<uint64_t>(p.blockLen) > (uint64_t{block.size()} + 2) / 3 * 64) {
    return;
  }
  const auto elements = std::span<const uint8_t>(block).subspan(static_cast<size_t>(p.headerLen));
  for (quazel::DecodeCore core : quazel::allDecodeCores) {
    if (!quazel::decodeCoreAvailable(core)) continue;
    // Buffers of their own and of exact size, so that a read or write past
    // either end leaves its allocation.
    const fuzz::Buf in(elements.begin(), elements.end());
    std::vector<uint8_t> out(static_cast<size_t>(p.blockLen));
    const quazel::ErrorCode code = quazel::decodeWith(core, out, in);
    FUZZ_CHECK_MSG(code == codeOf(want.err), quazel::decodeCoreName(core));
    if (code == quazel::ErrorCode::ok) {
      FUZZ_CHECK_MSG(std::equal(out.begin(), out.end(), want.data.begin(), want.data.end()),
                     quazel::decodeCoreName(core));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const uint16_t delta = in.u16();
  const auto rest = in.rest();
  // A copy of its own, so that any read before or after the block is
  // outside an allocation.
  const fuzz::Buf block(rest.begin(), rest.end());

  const refcodec::DecodeResult want = refcodec::decode(block);
  const quazel::Error wantErr = fuzz::errorOf(want.err);

  uint64_t claimed = 0;
  const bool preambleOK = fuzz::preambleLen(block, claimed);
  const quazel::DecodedLenResult dl = quazel::DecodedLen(block);
  FUZZ_CHECK(!dl.err == preambleOK);
  FUZZ_CHECK(!preambleOK || static_cast<uint64_t>(dl.len) == claimed);
  FUZZ_CHECK(preambleOK || dl.err == quazel::ErrCorrupt);

  const uint64_t dstLen = destinationLen(mode, delta, claimed, block.size());
  std::vector<uint8_t> dst(static_cast<size_t>(dstLen));
  for (size_t k = 0; k < dst.size(); k++) dst[k] = canary(k);

  quazel::DecodeResult got = quazel::Decode(dst, block);
  FUZZ_CHECK_MSG(got.err == wantErr, fuzz::nameOf(got.err));
  if (!wantErr) {
    FUZZ_CHECK(got.data.size() == want.data.size());
    FUZZ_CHECK(std::equal(want.data.begin(), want.data.end(), got.data.data()));
    FUZZ_CHECK(dstLen >= claimed ? got.data.data() == dst.data() || got.data.empty()
                                 : got.data.owns_buffer());
  } else {
    FUZZ_CHECK(got.data.empty());
  }
  // Bytes the decoder may not write: all of a destination too short to be
  // used, and everything from the decoded length on in one that is used.
  const size_t untouchedFrom = dstLen >= claimed && preambleOK ? static_cast<size_t>(claimed) : 0;
  for (size_t k = untouchedFrom; k < dst.size(); k++) {
    FUZZ_CHECK(dst[k] == canary(k));
  }

  checkEveryCore(block, want);

  // The convenience form agrees, and is left empty on failure.
  std::vector<uint8_t> out(3, 0x11);
  const quazel::Error err = quazel::DecodeToVector(block, out);
  FUZZ_CHECK(err == wantErr);
  FUZZ_CHECK(out == (wantErr ? fuzz::Buf() : want.data));
  return 0;
}
