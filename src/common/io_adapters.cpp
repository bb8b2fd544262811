// Byte sources and sinks over memory, file descriptors and iostreams, and
// the positional sources over memory and file descriptors.
#include <sys/ioctl.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>  // BLKGETSIZE64; not in every libc (WebAssembly has none)
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>

#include "quazel/io.h"

namespace quazel {

namespace {}  // namespace

IoResult MemoryBuffer::Write(std::span<const uint8_t> p) {
  bytes_.insert(bytes_.end(), p.begin(), p.end());
  return {p.size(), Error()};
}

IoResult MemoryBuffer::Read(std::span<uint8_t> p) {
  if (readPos_ == bytes_.size()) {
    return {0, EndOfStream};
  }
  const size_t n = std::min(p.size(), bytes_.size() - readPos_);
  if (n > 0) {
    std::memcpy(p.data(), bytes_.data() + readPos_, n);
  }
  readPos_ += n;
  return {n, Error()};
}

std::span<const uint8_t> MemoryBuffer::ReadInPlace(size_t n) {
  if (n > bytes_.size() - readPos_) {
    return {};
  }
  const std::span<const uint8_t> out(bytes_.data() + readPos_, n);
  readPos_ += n;
  return out;
}

std::span<const uint8_t> SpanSource::ReadInPlace(size_t n) {
  if (n > rest_.size()) {
    return {};
  }
  const std::span<const uint8_t> out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

IoResult SpanSource::Read(std::span<uint8_t> p) {
  if (rest_.empty()) {
    return {0, EndOfStream};
  }
  const size_t n = std::min(p.size(), rest_.size());
  if (n > 0) {
    std::memcpy(p.data(), rest_.data(), n);
  }
  rest_ = rest_.subspan(n);
  return {n, Error()};
}

IoResult FdSource::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    return {0, Error()};
  }
  for (;;) {
    const ssize_t n = ::read(fd_, p.data(), p.size());
    if (n > 0) {
      return {static_cast<size_t>(n), Error()};
    }
    if (n == 0) {
      return {0, EndOfStream};
    }
    if (errno != EINTR) {
      return {0, Error::System("read", errno)};
    }
  }
}

IoResult FdSink::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // Not an error the system names, but no progress either: asking
      // again would spin.
      return {done, Error::New("quazel: write: no bytes written")};
    } else if (errno != EINTR) {
      return {done, Error::System("write", errno)};
    }
  }
  return {done, Error()};
}

IoResult IstreamSource::Read(std::span<uint8_t> p) {
  if (p.empty()) {
    return {0, Error()};
  }
  if (in_->bad()) {
    return {0, Error::New("quazel: istream read failed")};
  }
  if (in_->eof()) {
    return {0, EndOfStream};
  }
  // std::streamsize is signed; a span can be longer than it can count.
  const auto want =
      static_cast<std::streamsize>(std::min<size_t>(p.size(), static_cast<size_t>(PTRDIFF_MAX)));
  try {
    in_->read(reinterpret_cast<char*>(p.data()), want);
  } catch (const std::ios_base::failure&) {
    // An istream with exceptions() set throws when it meets its end; that
    // end is the source's clean end, the bytes before it count. Any other
    // failure goes on to the caller.
    if (!in_->eof() || in_->bad()) {
      throw;
    }
    return {static_cast<size_t>(in_->gcount()), EndOfStream};
  }
  const auto got = static_cast<size_t>(in_->gcount());
  if (in_->bad()) {
    return {got, Error::New("quazel: istream read failed")};
  }
  if (in_->eof()) {
    return {got, EndOfStream};
  }
  if (in_->fail()) {
    return {got, Error::New("quazel: istream read failed")};
  }
  return {got, Error()};
}

IoResult OstreamSink::Write(std::span<const uint8_t> p) {
  if (!*out_) {
    return {0, Error::New("quazel: ostream write failed")};
  }
  const auto len =
      static_cast<std::streamsize>(std::min<size_t>(p.size(), static_cast<size_t>(PTRDIFF_MAX)));
  out_->write(reinterpret_cast<const char*>(p.data()), len);
  if (!*out_) {
    return {0, Error::New("quazel: ostream write failed")};
  }
  return {static_cast<size_t>(len), Error()};
}

namespace {

// Both ReadAll forms: `Buffer` is a resizable run of byte-sized elements.
template <class Buffer>
Error readAllInto(ByteSource& source, Buffer& out) {
  constexpr size_t minRead = 512;
  out.clear();
  size_t len = 0;
  for (;;) {
    if (out.size() - len < minRead) {
      out.resize(std::max(out.size() * 2, len + minRead));
    }
    const std::span<uint8_t> room{reinterpret_cast<uint8_t*>(out.data()) + len, out.size() - len};
    IoResult res = source.Read(room);
    len += std::min(res.n, out.size() - len);
    if (res.err) {
      out.resize(len);
      return res.err == EndOfStream ? Error() : std::move(res.err);
    }
  }
}

}  // namespace

Error ReadAll(ByteSource& source, std::vector<uint8_t>& out) { return readAllInto(source, out); }

Error ReadAll(ByteSource& source, std::string& out) { return readAllInto(source, out); }

// ---------------------------------------------------------------------------
// Positional sources

IoResult MemoryPositionalSource::ReadAt(uint64_t offset, std::span<uint8_t> p) const {
  if (offset >= bytes_.size()) {
    return {0, p.empty() ? Error() : EndOfStream};
  }
  const size_t n = std::min<uint64_t>(p.size(), bytes_.size() - offset);
  if (n > 0) {
    std::memcpy(p.data(), bytes_.data() + offset, n);
  }
  return {n, n < p.size() ? EndOfStream : Error()};
}

IoResult FdPositionalSource::ReadAt(uint64_t offset, std::span<uint8_t> p) const {
  size_t done = 0;
  while (done < p.size()) {
    const uint64_t at = offset + done;
    if (at < offset || at > static_cast<uint64_t>(INT64_MAX)) {
      return {done, EndOfStream};  // no file reaches that far
    }
    const ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, static_cast<off_t>(at));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return {done, EndOfStream};
    } else if (errno != EINTR) {
      return {done, Error::System("pread", errno)};
    }
  }
  return {done, Error()};
}

PositionalSource::SizeResult FdPositionalSource::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return {0, Error::System("fstat", errno)};
  }
  if (S_ISREG(st.st_mode)) {
    return {static_cast<uint64_t>(st.st_size), Error()};
  }
#ifdef BLKGETSIZE64
  if (S_ISBLK(st.st_mode)) {
    // fstat gives a block device a size of 0; the device knows its own.
    uint64_t size = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) {
      return {0, Error::System("ioctl BLKGETSIZE64", errno)};
    }
    return {size, Error()};
  }
#endif
  // A pipe, socket or character device has no size, and pread fails on
  // it or (as /dev/zero) reads bytes without end.
  return {0, ErrNotPositional};
}

}  // namespace quazel
