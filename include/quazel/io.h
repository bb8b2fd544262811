// Byte sources and sinks: the two small interfaces the stream Reader and
// Writer are plugged into.
#ifndef QUAZEL_IO_H_
#define QUAZEL_IO_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quazel/errors.h"
#include "quazel/export.h"

namespace quazel {

// The result of one read or write: a count of bytes and an error.
struct IoResult {
  size_t n = 0;  // bytes read or written, valid even when err is set
  Error err;     // none, EndOfStream, or what stopped the transfer
};

// Something bytes are read from.
//
// Read fills the front of `p` with up to p.size() bytes and returns how many
// it delivered, with an error or none. Bytes delivered together with an
// error are valid and count. EndOfStream marks the clean end; it may come
// with the last bytes or on a later call with n == 0. UnexpectedEndOfStream
// marks an end in the middle of a unit. A read that returns zero bytes and
// no error is simply asked again by the library's readers.
class QUAZEL_EXPORT ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `p` with up to p.size() bytes, as described above.
  [[nodiscard]] virtual IoResult Read(std::span<uint8_t> p) = 0;

  // For sources whose bytes are already in memory: hands out the next `n`
  // bytes where they are, and consumes them, so that a reader need not copy
  // them. A source that cannot (it does not hold its bytes in memory, or
  // fewer than `n` are left) returns an empty span and consumes nothing;
  // the reader then calls Read as usual, so an end inside the bytes is
  // reported as Read reports it. A span of any other length than `n` is
  // taken as empty. The bytes must stay valid and unchanged until the
  // source is next used. The default cannot. The plain Reader asks for the
  // bodies of compressed chunks this way; SpanSource and MemoryBuffer
  // hand them out.
  [[nodiscard]] virtual std::span<const uint8_t> ReadInPlace(size_t n) {
    (void)n;
    return {};
  }
};

// Something bytes are written to.
//
// Write takes bytes from `p` and returns how many it took, with an error or
// none. A sink that takes fewer than p.size() bytes must report an error:
// the library's writers look only at the error.
class QUAZEL_EXPORT ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes the bytes of `p`; fewer than p.size() only with an error.
  [[nodiscard]] virtual IoResult Write(std::span<const uint8_t> p) = 0;
};

// ---------------------------------------------------------------------------
// Adapters. None of them owns what it wraps (except MemoryBuffer, which owns
// its bytes); each belongs to one caller at a time.

// A growable byte buffer: a ByteSink that appends everything written to it,
// and a ByteSource that reads its contents from the start. Writes never
// fail. Reading does not remove bytes: data() and size() always cover
// everything written; Read hands out what it has not handed out before and
// then EndOfStream.
class QUAZEL_EXPORT MemoryBuffer final : public ByteSource, public ByteSink {
 public:
  MemoryBuffer() = default;
  // A buffer holding a copy of `contents`, read from their start.
  explicit MemoryBuffer(std::span<const uint8_t> contents)
      : bytes_(contents.begin(), contents.end()) {}

  [[nodiscard]] IoResult Write(std::span<const uint8_t> p) override;
  [[nodiscard]] IoResult Read(std::span<uint8_t> p) override;
  // The bytes stay valid until the next Write or clear.
  [[nodiscard]] std::span<const uint8_t> ReadInPlace(size_t n) override;

  // Everything written, read or not; valid until the next Write or clear.
  [[nodiscard]] const uint8_t* data() const noexcept { return bytes_.data(); }
  // The number of bytes written.
  [[nodiscard]] size_t size() const noexcept { return bytes_.size(); }
  // data() and size() as one span.
  [[nodiscard]] std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  // Bytes not yet handed out by Read.
  [[nodiscard]] size_t unread() const noexcept { return bytes_.size() - readPos_; }
  // Drops the contents and starts reading from the start again.
  void clear() noexcept {
    bytes_.clear();
    readPos_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t readPos_ = 0;
};

// A ByteSource over fixed bytes that the caller keeps alive: each Read hands
// out the next bytes, and EndOfStream comes once all are out.
class QUAZEL_EXPORT SpanSource final : public ByteSource {
 public:
  // Reads `bytes`, which must outlive the source.
  explicit SpanSource(std::span<const uint8_t> bytes) noexcept : rest_(bytes) {}
  // Reads the characters of `text`, which must outlive the source.
  explicit SpanSource(std::string_view text) noexcept
      : rest_(reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

  [[nodiscard]] IoResult Read(std::span<uint8_t> p) override;
  [[nodiscard]] std::span<const uint8_t> ReadInPlace(size_t n) override;

 private:
  std::span<const uint8_t> rest_;
};

// A ByteSource reading a file descriptor, which it neither owns nor closes.
// Interrupted reads (EINTR) are retried; end of file is EndOfStream; a
// failing read gives an error holding the system's description, such as
// "quazel: read: Bad file descriptor".
class QUAZEL_EXPORT FdSource final : public ByteSource {
 public:
  // Reads `fd` from its current position on.
  explicit FdSource(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] IoResult Read(std::span<uint8_t> p) override;

