// Arbitrary bytes into Encode at every level. The block must decode back
// to the input with the library's decoder and with the reference decoder,
// stay within MaxEncodedLen, be written only inside the destination (a
// destination shorter than the bound is left alone), come out the same
// from every form and every destination, and at level 1 be Encode's.
//
// Input: a mode byte choosing the level (1 + mode % 9) and the destination
// ((mode / 9) % 4), then the bytes to encode.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "quazel/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const auto rest = in.rest();
  const fuzz::Buf src(rest.begin(), rest.end());
  const quazel::EncodeOptions options{.level = 1 + mode % 9};
  const auto bound = static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(src.size())));

  const size_t dstLen = fuzz::encodeDestinationLen(mode / 9u, bound, size_t{1} + mode);
  fuzz::GuardedDestination guarded(dstLen);
  const std::span<uint8_t> dst = guarded.span();

  const quazel::Bytes got = quazel::Encode(dst, src, options);
  FUZZ_CHECK(got.size() <= bound);
  const bool used = dstLen >= bound;
  FUZZ_CHECK(used ? got.data() == dst.data() && !got.owns_buffer() : got.owns_buffer());
  // Past the block, the destination may hold scratch up to the bound, but
  // nothing beyond it.
  FUZZ_CHECK(guarded.untouchedFrom(used ? bound : 0));
  const fuzz::Buf block(got.data(), got.data() + got.size());
  FUZZ_CHECK(quazel::EncodeToVector(src, options) == block);
  if (options.level == 1) {
    FUZZ_CHECK(quazel::EncodeToVector(src) == block);
  }

  std::vector<uint8_t> back(src.size());
  const quazel::DecodeResult dec = quazel::Decode(back, block);
  FUZZ_CHECK_MSG(!dec.err, fuzz::nameOf(dec.err));
  FUZZ_CHECK(back == src);
  const refcodec::DecodeResult ref = refcodec::decode(block);
  FUZZ_CHECK(ref.err == refcodec::DecodeError::none && ref.data == src);
  return 0;
}
