// The quazel block format: one whole buffer in, one encoded block out.
//
// A block is a varint preamble holding the decoded length (at most
// 0xFFFFFFFF), followed by literal and copy elements. There is no checksum
// and no framing; for data of unbounded length, or when corruption must be
// detected, use the stream format of <quazel/stream.h>.
//
// Destinations. `Encode` and `Decode` take an optional destination span.
// When its size is large enough (its size, there is no notion of capacity)
// the result is written into it, starting at its first byte, and nothing is
// allocated. Otherwise a new buffer of exactly the needed size is allocated
// and owned by the returned `Bytes`. Either way the caller reads the result
// through the returned `Bytes`.
#ifndef QUAZEL_BLOCK_H_
#define QUAZEL_BLOCK_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quazel/errors.h"
#include "quazel/export.h"

namespace quazel {

// Text as well as bytes: the encoders and the stream Writer also take
// anything that converts to std::string_view (std::string, string literals)
// or to std::span<const char> (std::vector<char>, char arrays of a known
// length), and treat its characters as bytes.
template <class T>
concept CharSequence = std::convertible_to<const T&, std::string_view> ||
    std::convertible_to<const T&, std::span<const char>>;

// The characters of `text` viewed as bytes (no copy). A string literal is
// taken up to its terminating zero, as std::string_view takes it.
template <CharSequence T>
[[nodiscard]] std::span<const uint8_t> AsBytes(const T& text) noexcept {
  std::span<const char> chars;
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    const std::string_view view = text;
    chars = {view.data(), view.size()};
  } else {
    chars = text;
  }
  // Any object may be read through unsigned char, which uint8_t is.
  return {reinterpret_cast<const uint8_t*>(chars.data()), chars.size()};
}

// The result of `Encode` or `Decode`: a view of bytes that lie either in the
// caller's destination or in a buffer this object owns. Move-only.
class QUAZEL_EXPORT Bytes {
 public:
  Bytes() noexcept = default;

  // A view of `view`, which belongs to the caller.
  static Bytes View(std::span<uint8_t> view) noexcept {
    return Bytes(view.data(), view.size(), nullptr);
  }
  // A newly allocated buffer of `size` bytes, owned by the result.
  static Bytes Allocate(size_t size);

  // Moves the view and, when it owns one, the buffer; the source is left empty.
  Bytes(Bytes&&) noexcept = default;
  // Moves as the move constructor does, freeing the buffer this one owned.
  Bytes& operator=(Bytes&&) noexcept = default;

  // The first byte (null for an empty default-made object).
  [[nodiscard]] uint8_t* data() const noexcept { return data_; }
  // The number of bytes.
  [[nodiscard]] size_t size() const noexcept { return size_; }
  // Whether size() is 0.
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // True when the bytes live in a buffer this object allocated.
  [[nodiscard]] bool owns_buffer() const noexcept { return owned_ != nullptr; }

  // The bytes as a span, writable.
  [[nodiscard]] std::span<uint8_t> span() const noexcept { return {data_, size_}; }
  // The bytes as a read-only span, so that a Bytes passes where one is taken.
  operator std::span<const uint8_t>() const noexcept { return {data_, size_}; }
  // The bytes as text, without copying.
  [[nodiscard]] std::string_view str() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Shortens the view to its first `size` bytes (size <= this->size()).
  void truncate(size_t size) noexcept { size_ = size < size_ ? size : size_; }

