// Arbitrary bytes as a stream, given a seek table (its own, made by the
// writers' recorder, then changed at a fuzzer-chosen byte, or none), then
// indexed and read. Whatever the table says, nothing read through the
// index may differ from what a Reader decoding the whole stream gives:
//
//   * every data chunk read alone through a RandomAccessReader either
//     fails or gives the Reader's bytes at that offset; past the chunk the
//     Reader stops at (whose bad body fails only the reads that touch it),
//     the bytes a reader through the walked index gives;
//   * a whole decode by ranges either fails or gives exactly the Reader's
//     data, and then the Reader ended cleanly;
//   * after a whole decode that succeeds, the index is the one a walk of
//     the chunk headers gives.
//
// Input:
//   byte 0  bit 0: make the checksums of decodable data chunks right
//           bit 1: append the stream's own seek table
//           bit 2: make the table chunks' checksums right after the change
//   u16     where to change the table (from its start), and the byte to
//           xor in (0: no change)
//   then the stream.
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "quazel/index.h"
#include "quazel/stream.h"
#include "stream/seek_table.h"

namespace {

void fixTableChecksums(fuzz::Buf& s, size_t tableAt) {
  size_t pos = tableAt;
  while (pos + 8 <= s.size()) {
    const size_t len = fuzz::bodyLen(s.data() + pos);
    if (len < 4 || pos + 4 + len > s.size()) return;
    fuzz::putLe32(s.data() + pos + 4, fuzz::maskedCrc({s.data() + pos + 8, len - 4}));
    pos += 4 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  const size_t changeAt = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  const uint8_t changeBy = data[3];
  fuzz::Buf stream(data + 4, data + size);
  if (flags & 1) fuzz::fixChecksums(stream);
  const size_t tableAt = stream.size();
  if (flags & 2) {
    quazel::SeekTableRecorder rec;
    rec.observe(stream);
    const fuzz::Buf table = rec.finish();
    stream.insert(stream.end(), table.begin(), table.end());
    if (changeBy != 0 && tableAt + changeAt < stream.size()) {
      stream[tableAt + changeAt] ^= changeBy;
      if (flags & 4) fixTableChecksums(stream, tableAt);
    }
  }

  // What a Reader gives.
  fuzz::Buf good;
  quazel::SpanSource src(stream);
  quazel::Reader reader(&src);
  const quazel::Error readerEnd = fuzz::readToEnd(reader, good);

  quazel::MemoryPositionalSource pos(stream);
  const quazel::IndexResult built = quazel::BuildIndex(pos);
  if (built.err) return 0;
  const quazel::ChunkIndex& index = built.index;
  // Without the table the walk may fail where the table's chunks have a
  // bad preamble (checked only when they are read), and then only there.
  const quazel::IndexResult walked = quazel::BuildIndex(pos, {.useSeekTable = false});

  const quazel::RandomAccessReader ra(pos, index, 1);
  for (const quazel::ChunkEntry& e : index.chunks()) {
    fuzz::Buf got(e.uncompressedLen);
    const quazel::IoResult r = ra.ReadAt(e.uncompressedOffset, got);
    if (r.err) continue;
    if (e.uncompressedOffset + r.n <= good.size()) {
      FUZZ_CHECK(std::memcmp(got.data(), good.data() + e.uncompressedOffset, r.n) == 0);
      continue;
    }
    // Past a bad chunk the Reader stops at: the walk's index gives what
    // lies there, when its reads succeed.
    if (walked.err) continue;
    const quazel::RandomAccessReader wr(pos, walked.index, 1);
    fuzz::Buf want(e.uncompressedLen);
    const quazel::IoResult w = wr.ReadAt(e.uncompressedOffset, want);
    if (!w.err) FUZZ_CHECK(w.n == r.n && got == want);
  }
  fuzz::Buf all(index.uncompressedSize());
  const quazel::RangeDecodeResult d =
      quazel::DecodeByRanges(std::span<const uint8_t>(stream), index, all, 2);
  if (!d.err) {
    FUZZ_CHECK(readerEnd == quazel::EndOfStream);
    FUZZ_CHECK(all == good);
    FUZZ_CHECK(walked.err || walked.index == index);
  }
  return 0;
}
