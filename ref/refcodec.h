// refcodec: a plain, byte-at-a-time block encoder and decoder.
//
// This is the oracle the fast library is compared with. It is written for
// clarity, not speed: every byte is read and written one at a time, and it
// shares no code or headers with the library, so that a mistake in one is
// unlikely to be repeated in the other.
//
// The block layout: a varint holding the decoded length, then elements.
// A tag byte's low two bits give the element kind: 0 literal, 1 copy with a
// one-byte extra (length 4..11, offset up to 2047), 2 copy with a 16-bit
// offset (length 1..64), 3 a four-byte-offset copy, which is not supported.
#ifndef QUAZEL_REF_REFCODEC_H_
#define QUAZEL_REF_REFCODEC_H_

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace refcodec {

using Bytes = std::vector<uint8_t>;

// Called once for every match extension the encoder performs, in order,
// with its arguments i and j and its result. Positions are relative to the
// start of the 65536-byte piece being encoded.
using ExtendMatchHook = std::function<void(int64_t i, int64_t j, int64_t result)>;

// The largest input encode accepts; beyond it the worst-case encoded size
// would not fit in 32 bits.
inline constexpr uint64_t maxInputLen = 3681400511;

// Encodes `src` as one block. Throws std::length_error when src is longer
// than maxInputLen.
Bytes encode(std::span<const uint8_t> src, const ExtendMatchHook& hook = {});

enum class DecodeError {
  none,
  corrupt,              // the block breaks a rule of the format
  unsupportedCopy4Tag,  // the first offending element is of kind 3
};

// "corrupt input", "unsupported COPY_4 tag", or "" for none.
const char* message(DecodeError err);

struct DecodeResult {
  Bytes data;  // empty unless err is none
  DecodeError err = DecodeError::none;
};

// Decodes one block. The elements are judged in order and the first one
// that breaks a rule decides the error.
DecodeResult decode(std::span<const uint8_t> src);

// The encoder's primitives, exposed so their exact bytes can be tested.

// Appends one literal element holding all of `lit` (1..65536 bytes).
void emitLiteral(Bytes& out, std::span<const uint8_t> lit);
// Appends the copy elements for `length` (>= 4) bytes at `offset`
// (1..65535).
void emitCopy(Bytes& out, int64_t offset, int64_t length);
// Returns j plus the number of bytes from j on that equal the bytes from i
// on, stopping at the end of src. Requires 0 <= i < j <= src.size().
int64_t extendMatch(std::span<const uint8_t> src, int64_t i, int64_t j);

}  // namespace refcodec

#endif  // QUAZEL_REF_REFCODEC_H_
