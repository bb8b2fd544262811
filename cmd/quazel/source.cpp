#include "source.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "quazel/block.h"

namespace cli {
namespace {

// Large enough that refills are rare and that the chunk in progress (at
// most 4 + 76494 bytes) always fits beside a full read.
constexpr size_t kBufferLen = size_t{1} << 20;
// A refill reads into at least this much room.
constexpr size_t kMinReadRoom = size_t{1} << 17;
constexpr size_t kChunkHeaderLen = 4;
// No chunk a Reader accepts has a longer body.
constexpr size_t kMaxChunkBodyLen = 76494;
constexpr uint8_t kIdentifierChunk[] = {0xff, 0x06, 0x00, 0x00, 'q', 'U', 'a', 'Z', 'e', 'L'};
constexpr uint8_t kTypeCompressed = 0x00;
constexpr uint8_t kTypeStored = 0x01;
constexpr uint8_t kTypeIdentifier = 0xff;
constexpr size_t kChecksumLen = 4;
constexpr size_t kMaxChunkDataLen = 65536;

// Why a chunk that a plain Reader read whole and refused with ErrCorrupt
// was refused: the Reader's checks, in its order; what passes them all
// failed its checksum.
std::string corruptionOf(std::span<const uint8_t> chunk) {
  if (chunk.size() < kChunkHeaderLen) {
    return "a damaged chunk";
  }
  const uint8_t type = chunk[0];
  const std::span<const uint8_t> body = chunk.subspan(kChunkHeaderLen);
  if (type == kTypeIdentifier) {
    return "a malformed identifier chunk";
  }
  if (type != kTypeCompressed && type != kTypeStored) {
    return "a damaged chunk";
  }
  if (body.size() < kChecksumLen) {
    return "a data chunk shorter than its checksum";
  }
  const std::span<const uint8_t> data = body.subspan(kChecksumLen);
  if (type == kTypeStored) {
    return data.size() > kMaxChunkDataLen ? "a data chunk longer than 65536 bytes"
                                          : "checksum mismatch";
  }
  std::vector<uint8_t> decoded;
  if (quazel::DecodeToVector(data, decoded)) {
    return "a block that does not decode";
  }
  return decoded.size() > kMaxChunkDataLen ? "a data chunk longer than 65536 bytes"
                                           : "checksum mismatch";
}

}  // namespace

const quazel::Error errNotAStream = quazel::Error::New("not a quazel stream");

std::string_view withoutLibraryPrefix(std::string_view message) {
  constexpr std::string_view kPrefix = "quazel: ";
  return message.starts_with(kPrefix) ? message.substr(kPrefix.size()) : message;
}

quazel::Error describeStreamError(const quazel::Error& err, StreamSource& source,
                                  bool located) {
  if (!err || err == quazel::EndOfStream || err == source.sourceError()) {
    return err;
  }
  if (!source.startsWithIdentifier()) {
    return errNotAStream;
  }
  const std::string where = "chunk " + std::to_string(source.chunkNumber()) + " at offset " +
                            std::to_string(source.chunkOffset());
  if (err == quazel::ErrCorrupt && source.endedInsideChunk()) {
    return quazel::Error::New(located ? "truncated (the input ends inside " + where + ")"
                                      : std::string("truncated"));
  }
  if (!located || !source.anyChunkBegun()) {
    return quazel::Error::New(std::string(withoutLibraryPrefix(err.message())));
  }
  if (err == quazel::ErrCorrupt) {
    return quazel::Error::New("corrupt (" + corruptionOf(source.chunkBytes()) + " in " + where +
                              ")");
  }
  return quazel::Error::New(std::string(withoutLibraryPrefix(err.message())) + " (" + where +
                            ")");
}

// Not zero-filled: only the pages a small input touches are ever faulted in.
StreamSource::StreamSource(quazel::ByteSource& in)
    : in_(in), buf_(new uint8_t[kBufferLen]) {}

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
  end_ += std::min(res.n, kBufferLen - end_);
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
  if (handedOut_ > 0) {
    // The first bytes have been handed out; the framing saw whether the
    // first chunk was the identifier's.
    return firstChunkIsIdentifier_;
  }
  const std::span<const uint8_t> first = peek(sizeof kIdentifierChunk);
  return first.size() == sizeof kIdentifierChunk &&
         std::memcmp(first.data(), kIdentifierChunk, sizeof kIdentifierChunk) == 0;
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
      chunkNumber_ = chunksBegun_++;
      chunkOffset_ = handedOut_ + (pos - begin_);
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
        if (chunkNumber_ == 0) {
          firstChunkIsIdentifier_ = std::memcmp(header_, kIdentifierChunk, kChunkHeaderLen) == 0;
        }
        // A Reader refuses a longer body without reading it; do not keep it.
        keepingChunk_ = bodyLeft_ <= kMaxChunkBodyLen;
        inChunk_ = bodyLeft_ > 0;
      }
      continue;
    }
    const size_t take = std::min(bodyLeft_, n);
    if (chunkNumber_ == 0 && firstChunkIsIdentifier_) {
      // The identifier's body must be the identifier's text.
      const size_t done = sizeof kIdentifierChunk - kChunkHeaderLen - bodyLeft_;
      firstChunkIsIdentifier_ =
          std::memcmp(buf_.get() + pos, kIdentifierChunk + kChunkHeaderLen + done, take) == 0;
    }
    bodyLeft_ -= take;
    pos += take;
    n -= take;
    inChunk_ = bodyLeft_ > 0;
  }
}

}  // namespace cli
