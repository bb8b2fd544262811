// Arbitrary bytes as a stream, read through a Reader with fuzzer-chosen
// read sizes from a source that hands the bytes out in fuzzer-chosen
// pieces and ends in a fuzzer-chosen way. Every Read must hand out exactly
// what the model of the stream rules says, in the same pieces, and end with
// the model's error, which then sticks without the source being asked
// again. A Reset, part-way through or after the end, starts a second
// stream cleanly: the same bytes, or the same bytes from a later position,
// which must then begin with an identifier of their own.
//
// Input:
//   byte 0  bit 0: make the checksums of decodable data chunks right
//           bits 1-3: how the source ends (its error; with the last bytes)
//           bits 4-7: Reset after this many reads of a first pass (0: read
//           the first pass to its end)
//   byte 1  where the second stream starts in the first, a size code
//   byte 2  low nibble: number of read-size codes; high nibble: number of
//           piece-size codes; the codes follow
//   then the stream.
#include <cstdint>

#include "fuzz_util.h"
#include "quazel/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const size_t secondStart = fuzz::sizeFromCode(in.byte());
  const uint8_t counts = in.byte();
  const auto readCodes = in.take(counts & 15);
  const auto pieceCodes = in.take(counts >> 4);
  const auto rest = in.rest();
  fuzz::Buf stream(rest.begin(), rest.end());
  if (flags & 1) fuzz::fixChecksums(stream);

  const fuzz::SourceEnd end = fuzz::sourceEndFromCode(static_cast<uint8_t>(flags >> 1));
  const size_t resetAfter = flags >> 4;
  const fuzz::StreamOutcome want = fuzz::modelStream(stream, end.err);
  const fuzz::SizeCycle readSizes(readCodes, 4096);
  const fuzz::SizeCycle pieces(pieceCodes, 65536);

  fuzz::PieceSource first(stream, pieces, end);
  quazel::Reader r(&first);
  (void)fuzz::readAgainstModel(r, first, want, readSizes, resetAfter);

  // Whatever state the first pass left, Reset starts the second stream
  // from scratch.
  const auto secondStream = std::span<const uint8_t>(stream).subspan(std::min(secondStart, stream.size()));
  const fuzz::StreamOutcome want2 = fuzz::modelStream(secondStream, end.err);
  fuzz::PieceSource second(secondStream, pieces, end);
  r.Reset(&second);
  const fuzz::Buf got = fuzz::readAgainstModel(r, second, want2, readSizes);
  FUZZ_CHECK(got == fuzz::concat(want2.chunks));
  return 0;
}
