// The stream Writer: cuts data into chunks, compresses each one that gains
// enough, and writes it to the sink.
#include <algorithm>
#include <cstring>
#include <utility>

#include "quazel/stream.h"
#include "parallel_stream.h"
#include "stream_internal.h"

namespace quazel {

namespace {

// Offsets in the output buffer: the identifier chunk, then the header and
// checksum of the chunk being written, then its block.
constexpr size_t chunkStart = identifierChunk.size();
constexpr size_t checksumStart = chunkStart + chunkHeaderLen;
constexpr size_t blockStart = outputHeaderLen;

// A block is worth storing only when it saves at least an eighth of the
// data: below that, decoding costs more than reading the extra bytes.
bool worthCompressing(size_t blockLen, size_t dataLen) noexcept {
  return blockLen < dataLen - dataLen / 8;
}

}  // namespace

Writer::Writer(ByteSink* sink, Mode mode)
    : w(sink),
      ibuf(mode == Mode::kBuffered ? std::make_unique_for_overwrite<uint8_t[]>(maxBlockSize)
                                   : nullptr),
      obuf(std::make_unique_for_overwrite<uint8_t[]>(outputBufferLen)) {}

Writer::Writer(Writer&& other) noexcept
    : w(std::exchange(other.w, nullptr)),
      err(std::exchange(other.err, Error())),
      ibuf(std::move(other.ibuf)),
      ibufLen(std::exchange(other.ibufLen, 0)),
      obuf(std::move(other.obuf)),
      wroteStreamHeader(std::exchange(other.wroteStreamHeader, false)),
      par(std::move(other.par)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    w = std::exchange(other.w, nullptr);
    err = std::exchange(other.err, Error());
    ibuf = std::move(other.ibuf);
    ibufLen = std::exchange(other.ibufLen, 0);
    obuf = std::move(other.obuf);
    wroteStreamHeader = std::exchange(other.wroteStreamHeader, false);
    par = std::move(other.par);
  }
  return *this;
}

Writer::~Writer() = default;

Writer NewWriter(ByteSink* sink) { return Writer(sink, Writer::Mode::kUnbuffered); }

Writer NewBufferedWriter(ByteSink* sink) { return Writer(sink, Writer::Mode::kBuffered); }

void Writer::Reset(ByteSink* sink) noexcept {
  if (par) {
    par->Reset(sink);
    return;
  }
  // Without buffers (moved from) the Writer stays without a sink.
  w = obuf ? sink : nullptr;
  err = Error();
  ibufLen = 0;
  wroteStreamHeader = false;
}

AssembledChunk assembleChunk(uint8_t* obuf, std::span<const uint8_t> u, bool withIdentifier) {
  size_t start = chunkStart;
  if (withIdentifier) {
    std::memcpy(obuf, identifierChunk.data(), identifierChunk.size());
    start = 0;
  }

  const uint32_t checksum = crc(u);
  // The room after the header area is MaxEncodedLen of a full chunk, so
  // Encode writes the block in place and allocates nothing.
  const Bytes block = Encode({obuf + blockStart, outputBufferLen - blockStart}, u);

  uint8_t type;
  size_t bodyLen;
  size_t end;
  if (worthCompressing(block.size(), u.size())) {
    type = chunkTypeCompressedData;
    bodyLen = checksumLen + block.size();
    end = blockStart + block.size();
  } else {
    type = chunkTypeUncompressedData;
    bodyLen = checksumLen + u.size();
    end = blockStart;
  }
  obuf[chunkStart] = type;
  obuf[chunkStart + 1] = static_cast<uint8_t>(bodyLen);
  obuf[chunkStart + 2] = static_cast<uint8_t>(bodyLen >> 8);
  obuf[chunkStart + 3] = static_cast<uint8_t>(bodyLen >> 16);
  store32(obuf + checksumStart, checksum);
  return {start, end, type == chunkTypeUncompressedData};
}

Error Writer::writeChunk(std::span<const uint8_t> u) {
  uint8_t* const out = obuf.get();
  const AssembledChunk c = assembleChunk(out, u, !wroteStreamHeader);
  wroteStreamHeader = true;
  if (IoResult res = w->Write({out + c.start, c.end - c.start}); res.err) {
    return std::move(res.err);
  }
  if (c.stored) {
    if (IoResult res = w->Write(u); res.err) {
      return std::move(res.err);
    }
  }
  return Error();
}

IoResult Writer::write(std::span<const uint8_t> p) {
  if (err) {
    return {0, err};
  }
  size_t nRet = 0;
  while (!p.empty()) {
    if (w == nullptr) {
      err = ErrNoSink;
      return {nRet, err};
    }
    const auto u = p.first(std::min(p.size(), static_cast<size_t>(maxBlockSize)));
    p = p.subspan(u.size());
    if (Error e = writeChunk(u)) {
      err = std::move(e);
      return {nRet, err};
    }
    nRet += u.size();
  }
  return {nRet, Error()};
}

IoResult Writer::Write(std::span<const uint8_t> p) {
  if (par) {
    return par->Write(p);
  }
  if (!buffered()) {
    return write(p);
  }
  size_t nRet = 0;
  while (p.size() > maxBlockSize - ibufLen && !err) {
    size_t n;
    if (ibufLen == 0) {
      // Nothing to join it with: send it on without copying it through ibuf.
      n = write(p).n;
    } else {
      n = maxBlockSize - ibufLen;
      std::memcpy(ibuf.get() + ibufLen, p.data(), n);
      ibufLen += n;
      (void)Flush();  // a failure shows in err
    }
    nRet += n;
    p = p.subspan(n);
  }
  if (err) {
    return {nRet, err};
  }
  if (!p.empty()) {
    std::memcpy(ibuf.get() + ibufLen, p.data(), p.size());
    ibufLen += p.size();
  }
  return {nRet + p.size(), Error()};
}

Error Writer::Flush() {
  if (par) {
    return par->Flush();
  }
  if (err) {
    return err;
  }
  if (ibufLen == 0) {
    return Error();
  }
  (void)write({ibuf.get(), ibufLen});  // a failure shows in err
  ibufLen = 0;
  return err;
}

Error Writer::Close() {
  if (par) {
    return par->Close();
  }
  (void)Flush();
  Error ret = err;
  if (!err) {
    err = ErrClosed;
  }
  return ret;
}

}  // namespace quazel
