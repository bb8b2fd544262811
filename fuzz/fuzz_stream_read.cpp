// Arbitrary bytes as a stream, read through a Reader (plain or parallel)
// with fuzzer-chosen read sizes from a source that hands the bytes out in
// fuzzer-chosen pieces and ends in a fuzzer-chosen way. Every Read must
// hand out exactly what the model of the stream rules says, in the same
// pieces, and end with the model's error, which then sticks (a plain
// Reader does not ask its source again). A Reset, part-way through or
// after the end, starts a second stream cleanly: the same bytes, or the
// same bytes from a later position, which must then begin with an
// identifier of their own; the first source is not used after the Reset.
// A StreamDecoder fed the bytes in the same pieces gives what the model
// says for a source that ends cleanly. With end marks checked (and, under
// bit 0, end chunks made to match), the plain and parallel Readers and the
// push decoder agree with each other.
//
// Input:
//   byte 0  bit 0: make the checksums of decodable data chunks right
//           bits 1-3: how the source ends (its error; with the last bytes)
//           bits 4-7: Reset after this many reads of a first pass (0: read
//           the first pass to its end)
//   byte 1  the Reader (mod 8): 6 parallel with 2 threads, 7 with 3, else
//           plain (a parallel Reader costs its threads' start and join on
//           every input, so it is given a smaller share of the runs); 3 to
//           5 with sources that hand bytes out in place
//   byte 2  where the second stream starts in the first, a size code
//   byte 3  low nibble: number of read-size codes; high nibble: number of
//           piece-size codes; the codes follow
//   then the stream.
#include <cstdint>

#include "fuzz_util.h"
#include "quazel/push.h"
#include "quazel/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const int kind = in.byte() % 8;
  const int threads = kind < 6 ? 0 : kind - 4;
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
  const fuzz::SourceUse use =
      threads == 0 ? fuzz::SourceUse::kOnDemand : fuzz::SourceUse::kReadAhead;

  // Both sources outlive the Reader, which may read ahead on a thread of its
  // own until it is destroyed.
  const auto secondStream =
      std::span<const uint8_t>(stream).subspan(std::min(secondStart, stream.size()));
  const bool inPlace = kind >= 3 && kind <= 5;
  fuzz::PieceSource first(stream, pieces, end, inPlace);
  fuzz::PieceSource second(secondStream, pieces, end, inPlace);

  // The model knows nothing of end marks: the Reader does not check them.
  quazel::Reader r(&first, quazel::ReaderOptions{.concurrency = threads == 0 ? 1 : threads,
                                                 .checkEndMark = false});
  (void)fuzz::readAgainstModel(r, first, want, readSizes, resetAfter, use);

  // Whatever state the first pass left, Reset starts the second stream
  // from scratch, and the first source is left alone from then on.
  const fuzz::StreamOutcome want2 = fuzz::modelStream(secondStream, end.err);
  r.Reset(&second);
  const int firstCalls = first.calls;
  const fuzz::Buf got = fuzz::readAgainstModel(r, second, want2, readSizes, 0, use);
  FUZZ_CHECK(got == fuzz::concat(want2.chunks));
  FUZZ_CHECK(first.calls == firstCalls);

  // The push decoder, fed the same bytes in the same pieces, gives the
  // model's data and end, as a Reader of a source that ends cleanly does.
  const fuzz::StreamOutcome clean = fuzz::modelStream(stream, quazel::EndOfStream);
  fuzz::Buf pushed;
  const quazel::Error pushEnd = fuzz::pushDecode(stream, pieces, readSizes, pushed);
  FUZZ_CHECK_MSG(pushEnd == clean.end, fuzz::nameOf(pushEnd));
  FUZZ_CHECK(pushed == fuzz::concat(clean.chunks));

  // With end marks checked, which the model does not know, the plain and
  // the parallel Reader and the push decoder still agree on data and end.
  if (flags & 1) fuzz::fixEndChunks(stream);
  fuzz::Buf plainData;
  quazel::SpanSource plainSource(stream);
  quazel::Reader checking(&plainSource, {.checkEndMark = true});
  const quazel::Error plainEnd = fuzz::readToEnd(checking, plainData);
  fuzz::Buf pushedChecked;
  FUZZ_CHECK(fuzz::pushDecode(stream, pieces, readSizes, pushedChecked, true) == plainEnd);
  FUZZ_CHECK(pushedChecked == plainData);
  if (threads != 0) {
    fuzz::Buf parallelData;
    quazel::SpanSource parallelSource(stream);
    quazel::Reader parallel(&parallelSource, {.concurrency = threads, .checkEndMark = true});
    FUZZ_CHECK(fuzz::readToEnd(parallel, parallelData) == plainEnd);
    FUZZ_CHECK(parallelData == plainData);
  }
  return 0;
}