 private:
  Bytes(uint8_t* data, size_t size, std::unique_ptr<uint8_t[]> owned) noexcept
      : owned_(std::move(owned)), data_(data), size_(size) {}
  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Encoding

// The largest block `Encode` can produce for an input of `srcLen` bytes,
// that is 32 + srcLen + srcLen / 6, or -1 when srcLen is too large to encode
// (above MaxEncodeInputLen, where the bound would exceed 0xFFFFFFFF).
[[nodiscard]] QUAZEL_EXPORT int64_t MaxEncodedLen(int64_t srcLen) noexcept;

// The longest input `Encode` accepts: MaxEncodedLen of it is the last bound
// that fits the format's 32-bit lengths, and MaxEncodedLen of anything
// longer is -1.
inline constexpr int64_t MaxEncodeInputLen = 3681400511;

// Encodes `src` as one block. The output bytes depend only on `src`.
// `dst` is used when dst.size() >= MaxEncodedLen(src.size()); otherwise a
// buffer of exactly MaxEncodedLen(src.size()) bytes is allocated. The result
// views the first encoded-length bytes of whichever was used.
// Throws quazel::Exception carrying ErrTooLarge, before writing anything,
// when MaxEncodedLen(src.size()) is -1. Encoding reads only `src` and
// writes only inside the destination.
[[nodiscard]] QUAZEL_EXPORT Bytes Encode(std::span<uint8_t> dst, std::span<const uint8_t> src);

// Convenience forms that allocate their result exactly once: `src` encoded
// as `Encode(dst, src)` does, into a new vector ...
[[nodiscard]] QUAZEL_EXPORT std::vector<uint8_t> EncodeToVector(std::span<const uint8_t> src);
// ... or into a new string.
[[nodiscard]] QUAZEL_EXPORT std::string EncodeToString(std::string_view src);

// Compression levels. Every level writes the same block format, which
// every decoder reads; higher levels spend more time looking for matches
// and choosing elements, and give smaller blocks that decode at least as
// fast.
//   1      the plain encoder: `Encode(dst, src)`, byte for byte.
//   2      one pass, as level 1, keeping two positions per hash, with copies
//          that reach across the whole input (up to 65535 bytes back).
//   3..7   the best match among ever more candidates of hash chains.
//   8..9   an optimal parse that prices every element in output bytes.
// The output of a level depends only on the input and the level.
inline constexpr int MinEncodeLevel = 1;      // the fastest
inline constexpr int MaxEncodeLevel = 9;      // the smallest output
inline constexpr int DefaultEncodeLevel = 1;  // the plain encoder

// A level outside MinEncodeLevel..MaxEncodeLevel is refused with
// ErrInvalidLevel (<quazel/errors.h>), which `Encode` throws in a
// quazel::Exception.

struct EncodeOptions {
  int level = DefaultEncodeLevel;  // MinEncodeLevel..MaxEncodeLevel
};

// Whether `level` is one that EncodeOptions accepts.
[[nodiscard]] constexpr bool IsValidEncodeLevel(int level) noexcept {
  return level >= MinEncodeLevel && level <= MaxEncodeLevel;
}

// Encodes `src` as one block at `options.level`. The destination rules and
// MaxEncodedLen bound are those of `Encode(dst, src)`, for every level;
// level 1 gives exactly its bytes. Throws quazel::Exception, before writing
// anything, carrying ErrInvalidLevel for a level outside the range, or
// ErrTooLarge as above. Levels above 1 allocate working memory for the
// duration of the call: about 130 KiB at level 2, 400 KiB at 3 to 8 and
// 850 KiB at 9 for inputs of 64 KiB or more, less for shorter ones.
[[nodiscard]] QUAZEL_EXPORT Bytes Encode(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                         const EncodeOptions& options);
// `src` encoded at `options.level` into a new vector, allocated once.
[[nodiscard]] QUAZEL_EXPORT std::vector<uint8_t> EncodeToVector(std::span<const uint8_t> src,
                                                                const EncodeOptions& options);
// `src` encoded at `options.level` into a new string, allocated once.
[[nodiscard]] QUAZEL_EXPORT std::string EncodeToString(std::string_view src,
                                                       const EncodeOptions& options);

// The same encoders for text (see CharSequence): `Encode(dst, src)` ...
template <CharSequence T>
[[nodiscard]] Bytes Encode(std::span<uint8_t> dst, const T& src) {
  return Encode(dst, AsBytes(src));
}
// ... `Encode(dst, src, options)` ...
template <CharSequence T>
[[nodiscard]] Bytes Encode(std::span<uint8_t> dst, const T& src, const EncodeOptions& options) {
  return Encode(dst, AsBytes(src), options);
}
// ... `EncodeToVector(src)` ...
template <CharSequence T>
[[nodiscard]] std::vector<uint8_t> EncodeToVector(const T& src) {
  return EncodeToVector(AsBytes(src));
}
// ... and `EncodeToVector(src, options)` for text.
template <CharSequence T>
[[nodiscard]] std::vector<uint8_t> EncodeToVector(const T& src, const EncodeOptions& options) {
  return EncodeToVector(AsBytes(src), options);
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodedLenResult {
  int64_t len = 0;  // the decoded length, 0..0xFFFFFFFF
  Error err;        // ErrCorrupt when the preamble is not acceptable
};

// Reads the preamble of the block `src` and returns its decoded length. It
// reads nothing beyond the preamble, so it succeeds on a block whose
// elements are broken.
[[nodiscard]] QUAZEL_EXPORT DecodedLenResult DecodedLen(std::span<const uint8_t> src) noexcept;

// The longest output that a valid block of `blockLen` bytes (its preamble
// included) can decode to: no element yields more than 64 bytes for every
// 3 bytes it takes. A block whose DecodedLen is larger cannot be valid;
// Decode and the DecodeTo forms reject it without allocating, and a caller
// that sizes a buffer from DecodedLen should check the claim against this
// first. 0 for a length below 2, at most 0xFFFFFFFF.
[[nodiscard]] QUAZEL_EXPORT int64_t MaxDecodedLen(int64_t blockLen) noexcept;

// The outcome of Decode: the bytes, or why there are none.
struct DecodeResult {
  Bytes data;  // the decoded bytes; empty on failure
  Error err;   // absent, ErrCorrupt, or the error of an unsupported element
};

// Decodes the block `src`. When dst.size() is at least the decoded length,
// the output goes into the first decoded-length bytes of `dst`; otherwise
// into a new buffer of exactly the decoded length.
//
// Guarantees, for any input, however malicious: nothing is read outside
// `src` and the destination, and nothing is written at or beyond the
// decoded length of `dst` (nor into `dst` at all when a new buffer is used).
// On failure the destination bytes below the decoded length are
// unspecified and the returned data is empty.
[[nodiscard]] QUAZEL_EXPORT DecodeResult Decode(std::span<uint8_t> dst,
                                                std::span<const uint8_t> src);

// Convenience forms: decode into `out`, which is resized to the decoded
// length (one allocation at most). On failure `out` is left empty.
[[nodiscard]] QUAZEL_EXPORT Error DecodeToVector(std::span<const uint8_t> src,
                                                 std::vector<uint8_t>& out);
// The same into a std::string, for text.
[[nodiscard]] QUAZEL_EXPORT Error DecodeToString(std::string_view src, std::string& out);

}  // namespace quazel

#endif  // QUAZEL_BLOCK_H_
