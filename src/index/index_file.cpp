// The saved form of a chunk index, and reading it back without trusting it.
//
// Layout, little-endian:
//
//   offset  size  field
//   0       4     "qzix"
//   4       1     version, 1
//   5       3     zero
//   8       8     the stream's length
//   16      8     the length of its decoded data
//   24      8     the number of data chunks
//   32      ...   one entry per data chunk, varints:
//                   the bytes between the end of the previous data chunk
//                   (or the start of the stream) and this one's header,
//                   the body length times 2, plus 1 for a stored chunk,
//                   for a compressed chunk only: the data length
//   end-4   4     the masked CRC-32C of all bytes before it
//
// A stored chunk's data length follows from its body length, and every
// offset from the lengths before it, so an entry cannot contradict itself.
#include <algorithm>
#include <cstring>
#include <thread>

#include "index/index_walk.h"
#include "quazel/index.h"

namespace quazel {
namespace {

constexpr uint8_t kMagic[4] = {'q', 'z', 'i', 'x'};
constexpr uint8_t kVersion = 1;
constexpr size_t kFixedLen = 32;
constexpr size_t kTrailerLen = 4;
// The shortest entry: a gap, a body length (and a data length) of one byte
// each.
constexpr size_t kMinEntryLen = 2;

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) {
    out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
}

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[10];
  const int n = putUvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

uint64_t getU64(const uint8_t* p) { return load64(p); }

// Reads the saved entries, checking each claim against the format's limits
// and the totals of the header.
class EntryParser {
 public:
  explicit EntryParser(std::span<const uint8_t> entries) : rest_(entries) {}

