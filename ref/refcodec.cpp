#include "refcodec.h"

#include <stdexcept>

namespace refcodec {
namespace {

// Pieces of the input are encoded independently, each at most this long.
constexpr int64_t pieceSize = 65536;
// Pieces shorter than this are written as a single literal.
constexpr int64_t minMatchedPiece = 17;
// No probe lies closer than this to the end of a piece.
constexpr int64_t searchMargin = 15;
constexpr uint32_t hashMultiplier = 0x1e35a7bd;

void appendVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The n (<= 4) bytes at p as a little-endian number.
uint32_t littleEndian(std::span<const uint8_t> src, int64_t p, int n) {
  uint32_t v = 0;
  for (int k = n - 1; k >= 0; k--) {
    v = (v << 8) | src[static_cast<size_t>(p + k)];
  }
  return v;
}

bool sameFourBytes(std::span<const uint8_t> src, int64_t a, int64_t b) {
  for (int k = 0; k < 4; k++) {
    if (src[static_cast<size_t>(a + k)] != src[static_cast<size_t>(b + k)]) {
      return false;
    }
  }
  return true;
}

// The hash table of one piece: positions keyed by a hash of the four bytes
// found there.
class HashTable {
 public:
  explicit HashTable(int64_t pieceLen) {
    size_t size = 256;
    while (size < 16384 && static_cast<int64_t>(size) < pieceLen) {
      size *= 2;
      shift_--;
    }
    entries_.assign(size, 0);
  }

  uint32_t hashAt(std::span<const uint8_t> piece, int64_t p) const {
    return (littleEndian(piece, p, 4) * hashMultiplier) >> shift_;
  }

  // Returns the position stored under hash h and stores p there instead.
  int64_t exchange(uint32_t h, int64_t p) {
    int64_t old = entries_[h];
    entries_[h] = static_cast<uint16_t>(p);
    return old;
  }

 private:
  int shift_ = 24;
  std::vector<uint16_t> entries_;
};

// Encodes one piece of at least minMatchedPiece bytes.
class PieceEncoder {
 public:
  PieceEncoder(Bytes& out, std::span<const uint8_t> piece, const ExtendMatchHook& hook)
      : out_(out),
        piece_(piece),
        hook_(hook),
        len_(static_cast<int64_t>(piece.size())),
        limit_(len_ - searchMargin),
        table_(len_) {}

  void run() {
    // Position 0 is never probed; it is found only through empty entries.
    s_ = 1;
    pendingHash_ = table_.hashAt(piece_, s_);
    while (findMatch()) {
      emitLiteral(out_, piece_.subspan(static_cast<size_t>(literalStart_),
                                       static_cast<size_t>(s_ - literalStart_)));
      if (!emitCopies()) {
        break;
      }
    }
    if (literalStart_ < len_) {
      emitLiteral(out_, piece_.subspan(static_cast<size_t>(literalStart_)));
    }
  }

 private:
  // Probes from s_ on until the 4 bytes at s_ equal those at candidate_,
  // ever more sparsely while nothing is found: the step grows by one every
  // 32 probes. Returns false when the next probe would pass the limit.
  bool findMatch() {
    int64_t skip = 32;
    int64_t next = s_;
    for (;;) {
      s_ = next;
      int64_t step = skip >> 5;
      next = s_ + step;
      skip += step;
      if (next > limit_) {
        return false;
      }
      candidate_ = table_.exchange(pendingHash_, s_);
      pendingHash_ = table_.hashAt(piece_, next);
      if (sameFourBytes(piece_, s_, candidate_)) {
        return true;
      }
    }
  }

  // Writes the match at s_ and every match that follows it at once.
  // Returns false when the last one ends at or past the limit.
  bool emitCopies() {
    for (;;) {
      int64_t base = s_;
      int64_t i = candidate_ + 4;
      int64_t j = s_ + 4;
      s_ = extendMatch(piece_, i, j);
      if (hook_) {
        hook_(i, j, s_);
      }
      emitCopy(out_, base - candidate_, s_ - base);
      literalStart_ = s_;
      if (s_ >= limit_) {
        return false;
      }
      // Enter the positions just before and at the end of the copy; the
      // one before goes first, so it is the candidate when both collide.
      table_.exchange(table_.hashAt(piece_, s_ - 1), s_ - 1);
      candidate_ = table_.exchange(table_.hashAt(piece_, s_), s_);
      if (!sameFourBytes(piece_, s_, candidate_)) {
        pendingHash_ = table_.hashAt(piece_, s_ + 1);
        s_++;
        return true;
      }
    }
  }

