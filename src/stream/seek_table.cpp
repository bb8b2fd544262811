// Building the seek table as a writer's chunks go by.
#include "stream/seek_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/stream_internal.h"

namespace quazel {

namespace {

// The most entry bytes one table chunk holds: a body of at most
// MaxChunkBodyLen bytes has its checksum and, in the last chunk, the footer.
constexpr size_t maxEntriesPerChunk = MaxChunkBodyLen - ChunkChecksumLen - seekFooterLen;

}  // namespace

// Only the magic is checked, and `f` keeps its old values on false. The four lengths come back as
// stored, at the offsets where finish() puts them, not compared with each other.
bool parseSeekFooter(std::span<const uint8_t, seekFooterLen> b, SeekFooter& f) noexcept {
  if (std::memcmp(b.data() + 32, seekFooterMagic, sizeof seekFooterMagic) != 0) {
    return false;
  }
  std::memcpy(&f.partLen, b.data(), 8);
  std::memcpy(&f.chunks, b.data() + 8, 8);
  std::memcpy(&f.dataLen, b.data() + 16, 8);
  std::memcpy(&f.tableLen, b.data() + 24, 8);
  return true;
}

// headLen_ tells where in a chunk the bytes stand: 0 between chunks, below ChunkHeaderLen inside a
// header, from there on in the body. It lives across calls, so a header split over two writes is
// pieced together in head_.
void SeekTableRecorder::observe(std::span<const uint8_t> p) noexcept {
  while (!p.empty()) {
    if (headLen_ < ChunkHeaderLen) {
      if (headLen_ == 0) {
        chunkStart_ = partLen_;
      }
      const size_t n = std::min(p.size(), ChunkHeaderLen - headLen_);
      std::memcpy(head_ + headLen_, p.data(), n);
      headLen_ += n;
      partLen_ += n;
      p = p.subspan(n);
      if (headLen_ == ChunkHeaderLen) {
        chunkLeft_ = chunkBodyLen(head_);
        // An empty body, as an announcement has, brings no byte that could close the chunk, so it
        // ends with its header.
        if (chunkLeft_ == 0) {
          endChunk();
        }
      }
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), chunkLeft_));
    // Only the first body bytes are kept, enough for the checksum and the length varint that
    // endChunk() reads; the rest is just counted.
    if (headLen_ < sizeof head_) {
      const size_t k = std::min(n, sizeof head_ - headLen_);
      std::memcpy(head_ + headLen_, p.data(), k);
      headLen_ += k;
    }
    chunkLeft_ -= n;
    // Counted before endChunk(), which takes partLen_ as the chunk's end.
    partLen_ += n;
    p = p.subspan(n);
    if (chunkLeft_ == 0) {
      endChunk();
    }
  }
}

void SeekTableRecorder::endChunk() {
  const size_t headLen = std::exchange(headLen_, 0);
  const uint8_t type = head_[0];
  // Other chunks leave lastEnd_ alone, so their bytes fall into the next entry's gap.
  if (type != ChunkTypeCompressed && type != ChunkTypeUncompressed) {
    return;
  }
  const size_t bodyLen = chunkBodyLen(head_);
  uint64_t dataLen = 0;
  if (type == ChunkTypeUncompressed) {
    dataLen = bodyLen - ChunkChecksumLen;
  } else {
    // A compressed block opens with its decoded length, right behind the checksum.
    const size_t at = ChunkHeaderLen + ChunkChecksumLen;
    (void)readUvarint({head_ + at, headLen - at}, dataLen);
  }
  if (dataLen == 0) {
    return;  // an empty chunk is not listed: it lies in the next entry's gap
  }
  uint8_t buf[seekEntryMaxLen];
  size_t len = 0;
  const uint64_t gap = chunkStart_ - lastEnd_;
  const bool stored = type == ChunkTypeUncompressed;
  // A stored chunk of 100 bytes right after the 10-byte identifier chunk has body length 104 and
  // gap 10: 104 << 2 | 2 | 1 = 419, then 10, then 65536 - 100 = 65436, six bytes in all.
  len += static_cast<size_t>(
      putUvarint(buf, uint64_t{bodyLen} << 2 | (stored ? 2U : 0U) | (gap != 0 ? 1U : 0U)));
  if (gap != 0) {
    len += static_cast<size_t>(putUvarint(buf + len, gap));
  }
  // Stored as the shortfall from a full chunk, so a full one costs a single zero byte.
  len += static_cast<size_t>(putUvarint(buf + len, MaxChunkDataLen - dataLen));
  // Entries go whole into table chunks; a new one starts where the next
  // entry would not fit.
  const size_t chunkFrom = cuts_.empty() ? 0 : cuts_.back();
  // Footer room is kept free in every table chunk, as any of them may turn out to be the last.
  if (entries_.size() - chunkFrom + len > maxEntriesPerChunk) {
    cuts_.push_back(entries_.size());
  }
  entries_.insert(entries_.end(), buf, buf + len);
  lastEnd_ = partLen_;
  chunks_++;
  dataLen_ += dataLen;
}

// Changes nothing in the recorder. With no entries the bounds are {0, 0}, which still gives one
// table chunk, holding just the footer.
std::vector<uint8_t> SeekTableRecorder::finish() const {
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts_.begin(), cuts_.end());
  bounds.push_back(entries_.size());
  const size_t tableChunks = bounds.size() - 1;
  const uint64_t tableLen =
      (ChunkHeaderLen + ChunkChecksumLen) * tableChunks + entries_.size() + seekFooterLen;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(tableLen));
  for (size_t i = 0; i < tableChunks; ++i) {
    const bool last = i + 1 == tableChunks;
    const size_t from = bounds[i];
    const size_t to = bounds[i + 1];
    const size_t bodyLen = ChunkChecksumLen + (to - from) + (last ? seekFooterLen : 0);
    const size_t start = out.size();
    // The checksum's place is left open here and filled once the body behind it is complete.
    out.resize(start + ChunkHeaderLen + ChunkChecksumLen);
    out[start] = ChunkTypeSeekTable;
    out[start + 1] = static_cast<uint8_t>(bodyLen);
    out[start + 2] = static_cast<uint8_t>(bodyLen >> 8);
    out[start + 3] = static_cast<uint8_t>(bodyLen >> 16);
    out.insert(out.end(), entries_.begin() + static_cast<ptrdiff_t>(from),
               entries_.begin() + static_cast<ptrdiff_t>(to));
    if (last) {
      uint8_t footer[seekFooterLen];
      store64(footer, partLen_);
      store64(footer + 8, chunks_);
      store64(footer + 16, dataLen_);
      store64(footer + 24, tableLen);
      std::memcpy(footer + 32, seekFooterMagic, sizeof seekFooterMagic);
      out.insert(out.end(), footer, footer + seekFooterLen);
    }
    const size_t checked = start + ChunkHeaderLen + ChunkChecksumLen;
    store32(out.data() + start + ChunkHeaderLen, crc({out.data() + checked, out.size() - checked}));
  }
  return out;
}

IoResult SeekTableSink::Write(std::span<const uint8_t> p) {
  IoResult r = target->Write(p);
  // Only bytes the target took are recorded, so offsets match what it holds after a short write;
  // the count is capped because first() must not go past `p`.
  recorder.observe(p.first(std::min(r.n, p.size())));
  return r;
}

}  // namespace quazel