  bool varint(uint64_t& v) {
    const int n = readUvarint(rest_, v);
    if (n == 0) {
      return false;
    }
    rest_ = rest_.subspan(static_cast<size_t>(n));
    return true;
  }
  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

// The shortest body of a data chunk that carries data: a checksum and one
// byte of data, or a checksum and a preamble (the index is made from
// headers and preambles alone, so a block that is cut short after its
// preamble is listed, and fails when it is read).
constexpr uint64_t kMinStoredBody = ChunkChecksumLen + 1;
constexpr uint64_t kMinCompressedBody = ChunkChecksumLen + 1;

IndexResult corrupt() { return {ChunkIndex(), ErrIndexCorrupt}; }

// Checks the chunks between the data chunks, [from, to) of the stream: they
// must be whole chunks that carry no data, as the index says. The walk
// reads their headers (and the bodies of empty data chunks).
Error checkGap(const PositionalSource& source, uint64_t from, uint64_t to) {
  PositionalWalkInput in(source, to);
  ChunkIndexBuilder dataChunks;
  // A gap after the start is inside a stream whose identifier came before.
  ChunkFramer framer;
  if (from != 0) {
    FramedChunk identifier;
    (void)framer.onHeader(StreamIdentifierChunk.data(), identifier);
    (void)framer.onControlBody(identifier, identifierBody);
  }
  const WalkResult walk = walkChunks(in, from, framer, dataChunks);
  if (walk.err == ErrCorrupt || walk.err == ErrUnsupported || walk.err == ErrUnsupportedCopy4Tag ||
      (!walk.err && dataChunks.count() != 0)) {
    // A walk over what the index calls whole chunks finds none there, or
    // finds data: the index was not made of this stream.
    return ErrIndexMismatch;
  }
  return walk.err;
}

// Checks that the data chunk `e` is in the stream where the index puts it.
Error checkEntry(const PositionalSource& source, const ChunkEntry& e) {
  uint8_t b[kEntryCheckLen];
  const size_t want = std::min<size_t>(sizeof b, e.compressedLen);
  const IoResult r = source.ReadAt(e.compressedOffset, {b, want});
  if (r.n < want) {
    return r.err && r.err != EndOfStream ? r.err : ErrIndexMismatch;
  }
  return chunkMatchesEntry(b, want, e) ? Error() : ErrIndexMismatch;
}

// Checks every entry against the stream. The reads are independent, so
// long indexes are checked by a few threads at once, each taking a run of
// entries and stopping at its first mismatch; the error reported is that
// of the first entry that fails, whatever thread met it.
Error checkEntries(const PositionalSource& source, std::span<const ChunkEntry> entries) {
  constexpr size_t kEntriesPerThread = 4096;
  constexpr size_t kMaxThreads = 8;
  const size_t threads = std::min({entries.size() / kEntriesPerThread + 1, kMaxThreads,
                                   size_t{std::max(1u, std::thread::hardware_concurrency())}});
  const size_t per = (entries.size() + threads - 1) / threads;
  std::vector<Error> firstError(threads);
  const auto checkRun = [&](size_t t) {
    const size_t end = std::min(entries.size(), (t + 1) * per);
    for (size_t i = t * per; i < end; ++i) {
      if (Error e = checkEntry(source, entries[i])) {
        firstError[t] = std::move(e);
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back(checkRun, t);
  }
  checkRun(0);
  for (std::thread& h : helpers) {
    h.join();
  }
  for (Error& e : firstError) {
    if (e) {
      return std::move(e);
    }
  }
  return {};
}

}  // namespace

std::vector<uint8_t> SaveIndex(const ChunkIndex& index) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.push_back(kVersion);
  out.insert(out.end(), 3, 0);
  putU64(out, index.compressedSize());
  putU64(out, index.uncompressedSize());
  putU64(out, index.chunks().size());
  uint64_t end = 0;
  for (const ChunkEntry& e : index.chunks()) {
    putVarint(out, e.compressedOffset - end);
    const uint64_t bodyLen = e.compressedLen - ChunkHeaderLen;
    putVarint(out, bodyLen << 1 | (e.compressed ? 0 : 1));
    if (e.compressed) {
      putVarint(out, e.uncompressedLen);
    }
    end = e.compressedOffset + e.compressedLen;
  }
  const uint32_t sum = crc(out);
  for (int k = 0; k < 4; ++k) {
    out.push_back(static_cast<uint8_t>(sum >> (8 * k)));
  }
  return out;
}

IndexResult LoadIndex(std::span<const uint8_t> saved, const PositionalSource& source) {
  if (saved.size() < kFixedLen + kTrailerLen) {
    return corrupt();
  }
  const std::span<const uint8_t> covered = saved.first(saved.size() - kTrailerLen);
  if (crc(covered) != load32(saved.data() + covered.size()) ||
      std::memcmp(saved.data(), kMagic, sizeof kMagic) != 0 || saved[4] != kVersion ||
      saved[5] != 0 || saved[6] != 0 || saved[7] != 0) {
    return corrupt();
  }
  const uint64_t compressedSize = getU64(saved.data() + 8);
  const uint64_t uncompressedSize = getU64(saved.data() + 16);
  const uint64_t count = getU64(saved.data() + 24);
  const std::span<const uint8_t> entries = covered.subspan(kFixedLen);
  // Bounded by the bytes present before anything is allocated for it.
  if (count > entries.size() / kMinEntryLen) {
    return corrupt();
  }

  ChunkIndexBuilder builder;
  builder.reserve(static_cast<size_t>(count));
  EntryParser parse(entries);
  uint64_t end = 0;   // where the previous data chunk ends
  uint64_t data = 0;  // the data before the next chunk
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0;
    uint64_t kind = 0;
    if (!parse.varint(gap) || !parse.varint(kind)) {
      return corrupt();
    }
    const bool stored = (kind & 1) != 0;
    const uint64_t bodyLen = kind >> 1;
    uint64_t dataLen = bodyLen - ChunkChecksumLen;
    if (!stored && !parse.varint(dataLen)) {
      return corrupt();
    }
    const bool bodyFits =
        stored ? bodyLen >= kMinStoredBody && bodyLen - ChunkChecksumLen <= maxBlockSize
               : bodyLen >= kMinCompressedBody && bodyLen <= MaxChunkBodyLen;
    // Every chunk ends within the stream, so no sum below overflows; the
    // stream opens with an identifier chunk, never with a data chunk.
    if (!bodyFits || dataLen == 0 || dataLen > maxBlockSize || (i == 0 && gap == 0) ||
        gap > compressedSize - end || ChunkHeaderLen + bodyLen > compressedSize - end - gap ||
        dataLen > uncompressedSize - data) {
      return corrupt();
    }
    if (gap > 0) {
      gaps.emplace_back(end, end + gap);
    }
    builder.add(end + gap, static_cast<uint32_t>(ChunkHeaderLen + bodyLen),
                static_cast<uint32_t>(dataLen), !stored);
    end += gap + ChunkHeaderLen + bodyLen;
    data += dataLen;
  }
  if (!parse.done() || data != uncompressedSize) {
    return corrupt();
  }
  if (end < compressedSize) {
    gaps.emplace_back(end, compressedSize);
  }

  const PositionalSource::SizeResult size = source.Size();
  if (size.err) {
    return {ChunkIndex(), size.err};
  }
  if (size.size != compressedSize) {
    return {ChunkIndex(), ErrIndexMismatch};
  }
  for (const auto& [from, to] : gaps) {
    if (Error e = checkGap(source, from, to)) {
      return {ChunkIndex(), e};
    }
  }
  ChunkIndex index = builder.finish(compressedSize);
  if (Error err = checkEntries(source, index.chunks())) {
    return {ChunkIndex(), err};
  }
  return {std::move(index), Error()};
}

}  // namespace quazel
