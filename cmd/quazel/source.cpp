/*
 * Buffers compressed input for a Reader and turns the Reader's failures into messages that say
 * what broke and where. Bytes go from the wrapped source into one buffer, where peek can look at
 * them, and leave through Read, which also follows the chunk lengths. An error or end met while
 * refilling waits in pending_ until the buffered bytes are gone. The offsets and the source error
 * recorded on the way out are what describeStreamError later uses to word its message.
 */
#include "source.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "quazel/chunk.h"

namespace cli {
namespace {

// Large enough that refills are rare.
constexpr size_t kBufferLen = size_t{1} << 20;
// A refill reads into at least this much room.
constexpr size_t kMinReadRoom = size_t{1} << 17;
constexpr auto& kIdentifierChunk = quazel::StreamIdentifierChunk;

// The phrase for a corrupt chunk, by the rule it broke.
std::string corruptionOf(quazel::StreamFailure failure) {
  switch (failure) {
    case quazel::StreamFailure::checksumMismatch:
      return "checksum mismatch";
    case quazel::StreamFailure::blockDoesNotDecode:
      return "a block that does not decode";
    // The trailing comma closes the phrase before " in chunk N" is appended.
    case quazel::StreamFailure::dataAfterEnd:
      return "data after the end chunk,";
    case quazel::StreamFailure::badChunkHeader:
      return "a bad chunk header";
    default:
      return "a damaged chunk";
  }
}

}  // namespace

const quazel::Error errNotAStream = quazel::Error::New("not a quazel stream");

quazel::Error errEndsAfterIdentifier(const StreamSource& source) {
  return quazel::Error::New("truncated (the stream ends right after its identifier, at offset " +
                                std::to_string(source.bytesHandedOut()) + ")",
                            quazel::ErrorCode::truncated);
}

std::string_view withoutLibraryPrefix(std::string_view message) {
  constexpr std::string_view kPrefix = "quazel: ";
  return message.starts_with(kPrefix) ? message.substr(kPrefix.size()) : message;
}

quazel::Error describeStreamError(const quazel::Error& err, StreamSource& source,
                                  const quazel::ReaderPosition& failedAt) {
  // These pass through unchanged: the source's own error says nothing about a chunk, so it must be
  // recognised before a position is added.
  if (!err || err == quazel::EndOfStream || err == source.sourceError()) {
    return err;
  }
  if (failedAt.failure == quazel::StreamFailure::notAStream) {
    return errNotAStream;
  }
  const std::string where = "chunk " + std::to_string(failedAt.chunkNumber) + " at offset " +
                            std::to_string(failedAt.chunkOffset);
  if (failedAt.failure == quazel::StreamFailure::truncated) {
    // Bytes handed out past the chunk's start mean the cut is inside it: with a chunk at offset
    // 100, 104 bytes handed out end inside it, while 100 end just before it.
    if (source.bytesHandedOut() > failedAt.chunkOffset) {
      return quazel::Error::New("truncated (the input ends inside " + where + ")",
                                quazel::ErrorCode::truncated);
    }
    return quazel::Error::New("truncated (the input ends at offset " +
                                  std::to_string(source.bytesHandedOut()) +
                                  ", before the end chunk the stream announced)",
                              quazel::ErrorCode::truncated);
  }
  if (err == quazel::ErrCorrupt) {
    return quazel::Error::New("corrupt (" + corruptionOf(failedAt.failure) + " in " + where + ")",
                              quazel::ErrorCode::corrupt);
  }
  return quazel::Error::New(std::string(withoutLibraryPrefix(err.message())) + " (" + where + ")",
                            err.code());
}

// Not zero-filled: only the pages a small input touches are ever faulted in.
StreamSource::StreamSource(quazel::ByteSource& in) : in_(in), buf_(new uint8_t[kBufferLen]) {}

// Moves the waiting bytes to the front once less than kMinReadRoom is free behind them. With
// begin_ 1000000 and end_ 1000010, 48566 bytes are free, so 10 bytes move and end_ becomes 10.
// This invalidates spans returned by peek.
void StreamSource::makeRoom() {
  if (kBufferLen - end_ >= kMinReadRoom) {
    return;
  }
  std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

void StreamSource::fillBuffer() {
  makeRoom();
  const quazel::IoResult res = in_.Read({buf_.get() + end_, kBufferLen - end_});
  const size_t n = std::min(res.n, kBufferLen - end_);
  // Copies just what first_ still lacks; once it is full, firstPart is 0.
  const size_t firstPart = std::min(n, sizeof first_ - firstLen_);
  std::memcpy(first_ + firstLen_, buf_.get() + end_, firstPart);
  firstLen_ += firstPart;
  end_ += n;
  // Kept beside the bytes that came with it, so those are still delivered first.
  if (res.err) {
    pending_ = res.err;
  }
}

// The result is shorter than `n` only when the input has stopped, and it points into the buffer,
// so it holds only until the next refill.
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
  // Later calls answer from first_, which keeps the opening bytes after the buffer has moved on.
  if (handedOut_ == 0) {
    (void)peek(kIdentifierChunk.size());
  }
  return firstLen_ == kIdentifierChunk.size() &&
         std::memcmp(first_, kIdentifierChunk.data(), firstLen_) == 0;
}

// Works on pieces cut anywhere: a header split between two calls is gathered in header_, and
// nextChunkAt_ stays at that header's start until all four bytes are in.
void StreamSource::followChunks(std::span<const uint8_t> p) {
  uint64_t at = handedOut_;
  while (!p.empty()) {
    if (at < nextChunkAt_) {
      const auto skip = static_cast<size_t>(std::min<uint64_t>(p.size(), nextChunkAt_ - at));
      at += skip;
      p = p.subspan(skip);
      continue;
    }
    const size_t take = std::min(p.size(), sizeof header_ - headerHave_);
    std::memcpy(header_ + headerHave_, p.data(), take);
    headerHave_ += take;
    at += take;
    p = p.subspan(take);
    if (headerHave_ == sizeof header_) {
      lastChunkType_ = header_[0];
      // The length is 24 bits, low byte first, and excludes the header: at offset 10, length bytes
      // 10 00 00 (hex) put the next header at 10 + 4 + 16 = 30.
      nextChunkAt_ += sizeof header_ + (uint64_t{header_[1]} | uint64_t{header_[2]} << 8 |
                                        uint64_t{header_[3]} << 16);
      headerHave_ = 0;
    }
  }
}

quazel::IoResult StreamSource::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    return {0, quazel::Error()};
  }
  // A loop, because a refill may bring neither bytes nor an error.
  while (begin_ == end_) {
    if (pending_) {
      // Recorded only when handed out, and pending_ is not cleared, so further calls return the
      // same error.
      if (pending_ != quazel::EndOfStream) {
        sourceError_ = pending_;
      }
      return {0, pending_};
    }
    fillBuffer();
  }
  const size_t n = std::min(p.size(), end_ - begin_);
  std::memcpy(p.data(), buf_.get() + begin_, n);
  // Must come before handedOut_ grows, since followChunks takes it as the offset of the first byte
  // in the span.
  followChunks({buf_.get() + begin_, n});
  begin_ += n;
  handedOut_ += n;
  return {n, quazel::Error()};
}

}  // namespace cli