 private:
  int fd_;
};

// A ByteSink writing to a file descriptor, which it neither owns nor closes.
// Short writes are continued and interrupted ones (EINTR) retried until all
// of p is written or the system reports an error, which comes back (with the
// count written so far) as an error holding the system's description.
class QUAZEL_EXPORT FdSink final : public ByteSink {
 public:
  // Writes to `fd` at its current position (or its end, with O_APPEND).
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] IoResult Write(std::span<const uint8_t> p) override;

 private:
  int fd_;
};

// A ByteSource reading a std::istream, which the caller keeps alive. Each
// Read waits until p is full or the stream ends; the end of the stream is
// EndOfStream, a stream in a bad state an error. An istream with
// exceptions() set throws std::ios_base::failure at its end: that end, too,
// is EndOfStream (with the bytes read before it); any other exception of
// the istream passes through to the caller.
class QUAZEL_EXPORT IstreamSource final : public ByteSource {
 public:
  // Reads `in` from its current position on.
  explicit IstreamSource(std::istream& in) noexcept : in_(&in) {}
  [[nodiscard]] IoResult Read(std::span<uint8_t> p) override;

 private:
  std::istream* in_;
};

// A ByteSink writing to a std::ostream, which the caller keeps alive (and
// flushes). A stream that fails takes the write as not done: the count is 0
// and the error says so.
class QUAZEL_EXPORT OstreamSink final : public ByteSink {
 public:
  // Writes to `out`.
  explicit OstreamSink(std::ostream& out) noexcept : out_(&out) {}
  [[nodiscard]] IoResult Write(std::span<const uint8_t> p) override;

 private:
  std::ostream* out_;
};

// Reads `source` to its end into `out`, replacing what `out` held, with a
// buffer that grows as needed. Returns none when the source ended with
// EndOfStream, otherwise the error that stopped the reading; either way
// `out` holds every byte delivered before.
[[nodiscard]] QUAZEL_EXPORT Error ReadAll(ByteSource& source, std::vector<uint8_t>& out);
// The same into a std::string, for text.
[[nodiscard]] QUAZEL_EXPORT Error ReadAll(ByteSource& source, std::string& out);

// ---------------------------------------------------------------------------
// Positional sources

// Something bytes are read from at any offset, by any number of threads at
// once.
//
// ReadAt fills p from the bytes at `offset` on. It returns p.size() and no
// error, or fewer bytes and EndOfStream when the data ends before p is full
// (also when `offset` is at or beyond the end), or the count read so far
// and any other error. Size returns the length of the data. Both must be
// safe to call from many threads at once, and the data must not change
// while the source is used.
class QUAZEL_EXPORT PositionalSource {
 public:
  virtual ~PositionalSource() = default;
  // Fills `p` from the bytes at `offset` on, as described above.
  [[nodiscard]] virtual IoResult ReadAt(uint64_t offset, std::span<uint8_t> p) const = 0;

  // The length of the data, or the error that kept it from being known.
  struct SizeResult {
    uint64_t size = 0;  // valid when err is none
    Error err;          // none, or why the size is not known
  };
  // The length of the data, in bytes.
  [[nodiscard]] virtual SizeResult Size() const = 0;
};

// A PositionalSource over bytes the caller keeps alive and unchanged.
class QUAZEL_EXPORT MemoryPositionalSource final : public PositionalSource {
 public:
  // Reads `bytes`, which must outlive the source.
  explicit MemoryPositionalSource(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] IoResult ReadAt(uint64_t offset, std::span<uint8_t> p) const override;
  [[nodiscard]] SizeResult Size() const override { return {bytes_.size(), Error()}; }

 private:
  std::span<const uint8_t> bytes_;
};

// A PositionalSource over a file descriptor that supports pread (a regular
// file or block device), which it neither owns nor closes. Interrupted
// calls are retried; a failing one gives an error holding the system's
// description, such as "quazel: pread: Bad file descriptor". Size is the
// file's size as fstat reports it at each call, or the block device's size;
// for any other kind of file (a pipe, a socket, /dev/zero) Size fails with
// ErrNotPositional (<quazel/errors.h>), and so does BuildIndex.
class QUAZEL_EXPORT FdPositionalSource final : public PositionalSource {
 public:
  // Reads `fd` by pread, leaving its file position alone.
  explicit FdPositionalSource(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] IoResult ReadAt(uint64_t offset, std::span<uint8_t> p) const override;
  [[nodiscard]] SizeResult Size() const override;

 private:
  int fd_;
};

}  // namespace quazel

#endif  // QUAZEL_IO_H_
