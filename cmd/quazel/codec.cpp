#include "codec.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string>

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

quazel::Error compressStream(quazel::ByteSource& in, quazel::ByteSink& out, int threads, int level,
                             bool seekTable) try {
  std::vector<uint8_t> batch(kChunkDataLen * chunksPerBatch(threads));
  quazel::WriterOptions options;
  options.concurrency = threads;
  options.level = level;
  // The announcement and the end chunk let -d and -t tell a stream cut at a
  // chunk boundary from a whole one. They also make the stream of an empty
  // input non-empty, as an empty file is not taken for a stream.
  options.endMark = true;
  options.seekTable = seekTable;
  quazel::Writer writer = newStreamWriter(&out, options);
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
} catch (const quazel::Exception& e) {
  return e.error();
}

quazel::Error decompressStream(StreamSource& in, quazel::ByteSink& out, int threads,
                               bool& endMarkAnnounced) {
  endMarkAnnounced = false;
  if (in.endsAtOnce()) {
    // An empty byte sequence is a valid empty stream, but an empty file
    // given to be decompressed is far more likely a mistake.
    return errNotAStream;
  }
  std::vector<uint8_t> buf(kChunkDataLen);
  quazel::ReaderOptions options;
  options.concurrency = threads;
  options.checkEndMark = true;
  quazel::Reader reader = quazel::Reader(&in, options);
  for (;;) {
    const quazel::IoResult res = reader.Read(buf);
    if (quazel::Error err = writeAll(out, std::span(buf).first(res.n))) {
      return err;
    }
    if (res.err == quazel::EndOfStream) {
      endMarkAnnounced = reader.Position().endMarkAnnounced;
      reader.Reset(nullptr);  // a parallel Reader's reading thread is done with `in`
      return endsRightAfterIdentifier(in) ? errEndsAfterIdentifier(in) : quazel::Error();
    }
    if (res.err) {
      const quazel::ReaderPosition failedAt = reader.Position();
      // A parallel Reader's workers may still be reading ahead; Reset waits
      // for them, so that `in` is ours alone again.
      reader.Reset(nullptr);
      return describeStreamError(res.err, in, failedAt);
    }
  }
}

quazel::Error copyAll(quazel::ByteSource& in, quazel::ByteSink& out) {
  std::vector<uint8_t> buf(kChunkDataLen);
  for (;;) {
    const Filled f = fill(in, buf);
    if (quazel::Error err = writeAll(out, std::span(buf).first(f.n))) {
      return err;
    }
    if (f.err || f.ended) {
      return f.err;
    }
  }
}

uint64_t maxRawInputLen() { return static_cast<uint64_t>(quazel::MaxEncodeInputLen); }

