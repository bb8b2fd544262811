#include "source.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "quazel/block.h"
#include "quazel/chunk.h"

namespace cli {
namespace {

// Large enough that refills are rare and that the chunk in progress (at
// most 4 + 76494 bytes) always fits beside a full read.
constexpr size_t kBufferLen = size_t{1} << 20;
// A refill reads into at least this much room.
constexpr size_t kMinReadRoom = size_t{1} << 17;
constexpr size_t kChunkHeaderLen = quazel::ChunkHeaderLen;
constexpr auto& kIdentifierChunk = quazel::StreamIdentifierChunk;

uint32_t loadLittleEndian32(std::span<const uint8_t> p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Why a chunk that a Reader refused with ErrCorrupt was refused, by the
// Reader's checks in its order. `afterEnd`: the chunk before it was an end
// chunk.
std::string corruptionOf(std::span<const uint8_t> chunk, bool afterEnd) {
  const quazel::ChunkHeader header =
      quazel::ParseChunkHeader(chunk.first<quazel::ChunkHeaderLen>());
  if (afterEnd && header.kind() != quazel::ChunkKind::kIdentifier) {
    return "data after the end chunk,";
  }
  const std::span<const uint8_t> body = chunk.subspan(kChunkHeaderLen);
  if (body.size() != header.bodyLen) {
    return "a damaged chunk";  // refused from its header alone
  }
  switch (header.kind()) {
    case quazel::ChunkKind::kIdentifier:
      return "a malformed identifier chunk";
    case quazel::ChunkKind::kCompressed:
    case quazel::ChunkKind::kUncompressed:
      break;
    default:
      return "a damaged chunk";
  }
  if (body.size() < quazel::ChunkChecksumLen) {
    return "a data chunk shorter than its checksum";
  }
  const std::span<const uint8_t> stored = body.subspan(quazel::ChunkChecksumLen);
  std::vector<uint8_t> decoded;
  if (header.kind() == quazel::ChunkKind::kCompressed) {
    if (quazel::DecodeToVector(stored, decoded)) {
      return "a block that does not decode";
    }
  } else {
    decoded.assign(stored.begin(), stored.end());
  }
  if (decoded.size() > quazel::MaxChunkDataLen) {
    return "a data chunk longer than 65536 bytes";
  }
  return quazel::MaskedChecksum(decoded) != loadLittleEndian32(body) ? "checksum mismatch"
                                                                     : "a damaged chunk";
}

}  // namespace

const quazel::Error errNotAStream = quazel::Error::New("not a quazel stream");

quazel::Error errEndsAfterIdentifier(const StreamSource& source) {
  return quazel::Error::New("truncated (the stream ends right after its identifier, at offset " +
                            std::to_string(source.bytesHandedOut()) + ")");
}

std::string_view withoutLibraryPrefix(std::string_view message) {
  constexpr std::string_view kPrefix = "quazel: ";
  return message.starts_with(kPrefix) ? message.substr(kPrefix.size()) : message;
}

quazel::Error describeStreamError(const quazel::Error& err, StreamSource& source,
                                  uint64_t failedChunkOffset) {
  if (!err || err == quazel::EndOfStream || err == source.sourceError()) {
    return err;
  }
  // A cut inside the identifier is a truncated stream, other first bytes
  // are no stream at all.
  if (!source.startsWithIdentifier() &&
      !(source.endedInsideChunk() && source.beginsLikeIdentifier())) {
    return errNotAStream;
  }
  // The chunk begun last is the failing one for a plain Reader; a parallel
  // one may have read further ahead, and only the chunk's number is known.
  const bool current = source.anyChunkBegun() && failedChunkOffset == source.chunkOffset();
  const std::optional<uint64_t> number = source.chunkNumberAt(failedChunkOffset);
  const std::string where = (number ? "chunk " + std::to_string(*number) : std::string("chunk")) +
                            " at offset " + std::to_string(failedChunkOffset);
  const bool cut = err == quazel::ErrCorrupt || err == quazel::ErrTruncated;
  if (cut && source.endedInsideChunk() && current) {
    return quazel::Error::New("truncated (the input ends inside " + where + ")");
  }
  if (err == quazel::ErrTruncated) {
    return quazel::Error::New("truncated (the input ends at offset " +
                              std::to_string(source.bytesHandedOut()) +
                              ", before the end chunk the stream announced)");
  }
  if (err == quazel::ErrCorrupt) {
    const std::string what = current && source.chunkBytes().size() >= kChunkHeaderLen
                                 ? corruptionOf(source.chunkBytes(), source.previousChunkType() ==
                                                                         quazel::ChunkTypeEnd) +
                                       " in "
                                 : std::string();
    return quazel::Error::New("corrupt (" + what + where + ")");
  }
  return quazel::Error::New(std::string(withoutLibraryPrefix(err.message())) + " (" + where + ")");
}

std::optional<uint64_t> StreamSource::chunkNumberAt(uint64_t offset) const {
  for (const ChunkStart& start : recentChunks_) {
    if (start.offset == offset) {
      return start.number;
    }
  }
  return std::nullopt;
}

// Not zero-filled: only the pages a small input touches are ever faulted in.
StreamSource::StreamSource(quazel::ByteSource& in) : in_(in), buf_(new uint8_t[kBufferLen]) {}

std::span<const uint8_t> StreamSource::chunkBytes() const {
  if (!keepingChunk_) {
    return {};
  }
  return {buf_.get() + keepFrom_, begin_ - keepFrom_};
}

void StreamSource::makeRoom() {
  if (kBufferLen - end_ >= kMinReadRoom) {
    return;
  }
  const size_t keep = keepingChunk_ ? std::min(keepFrom_, begin_) : begin_;
  std::memmove(buf_.get(), buf_.get() + keep, end_ - keep);
  end_ -= keep;
  begin_ -= keep;
  keepFrom_ -= std::min(keepFrom_, keep);
}

void StreamSource::fillBuffer() {
  makeRoom();
  const quazel::IoResult res = in_.Read({buf_.get() + end_, kBufferLen - end_});
  const size_t n = std::min(res.n, kBufferLen - end_);
  const size_t firstPart = std::min(n, sizeof first_ - firstLen_);
  std::memcpy(first_ + firstLen_, buf_.get() + end_, firstPart);
  firstLen_ += firstPart;
  end_ += n;
  if (res.err) {
    pending_ = res.err;
  }
}

std::span<const uint8_t> StreamSource::peek(size_t n) {
  while (end_ - begin_ < n && !pending_) {
    fillBuffer();
  }
  return {buf_.get() + begin_, std::min(n, end_ - begin_)};
}

bool StreamSource::endsAtOnce() {
  return handedOut_ == 0 && peek(1).empty() && pending_ == quazel::EndOfStream;
}

bool StreamSource::startsWithIdentifier() {
  if (handedOut_ == 0) {
    (void)peek(kIdentifierChunk.size());
  }
  return firstLen_ == kIdentifierChunk.size() && beginsLikeIdentifier();
}

bool StreamSource::beginsLikeIdentifier() const {
  return firstLen_ > 0 && std::memcmp(first_, kIdentifierChunk.data(), firstLen_) == 0;
}

quazel::IoResult StreamSource::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    return {0, quazel::Error()};
  }
  while (begin_ == end_) {
    if (pending_) {
      if (pending_ == quazel::EndOfStream) {
        endedInsideChunk_ = inChunk_;
      } else {
        sourceError_ = pending_;
      }
      return {0, pending_};
    }
    fillBuffer();
  }
  const size_t n = std::min(p.size(), end_ - begin_);
  std::memcpy(p.data(), buf_.get() + begin_, n);
  follow(begin_, n);
  begin_ += n;
  handedOut_ += n;
  return {n, quazel::Error()};
}

