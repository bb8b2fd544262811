// The stream Reader: reads one chunk at a time, verifies it and hands its
// data out over as many calls as the caller needs.
#include <algorithm>
#include <cstring>
#include <utility>

#include "quazel/stream.h"
#include "parallel_stream.h"
#include "stream_internal.h"

namespace quazel {

Reader::Reader(ByteSource* source)
    : r(source),
      decoded(std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)),
      buf(std::make_unique_for_overwrite<uint8_t[]>(maxChunkLen)) {}

Reader::Reader(Reader&& other) noexcept
    : r(std::exchange(other.r, nullptr)),
      err(std::move(other.err)),
      decoded(std::move(other.decoded)),
      buf(std::move(other.buf)),
      i(std::exchange(other.i, 0)),
      j(std::exchange(other.j, 0)),
      readHeader(std::exchange(other.readHeader, false)),
      par(std::move(other.par)) {
  other.err = Error();
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    r = std::exchange(other.r, nullptr);
    err = std::exchange(other.err, Error());
    decoded = std::move(other.decoded);
    buf = std::move(other.buf);
    i = std::exchange(other.i, 0);
    j = std::exchange(other.j, 0);
    readHeader = std::exchange(other.readHeader, false);
    par = std::move(other.par);
  }
  return *this;
}

Reader::~Reader() = default;

Reader NewReader(ByteSource* source) { return Reader(source); }

void Reader::Reset(ByteSource* source) noexcept {
  if (par) {
    par->Reset(source);
    return;
  }
  // Without buffers (moved from) the Reader stays without a source, so that
  // reading it keeps failing instead of touching memory it does not have.
  r = decoded ? source : nullptr;
  err = Error();
  i = 0;
  j = 0;
  readHeader = false;
}

bool Reader::readFull(std::span<uint8_t> p, bool allowEOF) {
  return readFullFrom(*r, p, allowEOF, err, [] { return false; });
}

bool Reader::fetchChunk() {
  // A moved-from Reader has neither buffers nor, whatever Reset was given,
  // a source.
  if (r == nullptr) {
    err = errNoSource;
    return false;
  }
  uint8_t* const b = buf.get();
  for (;;) {
    if (!readFull({b, chunkHeaderLen}, true)) {
      return false;
    }
    const uint8_t type = b[0];
    if (!readHeader) {
      if (type != chunkTypeStreamIdentifier) {
        err = ErrCorrupt;
        return false;
      }
      readHeader = true;
    }
    const size_t len = chunkBodyLen(b);
    if (len > maxChunkLen) {
      err = ErrUnsupported;
      return false;
    }

    switch (type) {
      case chunkTypeCompressedData: {
        if (len < checksumLen) {
          err = ErrCorrupt;
          return false;
        }
        if (!readFull({b, len}, false)) {
          return false;
        }
        const uint32_t checksum = load32(b);
        const std::span<const uint8_t> block(b + checksumLen, len - checksumLen);
        DecodedLenResult n = DecodedLen(block);
        if (n.err) {
          err = std::move(n.err);
          return false;
        }
        if (n.len > maxBlockSize) {
          err = ErrCorrupt;
          return false;
        }
        // decoded is large enough, so Decode writes into it and allocates
        // nothing.
        DecodeResult d = Decode({decoded.get(), maxBlockSize}, block);
        if (d.err) {
          err = std::move(d.err);
          return false;
        }
        const auto dataLen = static_cast<size_t>(n.len);
        if (crc({decoded.get(), dataLen}) != checksum) {
          err = ErrCorrupt;
          return false;
        }
        i = 0;
        j = dataLen;
        break;
      }

      case chunkTypeUncompressedData: {
        if (len < checksumLen) {
          err = ErrCorrupt;
          return false;
        }
        if (!readFull({b, checksumLen}, false)) {
          return false;
        }
        const uint32_t checksum = load32(b);
        const size_t dataLen = len - checksumLen;
        if (dataLen > maxBlockSize) {
          err = ErrCorrupt;
          return false;
        }
        if (!readFull({decoded.get(), dataLen}, false)) {
          return false;
        }
        if (crc({decoded.get(), dataLen}) != checksum) {
          err = ErrCorrupt;
          return false;
        }
        i = 0;
        j = dataLen;
        break;
      }

      case chunkTypeStreamIdentifier:
        if (len != identifierBody.size()) {
          err = ErrCorrupt;
          return false;
        }
        if (!readFull({b, identifierBody.size()}, false)) {
          return false;
        }
        if (std::memcmp(b, identifierBody.data(), identifierBody.size()) != 0) {
          err = ErrCorrupt;
          return false;
        }
        break;

      default:
        if (type < chunkTypeFirstSkippable) {
          err = ErrUnsupported;
          return false;
        }
        if (!readFull({b, len}, false)) {
          return false;
        }
        break;
    }
    if (i < j) {
      return true;
    }
  }
}

IoResult Reader::Read(std::span<uint8_t> p) {
  if (par) {
    return par->Read(p);
  }
  if (err) {
    return {0, err};
  }
  if (i == j && !fetchChunk()) {
    return {0, err};
  }
  const size_t n = std::min(p.size(), j - i);
  if (n > 0) {
    std::memcpy(p.data(), decoded.get() + i, n);
  }
  i += n;
  return {n, Error()};
}

}  // namespace quazel
