#include "codec.h"

#include <algorithm>
#include <new>

#include "quazel/block.h"
#include "quazel/stream.h"
#include "threads.h"

namespace cli {
namespace {

// Whole chunks handed to the Writer per Write: one at a time for the plain
// Writer, so that output follows input closely; enough to keep the threads
// of a parallel Writer busy.
size_t chunksPerBatch(int threads) { return threads == 1 ? 1 : 64; }

struct Filled {
  size_t n = 0;
  bool ended = false;  // the source ended cleanly
  quazel::Error err;
};

// Reads until `p` is full or the source ends.
Filled fill(quazel::ByteSource& in, std::span<uint8_t> p) {
  Filled f;
  while (f.n < p.size()) {
    const quazel::IoResult res = in.Read(p.subspan(f.n));
    f.n += std::min(res.n, p.size() - f.n);
    if (f.n == p.size()) {
      break;  // bytes that complete p count; an error with them waits
    }
    if (res.err == quazel::EndOfStream) {
      f.ended = true;
      break;
    }
    if (res.err) {
      f.err = res.err;
      break;
    }
  }
  return f;
}

quazel::Error writeAll(quazel::ByteSink& out, std::span<const uint8_t> p) {
  return p.empty() ? quazel::Error() : out.Write(p).err;
}

}  // namespace

quazel::IoResult CountingDiscard::Write(std::span<const uint8_t> p) {
  bytesWritten_.fetch_add(p.size(), std::memory_order_relaxed);
  if (progress_ != nullptr) {
    progress_->poll();
  }
  return {p.size(), quazel::Error()};
}

quazel::Error compressStream(quazel::ByteSource& in, quazel::ByteSink& out, int threads) {
  std::vector<uint8_t> batch(kChunkDataLen * chunksPerBatch(threads));
  quazel::Writer writer = newStreamWriter(&out, threads);
  for (;;) {
    const Filled f = fill(in, batch);
    if (f.err) {
      return f.err;
    }
    if (f.n > 0) {
      if (quazel::Error err = writer.Write(std::span(batch).first(f.n)).err) {
        return err;
      }
    }
    if (f.ended) {
      return writer.Close();
    }
  }
}

quazel::Error decompressStream(quazel::ByteSource& in, quazel::ByteSink& out, int threads) {
  std::vector<uint8_t> buf(kChunkDataLen);
  quazel::Reader reader = newStreamReader(&in, threads);
  for (;;) {
    const quazel::IoResult res = reader.Read(buf);
    if (quazel::Error err = writeAll(out, std::span(buf).first(res.n))) {
      return err;
    }
    if (res.err == quazel::EndOfStream) {
      return {};
    }
    if (res.err) {
      return res.err;
    }
  }
}

uint64_t maxRawInputLen() { return static_cast<uint64_t>(quazel::MaxEncodeInputLen); }

quazel::Error readWhole(quazel::ByteSource& in, std::vector<uint8_t>& out, uint64_t limit,
                        size_t sizeHint) {
  constexpr size_t kMinRoom = 1 << 16;
  out.clear();
  // One byte more than expected, so that a regular file is read to its end
  // without the buffer growing.
  out.resize(std::max(sizeHint + 1, kMinRoom));
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      out.resize(out.size() * 2);
    }
    const quazel::IoResult res = in.Read(std::span(out).subspan(len));
    len += std::min(res.n, out.size() - len);
    if (len > limit) {
      out.clear();
      return quazel::ErrTooLarge;
    }
    if (res.err == quazel::EndOfStream) {
      out.resize(len);
      return {};
    }
    if (res.err) {
      out.clear();
      return res.err;
    }
  }
}

quazel::Error compressRaw(quazel::ByteSource& in, quazel::ByteSink& out, size_t sizeHint) {
  std::vector<uint8_t> data;
  if (quazel::Error err = readWhole(in, data, maxRawInputLen(), sizeHint)) {
    return err;
  }
  const int64_t bound = quazel::MaxEncodedLen(static_cast<int64_t>(data.size()));
  if (bound < 0) {
    return quazel::ErrTooLarge;
  }
  std::vector<uint8_t> dst(static_cast<size_t>(bound));
  try {
    const quazel::Bytes block = quazel::Encode(dst, data);
    return writeAll(out, block);
  } catch (const quazel::Exception& e) {
    return e.error();
  }
}

quazel::Error decompressRaw(quazel::ByteSource& in, quazel::ByteSink& out, size_t sizeHint) {
  std::vector<uint8_t> block;
  if (quazel::Error err = readWhole(in, block, UINT64_MAX, sizeHint)) {
    return err;
  }
  const quazel::DecodedLenResult len = quazel::DecodedLen(block);
  if (len.err) {
    return len.err;
  }
  std::vector<uint8_t> dst(static_cast<size_t>(len.len));
  const quazel::DecodeResult res = quazel::Decode(dst, block);
  if (res.err) {
    return res.err;
  }
  return writeAll(out, res.data);
}

}  // namespace cli
