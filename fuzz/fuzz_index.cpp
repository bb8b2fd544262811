// Arbitrary bytes as a stream, indexed and read at fuzzer-chosen ranges,
// each checked against the model of the stream rules (the data a Reader
// hands out before it stops, and its error):
//
//   * indexing with bodies skipped and reading through give the same index
//     or the same error; a stream the model reads to a clean end is always
//     indexed, with its data's length;
//   * every range within the data the model gives is read exactly; a range
//     that reaches the chunk the model stops at fails with the model's
//     error, having handed out the bytes before that chunk;
//   * a saved index loads back to the same index; a saved index with one
//     byte changed (its checksum made right again, or not) is rejected or
//     loads to that same index, never to another.
//
// Input:
//   byte 0  bit 0: make the checksums of decodable data chunks right
//           bit 1: keep the saved index's checksum after changing it
//   byte 1  number of ranges (low nibble)
//   then per range: u16 start, u16 length (each modulo the data's length
//           plus 2, so that ranges past the end come up)
//   u16     where to change the saved index, and the byte to xor in (0: no
//           change)
//   then the stream.
#include <cstdint>

#include "fuzz_util.h"
#include "quazel/index.h"

namespace {

void checkRange(const quazel::RandomAccessReader& reader, const fuzz::StreamOutcome& model,
                const fuzz::Buf& good, uint64_t a, size_t len) {
  const uint64_t size = reader.size();
  fuzz::Buf got(len, 0xee);
  const quazel::IoResult r = reader.ReadAt(a, got);
  FUZZ_CHECK(r.n <= len);
  if (len == 0) {
    FUZZ_CHECK(r.n == 0 && !r.err);
    return;
  }
  if (a >= size) {
    FUZZ_CHECK(r.n == 0 && r.err == quazel::EndOfStream);
    return;
  }
  const uint64_t end = std::min<uint64_t>(a + len, size);
  const auto goodAt = [&](size_t from, size_t n) {
    return std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(n),
                      good.begin() + static_cast<ptrdiff_t>(from));
  };
  if (end <= good.size()) {
    FUZZ_CHECK(r.n == end - a);
    FUZZ_CHECK_MSG(r.err == (end < a + len ? quazel::EndOfStream : quazel::Error()),
                   fuzz::nameOf(r.err));
    FUZZ_CHECK(goodAt(static_cast<size_t>(a), r.n));
    return;
  }
  // The range reaches past the data the model gives, so the model stopped
  // at a data chunk whose body is bad: the one starting there.
  const quazel::ChunkIndex& index = reader.index();
  const size_t bad = index.FindChunk(good.size());
  FUZZ_CHECK(bad < index.chunks().size() && index.chunks()[bad].uncompressedOffset == good.size());
  const uint64_t badEnd = good.size() + index.chunks()[bad].uncompressedLen;
  if (a < badEnd) {
    FUZZ_CHECK_MSG(r.err == model.end, fuzz::nameOf(r.err));
    const size_t before = a < good.size() ? static_cast<size_t>(good.size() - a) : 0;
    FUZZ_CHECK(r.n == before);
    FUZZ_CHECK(before == 0 || goodAt(static_cast<size_t>(a), before));
  }
}

fuzz::Buf resealed(fuzz::Buf saved) {
  const uint32_t sum = fuzz::maskedCrc(std::span<const uint8_t>(saved).first(saved.size() - 4));
  fuzz::putLe32(saved.data() + saved.size() - 4, sum);
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const size_t rangeCount = in.byte() & 15;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  for (size_t i = 0; i < rangeCount; ++i) {
    const uint16_t start = in.u16();
    ranges.emplace_back(start, in.u16());
  }
  const uint16_t changeAt = in.u16();
  const uint8_t changeBy = in.byte();
  const auto rest = in.rest();
  fuzz::Buf stream(rest.begin(), rest.end());
  if (flags & 1) fuzz::fixChecksums(stream);

  const fuzz::StreamOutcome model = fuzz::modelStream(stream, quazel::EndOfStream);
  const fuzz::Buf good = fuzz::concat(model.chunks);

  quazel::MemoryPositionalSource src(stream);
  // The model knows nothing of end marks: the index is built without them.
  quazel::IndexResult skipped = quazel::BuildIndex(src, {.checkEndMark = false});
  quazel::SpanSource sequentialSrc(stream);
  const quazel::IndexResult readThrough =
      quazel::BuildIndex(sequentialSrc, {.checkEndMark = false});
  FUZZ_CHECK_MSG(skipped.err == readThrough.err, fuzz::nameOf(skipped.err));
  FUZZ_CHECK(skipped.index == readThrough.index);
  if (model.end == quazel::EndOfStream) {
    FUZZ_CHECK_MSG(!skipped.err, fuzz::nameOf(skipped.err));
    FUZZ_CHECK(skipped.index.uncompressedSize() == good.size());
  }
  if (skipped.err) {
    FUZZ_CHECK(model.end != quazel::EndOfStream);
    return 0;
  }
  FUZZ_CHECK(skipped.index.compressedSize() == stream.size());

  const fuzz::Buf saved = quazel::SaveIndex(skipped.index);
  const quazel::IndexResult loaded = quazel::LoadIndex(saved, src);
  FUZZ_CHECK_MSG(!loaded.err, fuzz::nameOf(loaded.err));
  FUZZ_CHECK(loaded.index == skipped.index);
  if (changeBy != 0) {
    fuzz::Buf changed = saved;
    changed[changeAt % changed.size()] ^= changeBy;
    if (!(flags & 2)) changed = resealed(changed);
    const quazel::IndexResult l = quazel::LoadIndex(changed, src);
    FUZZ_CHECK(l.err || l.index == skipped.index);
    FUZZ_CHECK(!l.err || l.err == quazel::ErrIndexCorrupt || l.err == quazel::ErrIndexMismatch);
  }

  const quazel::RandomAccessReader reader(src, std::move(skipped.index), 1);
  const uint64_t span = reader.size() + 2;
  for (const auto& [start, len] : ranges) {
    checkRange(reader, model, good, start % span, static_cast<size_t>(len % span));
  }
  // The whole data at once, and the byte at each chunk boundary.
  checkRange(reader, model, good, 0, static_cast<size_t>(reader.size()));
  for (const quazel::ChunkEntry& e : reader.index().chunks()) {
    checkRange(reader, model, good, e.uncompressedOffset, 1);
  }
  return 0;
}
