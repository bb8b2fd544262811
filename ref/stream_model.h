// An independent model of the stream format, and builders of hand-made
// streams, shared by the unit tests, the fuzz targets and the reference
// tool's tests.
//
// The model is written from the format's rules alone. It checks blocks with
// the reference decoder and checksums with its own CRC-32C, so a mistake in
// the library is unlikely to be repeated here. It names its outcomes with
// the library's public error values, which is all it takes from the
// library.
#ifndef QUAZEL_REF_STREAM_MODEL_H_
#define QUAZEL_REF_STREAM_MODEL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <vector>

#include "quazel/errors.h"
#include "refcodec.h"

namespace refstream {

using Buf = std::vector<uint8_t>;

// The masked CRC-32C of a chunk's data: CRC-32C (reflected 0x82f63b78),
// rotated right by 15 and offset by 0xa282ead8.
inline uint32_t maskedCrc(std::span<const uint8_t> data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  c ^= 0xffffffffu;
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void putLe32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The 24-bit little-endian body length of the chunk header at `h`.
inline size_t bodyLen(const uint8_t* h) {
  return static_cast<size_t>(h[1]) | static_cast<size_t>(h[2]) << 8 |
         static_cast<size_t>(h[3]) << 16;
}

// The library's error for a reference decoder outcome.
inline quazel::Error errorOf(refcodec::DecodeError e) {
  switch (e) {
    case refcodec::DecodeError::none:
      return {};
    case refcodec::DecodeError::corrupt:
      return quazel::ErrCorrupt;
    case refcodec::DecodeError::unsupportedCopy4Tag:
      return quazel::ErrUnsupportedCopy4Tag;
  }
  return quazel::ErrCorrupt;
}

// A block's decoded length, read by the preamble rules: at most ten bytes,
// a tenth byte of 0 or 1, a value below 2^32. False for any other preamble.
inline bool preambleLen(std::span<const uint8_t> block, uint64_t& len) {
  uint64_t v = 0;
  for (size_t k = 0; k < block.size() && k < 10; k++) {
    const uint8_t b = block[k];
    if (k == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
    if (b < 0x80) {
      len = v;
      return v <= 0xffffffffu;
    }
  }
  return false;
}

// What a stream yields: the data of its non-empty data chunks, one entry
// per chunk, then the error a Reader stops with.
struct StreamOutcome {
  std::vector<Buf> chunks;
  quazel::Error end;
};

// The data of one data chunk body, or the error it breaks the rules with.
// `type` is 0x00 or 0x01 and the body is at least the checksum long.
inline quazel::Error dataOfChunk(uint8_t type, std::span<const uint8_t> body, Buf& data) {
  const auto payload = body.subspan(4);
  if (type == 0x00) {
    uint64_t n = 0;
    if (!preambleLen(payload, n) || n > 65536) return quazel::ErrCorrupt;
    refcodec::DecodeResult d = refcodec::decode(payload);
    if (d.err != refcodec::DecodeError::none) return errorOf(d.err);
    data = std::move(d.data);
  } else {
    data.assign(payload.begin(), payload.end());
  }
  return maskedCrc(data) == le32(body.data()) ? quazel::Error() : quazel::ErrCorrupt;
}

// Runs the stream rules over `stream`, the bytes a source delivers before
// it reports `sourceEnd`.
inline StreamOutcome modelStream(std::span<const uint8_t> stream, const quazel::Error& sourceEnd) {
  StreamOutcome out;
  size_t pos = 0;
  // The error a Reader stores when the source runs out `short` of a unit it
  // needs, having delivered `got` bytes of it.
  auto endWithin = [&](size_t got, bool atBoundary) -> quazel::Error {
    if (sourceEnd == quazel::EndOfStream) {
      return got == 0 && atBoundary ? quazel::EndOfStream : quazel::ErrCorrupt;
    }
    if (sourceEnd == quazel::UnexpectedEndOfStream) return quazel::ErrCorrupt;
    return sourceEnd;
  };
  bool sawIdentifier = false;
  for (;;) {
    const size_t left = stream.size() - pos;
    if (left < 4) {
      out.end = endWithin(left, true);
      return out;
    }
    const uint8_t type = stream[pos];
    const size_t len = bodyLen(stream.data() + pos);
    pos += 4;
    if (!sawIdentifier && type != 0xff) {
      out.end = quazel::ErrCorrupt;
      return out;
    }
    sawIdentifier = true;
    if (len > 76494) {
      out.end = quazel::ErrUnsupported;
      return out;
    }
    const size_t avail = stream.size() - pos;
    // Reads the whole body, or ends the stream if the source runs out.
    auto body = [&](size_t n) -> bool {
      if (avail < n) {
        out.end = endWithin(avail, false);
        return false;
      }
      pos += n;
      return true;
    };
    if (type == 0x00 || type == 0x01) {
      if (len < 4) {
        out.end = quazel::ErrCorrupt;
        return out;
      }
      if (type == 0x01) {
        // The checksum is read first, and an oversized body is judged
        // before its data is read.
        if (avail < 4) {
          out.end = endWithin(avail, false);
          return out;
        }
        if (len - 4 > 65536) {
          out.end = quazel::ErrCorrupt;
          return out;
        }
      }
      const size_t start = pos;
      if (!body(len)) return out;
      Buf data;
      if (quazel::Error e = dataOfChunk(type, stream.subspan(start, len), data)) {
        out.end = e;
        return out;
      }
      if (!data.empty()) out.chunks.push_back(std::move(data));
    } else if (type == 0xff) {
      if (len != 6) {
        out.end = quazel::ErrCorrupt;
        return out;
      }
      const size_t start = pos;
      if (!body(6)) return out;
      if (std::memcmp(stream.data() + start, "qUaZeL", 6) != 0) {
        out.end = quazel::ErrCorrupt;
        return out;
      }
    } else if (type < 0x80) {
      out.end = quazel::ErrUnsupported;
      return out;
    } else if (!body(len)) {
      return out;
    }
  }
}

// Calls `visit(type, body)` for each chunk of `stream` in turn, the body as
// writable bytes, so that a fixer can rewrite it in place. The walk stops at
// a chunk whose header or body runs past the end.
template <typename Visit>
inline void forEachChunk(Buf& stream, Visit&& visit) {
  size_t pos = 0;
  while (stream.size() - pos >= 4) {
    const uint8_t type = stream[pos];
    const size_t len = bodyLen(stream.data() + pos);
    pos += 4;
    if (len > stream.size() - pos) return;
    visit(type, std::span<uint8_t>(stream).subspan(pos, len));
    pos += len;
  }
}

// Rewrites the checksum of every data chunk whose block decodes, so that
// mutated streams get past the checksum test and reach deeper rules.
inline void fixChecksums(Buf& stream) {
  forEachChunk(stream, [](uint8_t type, std::span<uint8_t> body) {
    if (type > 0x01 || body.size() < 4) return;
    const std::span<const uint8_t> payload = body.subspan(4);
    if (type == 0x01) {
      putLe32(body.data(), maskedCrc(payload));
      return;
    }
    uint64_t n = 0;
    if (!preambleLen(payload, n) || n > 65536) return;
    const refcodec::DecodeResult d = refcodec::decode(payload);
    if (d.err == refcodec::DecodeError::none) putLe32(body.data(), maskedCrc(d.data));
  });
}

// Makes every end chunk (type 0xfe, 20 bytes) of a stream hold the counts
// of the data chunks before it in its part (since the last identifier) and
// a right checksum, as a writer with an end mark would.
inline void fixEndChunks(Buf& stream) {
  uint64_t chunks = 0;
  uint64_t dataLen = 0;
  forEachChunk(stream, [&](uint8_t type, std::span<uint8_t> body) {
    if (type == 0xff) {
      chunks = 0;
      dataLen = 0;
    } else if (type <= 0x01 && body.size() >= 4) {
      uint64_t n = body.size() - 4;
      if (type == 0x00 && !preambleLen(body.subspan(4), n)) n = 0;
      chunks++;
      dataLen += n;
    } else if (type == 0xfe && body.size() == 20) {
      for (size_t k = 0; k < 8; k++) {
        body[4 + k] = static_cast<uint8_t>(chunks >> (8 * k));
        body[12 + k] = static_cast<uint8_t>(dataLen >> (8 * k));
      }
      putLe32(body.data(), maskedCrc(body.subspan(4)));
    }
  });
}

// ---------------------------------------------------------------------------
// Builders of hand-made streams

inline Buf concat(std::initializer_list<Buf> parts) {
  size_t n = 0;
  for (const Buf& p : parts) n += p.size();
  Buf out;
  out.reserve(n);
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf le32Bytes(uint32_t v) {
  Buf out(4);
  putLe32(out.data(), v);
  return out;
}

// A chunk header with a body length that need not match what follows.
inline Buf header(uint8_t type, size_t len) {
  return {type, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len >> 16)};
}

inline Buf chunk(uint8_t type, const Buf& body) {
  return concat({header(type, body.size()), body});
}

// The stream identifier chunk.
inline Buf identifier() { return {0xff, 0x06, 0x00, 0x00, 'q', 'U', 'a', 'Z', 'e', 'L'}; }

// A stored data chunk of `data`.
inline Buf stored(const Buf& data) {
  return chunk(0x01, concat({le32Bytes(maskedCrc(data)), data}));
}

// A compressed chunk whose block is `block`, with the checksum of `data`.
inline Buf compressedBlock(const Buf& data, const Buf& block) {
  return chunk(0x00, concat({le32Bytes(maskedCrc(data)), block}));
}

// A compressed chunk of `data`, encoded by the reference encoder.
inline Buf compressed(const Buf& data) { return compressedBlock(data, refcodec::encode(data)); }

}  // namespace refstream

#endif  // QUAZEL_REF_STREAM_MODEL_H_
