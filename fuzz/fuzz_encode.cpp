// Arbitrary bytes into Encode. The block must be byte for byte the
// reference encoder's, decode back to the input (with both decoders), and
// be written only inside the destination; a destination shorter than the
// bound must be left alone.
//
// Input: a mode byte choosing the destination, then the bytes to encode.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "quazel/block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const auto rest = in.rest();
  const fuzz::Buf src(rest.begin(), rest.end());

  const fuzz::Buf want = refcodec::encode(src);
  const auto bound = static_cast<size_t>(quazel::MaxEncodedLen(static_cast<int64_t>(src.size())));
  FUZZ_CHECK(want.size() <= bound);

  // The destination is the front of a larger buffer whose tail must stay
  // as it was.
  const size_t dstLen = fuzz::encodeDestinationLen(mode, bound, size_t{1} + mode);
  fuzz::GuardedDestination guarded(dstLen);
  const std::span<uint8_t> dst = guarded.span();

  const quazel::Bytes got = quazel::Encode(dst, src);
  FUZZ_CHECK(got.size() == want.size());
  FUZZ_CHECK(std::equal(want.begin(), want.end(), got.data()));
  const bool used = dstLen >= bound;
  FUZZ_CHECK(used ? got.data() == dst.data() && !got.owns_buffer() : got.owns_buffer());
  FUZZ_CHECK(guarded.untouchedFrom(used ? dstLen : 0));

  FUZZ_CHECK(quazel::EncodeToVector(src) == want);

  // Back to the input, into a destination of exactly its length.
  std::vector<uint8_t> back(src.size());
  const quazel::DecodeResult dec = quazel::Decode(back, got);
  FUZZ_CHECK_MSG(!dec.err, fuzz::nameOf(dec.err));
  FUZZ_CHECK(back == src);
  const refcodec::DecodeResult ref = refcodec::decode(want);
  FUZZ_CHECK(ref.err == refcodec::DecodeError::none && ref.data == src);
  return 0;
}