  Bytes& out_;
  std::span<const uint8_t> piece_;
  const ExtendMatchHook& hook_;
  const int64_t len_;
  const int64_t limit_;
  HashTable table_;
  int64_t literalStart_ = 0;
  int64_t s_ = 0;
  int64_t candidate_ = 0;
  uint32_t pendingHash_ = 0;
};

// Reads the preamble: the value and the number of bytes it took, or a
// length of 0 when it is not acceptable.
struct Preamble {
  uint64_t value = 0;
  size_t len = 0;
};

Preamble readPreamble(std::span<const uint8_t> src) {
  uint64_t value = 0;
  for (size_t k = 0; k < src.size() && k < 10; k++) {
    uint8_t b = src[k];
    if (k == 9 && b > 1) {
      return {};  // more than 64 bits
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * k);
    if (b < 0x80) {
      if (value > 0xffffffff) {
        return {};
      }
      return {value, k + 1};
    }
  }
  return {};  // no terminating byte in the first ten
}

}  // namespace

void emitLiteral(Bytes& out, std::span<const uint8_t> lit) {
  uint32_t n = static_cast<uint32_t>(lit.size() - 1);
  if (n < 60) {
    out.push_back(static_cast<uint8_t>(n << 2));
  } else if (n < 256) {
    out.push_back(60 << 2);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(61 << 2);
    out.push_back(static_cast<uint8_t>(n & 0xff));
    out.push_back(static_cast<uint8_t>(n >> 8));
  }
  for (uint8_t b : lit) {
    out.push_back(b);
  }
}

void emitCopy(Bytes& out, int64_t offset, int64_t length) {
  auto copy2 = [&](int64_t n) {
    out.push_back(static_cast<uint8_t>(((n - 1) << 2) | 2));
    out.push_back(static_cast<uint8_t>(offset & 0xff));
    out.push_back(static_cast<uint8_t>(offset >> 8));
  };
  // Leading pieces of 64; a remainder of 65..67 is split 60 + 5..7 so that
  // no piece is shorter than 4.
  while (length >= 68) {
    copy2(64);
    length -= 64;
  }
  if (length > 64) {
    copy2(60);
    length -= 60;
  }
  if (length < 12 && offset < 2048) {
    out.push_back(static_cast<uint8_t>(((offset >> 8) << 5) | ((length - 4) << 2) | 1));
    out.push_back(static_cast<uint8_t>(offset & 0xff));
  } else {
    copy2(length);
  }
}

int64_t extendMatch(std::span<const uint8_t> src, int64_t i, int64_t j) {
  const int64_t len = static_cast<int64_t>(src.size());
  while (j < len && src[static_cast<size_t>(i)] == src[static_cast<size_t>(j)]) {
    i++;
    j++;
  }
  return j;
}

Bytes encode(std::span<const uint8_t> src, const ExtendMatchHook& hook) {
  if (src.size() > maxInputLen) {
    throw std::length_error("refcodec: input too large to encode");
  }
  Bytes out;
  out.reserve(32 + src.size() + src.size() / 6);
  appendVarint(out, src.size());
  while (!src.empty()) {
    size_t n = src.size() < pieceSize ? src.size() : pieceSize;
    std::span<const uint8_t> piece = src.first(n);
    if (static_cast<int64_t>(n) < minMatchedPiece) {
      emitLiteral(out, piece);
    } else {
      PieceEncoder(out, piece, hook).run();
    }
    src = src.subspan(n);
  }
  return out;
}

const char* message(DecodeError err) {
  switch (err) {
    case DecodeError::none:
      return "";
    case DecodeError::corrupt:
      return "corrupt input";
    case DecodeError::unsupportedCopy4Tag:
      return "unsupported COPY_4 tag";
  }
  return "";
}

DecodeResult decode(std::span<const uint8_t> src) {
  const Preamble preamble = readPreamble(src);
  if (preamble.len == 0) {
    return {{}, DecodeError::corrupt};
  }
  const uint64_t decodedLen = preamble.value;
  const size_t end = src.size();
  size_t p = preamble.len;
  Bytes out;

  auto fail = [](DecodeError err) { return DecodeResult{{}, err}; };
  while (p < end) {
    const uint8_t tag = src[p];
    uint64_t length = 0;
    uint64_t offset = 0;
    switch (tag & 3) {
      case 0: {
        uint32_t x = tag >> 2;
        size_t lengthBytes = x < 60 ? 0 : x - 59;
        if (end - p < 1 + lengthBytes) {
          return fail(DecodeError::corrupt);
        }
        length = (lengthBytes == 0 ? x
                                   : littleEndian(src, static_cast<int64_t>(p + 1),
                                                  static_cast<int>(lengthBytes))) +
                 uint64_t{1};
        p += 1 + lengthBytes;
        if (end - p < length) {
          return fail(DecodeError::corrupt);
        }
        if (decodedLen - out.size() < length) {
          return fail(DecodeError::corrupt);
        }
        for (uint64_t k = 0; k < length; k++) {
          out.push_back(src[p++]);
        }
        continue;
      }
      case 1:
        if (end - p < 2) {
          return fail(DecodeError::corrupt);
        }
        length = 4 + ((tag >> 2) & 7);
        offset = (static_cast<uint64_t>(tag >> 5) << 8) | src[p + 1];
        p += 2;
        break;
      case 2:
        if (end - p < 3) {
          return fail(DecodeError::corrupt);
        }
        length = 1 + (tag >> 2);
        offset = littleEndian(src, static_cast<int64_t>(p + 1), 2);
        p += 3;
        break;
      default:
        return fail(DecodeError::unsupportedCopy4Tag);
    }
    if (decodedLen - out.size() < length) {
      return fail(DecodeError::corrupt);
    }
    if (offset == 0 || offset > out.size()) {
      return fail(DecodeError::corrupt);
    }
    // One byte at a time: with offset < length the copy repeats bytes it
    // has just written.
    for (uint64_t k = 0; k < length; k++) {
      out.push_back(out[out.size() - offset]);
    }
  }
  if (out.size() != decodedLen) {
    return fail(DecodeError::corrupt);
  }
  return {std::move(out), DecodeError::none};
}

}  // namespace refcodec
