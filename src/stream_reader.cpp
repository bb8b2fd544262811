// The stream Reader: reads one chunk at a time, verifies it and hands its
// data out over as many calls as the caller needs.
#include <algorithm>
#include <cstring>
#include <utility>

#include "quazel/stream.h"
#include "chunk_reader.h"
#include "parallel_stream.h"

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

size_t Reader::fetchChunk(std::span<uint8_t> p) {
  // A moved-from Reader has neither buffers nor, whatever Reset was given,
  // a source.
  if (r == nullptr) {
    err = ErrNoSource;
    return 0;
  }
  // A compressed body is read into buf and decoded from there; headers and
  // skipped chunks share it. Data that fits whole in p goes straight there.
  const ChunkBuffers bufs{buf.get(), buf.get(), decoded.get(), p};
  DataChunk chunk;
  do {
    if (!readDataChunk(*r, [] { return false; }, readHeader, bufs, chunk, err)) {
      return 0;
    }
    if (Error e = verifyDataChunk(chunk, bufs)) {
      err = std::move(e);
      return 0;
    }
  } while (chunk.dataLen == 0);
  if (chunk.direct) {
    return chunk.dataLen;
  }
  i = 0;
  j = chunk.dataLen;
  return 0;
}

IoResult Reader::Read(std::span<uint8_t> p) {
  if (par) {
    return par->Read(p);
  }
  if (err) {
    return {0, err};
  }
  if (i == j) {
    if (const size_t n = fetchChunk(p); n > 0) {
      return {n, Error()};
    }
    if (err) {
      return {0, err};
    }
  }
  const size_t n = std::min(p.size(), j - i);
  if (n > 0) {
    std::memcpy(p.data(), decoded.get() + i, n);
  }
  i += n;
  return {n, Error()};
}

}  // namespace quazel
