// The decoder core: a fast loop for the common elements and a careful step
// for everything else, one element at a time.
//
// Positions are kept as indices into the two buffers, so no pointer is ever
// formed outside them. Output moves are wide and may write a few bytes past
// the element being decoded; every such move is guarded by an explicit
// check of the room left, so nothing is ever written at or beyond the end
// of `dst`, and the bytes written past an element are rewritten by the
// elements that follow.
//
// The fast loop (decode_fast.h) runs while both buffers have a generous
// margin left and takes only elements that are valid where they stand.
// Whatever it does not take (long literals, self-overlapping copies, bad
// elements, the last bytes of either buffer) goes through the careful step,
// which checks everything and so decides every error. The fast loop has one
// variant per instruction set, chosen once at run time.
#include <cstring>

#include "block/block_internal.h"
#include "block/decode_core.h"
#include "block/decode_fast.h"
#include "block/element.h"
#include "x86/cpu_features.h"

namespace quazel {
namespace {

inline void copy8(uint8_t* to, const uint8_t* from) noexcept {
  // Through a register: for offsets below 8 the two ranges overlap.
  const uint64_t v = load64(from);
  std::memcpy(to, &v, sizeof v);
}

inline void copy16(uint8_t* to, const uint8_t* from) noexcept {
  uint8_t v[16];
  std::memcpy(v, from, sizeof v);
  std::memcpy(to, v, sizeof v);
}

// A copy that would leave fewer than this many bytes of room after it is
// done byte by byte; the pattern-doubling copy below writes at most 10
// bytes past the copy's end.
constexpr int64_t slowCopyMargin = 10;

// Copies `length` bytes from `offset` back, 8 bytes at a time. Requires at
// least slowCopyMargin bytes of room after the copy's end.
inline void forwardCopy(uint8_t* out, int64_t d, int64_t offset, int64_t length) noexcept {
  const int64_t from = d - offset;
  // Widen the offset to at least 8 by replicating the pattern: each pass
  // leaves a run of it at least twice as long behind d. The source stays
  // at `from`.
  while (offset < 8) {
    copy8(out + d, out + from);
    length -= offset;
    d += offset;
    offset += offset;
  }
  // Now every 8 bytes loaded were written before they are read.
  int64_t src = from;
  while (length > 0) {
    copy8(out + d, out + src);
    src += 8;
    d += 8;
    length -= 8;
  }
}

// Decodes the one element at the cursor with every rule checked, and
// returns ErrorCode::ok or the error it gives.
ErrorCode decodeCarefully(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                          DecodeCursor& c) noexcept {
  const int64_t d = c.d;
  const Element e = readElementHeader(in, c.s, sEnd);
  if (e.code != ErrorCode::ok) {
    return e.code;
  }
  if (!elementFits(e, d, dEnd, sEnd)) {
    return ErrorCode::corrupt;
  }
  const int64_t length = e.length;
  const int64_t room = dEnd - d;
  const int64_t s = e.next;
  c.d = d + length;
  if (e.literal) {
    if (length <= 16 && room >= 16 && sEnd - s >= 16) {
      copy16(out + d, in + s);
    } else {
      std::memcpy(out + d, in + s, static_cast<size_t>(length));
    }
    c.s = s + length;
    return ErrorCode::ok;
  }
  c.s = s;
  const int64_t offset = e.offset;
  if (length <= 16 && offset >= 8 && room >= 16) {
    // Two 8-byte moves; the second load follows the first store, so
    // offsets 8..15 see the bytes just written.
    copy8(out + d, out + d - offset);
    copy8(out + d + 8, out + d - offset + 8);
  } else if (length > room - slowCopyMargin) {
    for (int64_t k = 0; k < length; k++) {
      out[d + k] = out[d - offset + k];
    }
  } else {
    forwardCopy(out, d, offset, length);
  }
  return ErrorCode::ok;
}

ErrorCode decodeWithLoop(DecodeFastLoop fastLoop, std::span<uint8_t> dst,
                         std::span<const uint8_t> src) noexcept {
  uint8_t* const out = dst.data();
  const uint8_t* const in = src.data();
  const auto dEnd = static_cast<int64_t>(dst.size());
  const auto sEnd = static_cast<int64_t>(src.size());
  DecodeCursor c{0, 0};
  for (;;) {
    fastLoop(out, dEnd, in, sEnd, c);
    if (c.s >= sEnd) {
      return c.d == dEnd ? ErrorCode::ok : ErrorCode::corrupt;
    }
    const ErrorCode code = decodeCarefully(out, dEnd, in, sEnd, c);
    if (code != ErrorCode::ok) {
      return code;
    }
  }
}

DecodeFastLoop fastLoopOf(DecodeCore core) noexcept {
#if defined(__x86_64__)
  if (core == DecodeCore::kAvx2) {
    return decodeFastAvx2;
  }
#else
  (void)core;
#endif
  return decodeFastPortable;
}

}  // namespace

void decodeFastPortable(uint8_t* out, int64_t dEnd, const uint8_t* in, int64_t sEnd,
                        DecodeCursor& c) noexcept {
  fast::loop<16>(out, dEnd, in, sEnd, c);
}

const char* decodeCoreName(DecodeCore core) noexcept {
  switch (core) {
    case DecodeCore::kPortable:
      return "portable";
    case DecodeCore::kAvx2:
      return "avx2";
  }
  return "?";
}

bool decodeCoreAvailable(DecodeCore core) noexcept {
  switch (core) {
    case DecodeCore::kPortable:
      return true;
    case DecodeCore::kAvx2:
#if defined(__x86_64__)
      return cpuHasAvx2();
#else
      return false;
#endif
  }
  return false;
}

DecodeCore decodeCoreBest() noexcept {
  static const DecodeCore best =
      decodeCoreAvailable(DecodeCore::kAvx2) ? DecodeCore::kAvx2 : DecodeCore::kPortable;
  return best;
}

ErrorCode decodeWith(DecodeCore core, std::span<uint8_t> dst,
                     std::span<const uint8_t> src) noexcept {
  return decodeWithLoop(fastLoopOf(core), dst, src);
}

ErrorCode decode(std::span<uint8_t> dst, std::span<const uint8_t> src) noexcept {
  static const DecodeFastLoop best = fastLoopOf(decodeCoreBest());
  return decodeWithLoop(best, dst, src);
}

}  // namespace quazel
