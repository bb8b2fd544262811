// The library's decoder and the reference decoder agree on damaged blocks:
// same bytes on success, same kind of error on failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "block/block_internal.h"
#include "quazel/block.h"
#include "refcodec.h"

namespace {

refcodec::DecodeError kindOf(const quazel::Error& err) {
  if (!err) {
    return refcodec::DecodeError::none;
  }
  if (err == quazel::ErrUnsupportedCopy4Tag) {
    return refcodec::DecodeError::unsupportedCopy4Tag;
  }
  return refcodec::DecodeError::corrupt;
}

// Small blocks with literals and copies of every kind the encoder makes.
std::vector<std::vector<uint8_t>> seedBlocks(std::mt19937& rng) {
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t len : std::initializer_list<size_t>{0, 1, 5, 17, 40, 100, 300, 3000}) {
    std::vector<uint8_t> src(len);
    for (uint8_t& b : src) {
      b = static_cast<uint8_t>('a' + rng() % 3);  // repetitive, so copies appear
    }
    blocks.push_back(refcodec::encode(src));
  }
  return blocks;
}

TEST(RefcodecVersusLibrary, DamagedBlocksDecodeAlike) {
  std::mt19937 rng(20240601);
  const auto seeds = seedBlocks(rng);
  for (int n = 0; n < 20000; n++) {
    std::vector<uint8_t> block = seeds[rng() % seeds.size()];
    // One to three damages: a changed byte, a cut, or an inserted byte.
    for (int d = 1 + static_cast<int>(rng() % 3); d > 0; d--) {
      size_t at = block.empty() ? 0 : rng() % block.size();
      switch (rng() % 3) {
        case 0:
          if (!block.empty()) block[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          block.resize(at);
          break;
        default:
          block.insert(block.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
      }
    }
    refcodec::DecodeResult want = refcodec::decode(block);
    auto [got, err] = quazel::Decode({}, block);
    const bool sameKind = kindOf(err) == want.err;
    const bool sameData = std::vector<uint8_t>(got.data(), got.data() + got.size()) == want.data;
    if (!sameKind || !sameData) {
      ADD_FAILURE() << "block of " << block.size() << " bytes: library says \"" << err.message()
                    << "\", reference says \"" << refcodec::message(want.err) << "\"";
    }
  }
}

}  // namespace