namespace {

// A block's elements produce at least one byte each and are at most six
// bytes long per byte produced (a one-byte literal written with four length
// bytes), so no valid block is longer than its preamble and six bytes for
// each byte it claims.
constexpr uint64_t kMaxBlockBytesPerDecodedByte = 6;
// The longest preamble: a varint of up to ten bytes.
constexpr size_t kMaxPreambleLen = 10;

// The longest block to read given its first bytes `start`, or UINT64_MAX
// while the preamble is incomplete: the longest one this encoder makes at
// any level of the length the preamble claims, or with `anyLength` the
// longest that could be valid.
uint64_t longestBlock(std::span<const uint8_t> start, bool anyLength) {
  const quazel::DecodedLenResult len = quazel::DecodedLen(start);
  if (len.err) {
    // An incomplete preamble may still become valid; a complete one that
    // is not acceptable fails the decoding at once, whatever follows.
    return start.size() < kMaxPreambleLen ? UINT64_MAX : 0;
  }
  const int64_t encoded = quazel::MaxEncodedLen(static_cast<int64_t>(len.len));
  if (anyLength || encoded < 0) {
    return kMaxPreambleLen + static_cast<uint64_t>(len.len) * kMaxBlockBytesPerDecodedByte;
  }
  return static_cast<uint64_t>(encoded);
}

// Reads all of `in` into `out`, growing the buffer as data arrives; fails
// with `tooLong` once more bytes arrive than `limit` of those read so far.
quazel::Error readBounded(quazel::ByteSource& in, std::vector<uint8_t>& out,
                          const std::function<uint64_t(std::span<const uint8_t>)>& limit,
                          const quazel::Error& tooLong, size_t sizeHint) {
  constexpr size_t kMinStep = size_t{1} << 16;
  constexpr size_t kMaxStep = size_t{1} << 26;
  constexpr size_t kMaxReserve = size_t{1} << 30;
  out.clear();
  // One byte more than expected, so that a regular file is read to its end
  // without moving; only reserved, and filled step by step as data
  // arrives, as the size is only a guess.
  out.reserve(std::min(sizeHint, kMaxReserve) + 1);
  size_t len = 0;
  for (;;) {
    const uint64_t allowed = limit(std::span(out).first(len));
    if (len == out.size()) {
      if (len >= allowed) {
        // Full to the limit: one more byte decides.
        uint8_t probe = 0;
        const quazel::IoResult res = in.Read(std::span(&probe, 1));
        if (res.n > 0) {
          out.clear();
          return tooLong;
        }
        if (res.err == quazel::EndOfStream) {
          return {};
        }
        if (res.err) {
          out.clear();
          return res.err;
        }
        continue;
      }
      // Grown by hand, so that the buffer never holds more than allowed.
      const size_t wanted = static_cast<size_t>(
          std::min<uint64_t>(len + std::clamp(len, kMinStep, kMaxStep), allowed));
      if (wanted > out.capacity()) {
        out.reserve(
            static_cast<size_t>(std::min<uint64_t>(std::max(wanted, 2 * out.capacity()), allowed)));
      }
      const size_t reserved = std::min(out.capacity(), len + kMaxStep);
      out.resize(static_cast<size_t>(std::min<uint64_t>(std::max(wanted, reserved), allowed)));
    }
    const quazel::IoResult res = in.Read(std::span(out).subspan(len));
    len += std::min(res.n, out.size() - len);
    if (len > limit(std::span(out).first(len))) {
      out.clear();  // the first bytes lowered the limit below what was read
      return tooLong;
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

}  // namespace

quazel::Error readWhole(quazel::ByteSource& in, std::vector<uint8_t>& out, uint64_t limit,
                        size_t sizeHint) {
  return readBounded(
      in, out, [limit](std::span<const uint8_t>) { return limit; }, quazel::ErrTooLarge, sizeHint);
}

quazel::Error readBlock(quazel::ByteSource& in, std::vector<uint8_t>& block, size_t sizeHint,
                        bool anyLength) {
  if (anyLength) {
    return readBounded(
        in, block, [](std::span<const uint8_t> start) { return longestBlock(start, true); },
        quazel::ErrCorrupt, sizeHint);
  }
  const quazel::Error tooLong = quazel::Error::New(
      "block longer than the encoder makes of the length it claims (--no-block-limit reads "
      "it)");
  return readBounded(
      in, block, [](std::span<const uint8_t> start) { return longestBlock(start, false); }, tooLong,
      sizeHint);
}

quazel::Error rawInputTooLarge(uint64_t size) {
  return quazel::Error::New("too large for the block format (" + std::to_string(size) +
                            " bytes; at most " + std::to_string(maxRawInputLen()) + ")");
}

quazel::Error compressRaw(quazel::ByteSource& in, quazel::ByteSink& out, size_t sizeHint,
                          int level) {
  const uint64_t maxLen = maxRawInputLen();
  if (sizeHint > maxLen) {
    return rawInputTooLarge(sizeHint);  // known from the file's size: read nothing
  }
  std::vector<uint8_t> data;
  if (quazel::Error err = readWhole(in, data, maxLen, sizeHint)) {
    return err == quazel::ErrTooLarge ? rawInputTooLarge(maxLen + 1) : err;
  }
  const int64_t bound = quazel::MaxEncodedLen(static_cast<int64_t>(data.size()));
  if (bound < 0) {
    return rawInputTooLarge(data.size());
  }
  std::vector<uint8_t> dst(static_cast<size_t>(bound));
  try {
    const quazel::Bytes block = quazel::Encode(dst, data, {.level = level});
    return writeAll(out, block);
  } catch (const quazel::Exception& e) {
    return e.error();
  }
}

quazel::Error decompressRaw(quazel::ByteSource& in, quazel::ByteSink& out, size_t sizeHint,
                            bool anyLength) {
  std::vector<uint8_t> block;
  if (quazel::Error err = readBlock(in, block, sizeHint, anyLength)) {
    return err;
  }
  // DecodeToVector judges a block that claims more than it can produce
  // before allocating for the claim.
  std::vector<uint8_t> data;
  if (quazel::Error err = quazel::DecodeToVector(block, data)) {
    return err;
  }
  block = {};
  return writeAll(out, data);
}

}  // namespace cli