void StreamSource::follow(size_t pos, size_t n) {
  while (n > 0) {
    if (!inChunk_) {
      previousChunkType_ = chunksBegun_ > 0 ? header_[0] : 0;
      chunkNumber_ = chunksBegun_++;
      chunkOffset_ = handedOut_ + (pos - begin_);
      recentChunks_[chunkNumber_ % kRecentChunks] = {chunkOffset_, chunkNumber_};
      inChunk_ = true;
      headerHave_ = 0;
      bodyLeft_ = 0;
      keepingChunk_ = true;
      keepFrom_ = pos;
    }
    if (headerHave_ < kChunkHeaderLen) {
      const size_t take = std::min(kChunkHeaderLen - headerHave_, n);
      std::memcpy(header_ + headerHave_, buf_.get() + pos, take);
      headerHave_ += take;
      pos += take;
      n -= take;
      if (headerHave_ == kChunkHeaderLen) {
        bodyLeft_ = size_t{header_[1]} | size_t{header_[2]} << 8 | size_t{header_[3]} << 16;
        // A Reader refuses a longer body without reading it; do not keep it.
        keepingChunk_ = bodyLeft_ <= quazel::MaxChunkBodyLen;
        inChunk_ = bodyLeft_ > 0;
      }
      continue;
    }
    const size_t take = std::min(bodyLeft_, n);
    bodyLeft_ -= take;
    pos += take;
    n -= take;
    inChunk_ = bodyLeft_ > 0;
  }
}

}  // namespace cli
