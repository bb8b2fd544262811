#include "ranges.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codec.h"
#include "source.h"

namespace cli {
namespace {

// Whether positional writes to `fd` put the data where they say.
bool writesInPlaceByOffset(int fd, bool& regular) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  regular = S_ISREG(st.st_mode);
  if (regular) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0;
  }
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<quazel::ChunkIndex> buildIndex(int fd, bool useSeekTable = true) {
  const quazel::FdPositionalSource file(fd);
  const quazel::PositionalSource::SizeResult size = file.Size();
  if (size.err || size.size == 0) {
    return std::nullopt;  // an empty file is no stream: the stream decoder says so
  }
  quazel::IndexResult built =
      quazel::BuildIndex(file, {.checkEndMark = true, .useSeekTable = useSeekTable});
  if (built.err) {
    return std::nullopt;
  }
  return std::move(built.index);
}

// Decodes the stream into `fd` from `base` on. A regular file is given its
// blocks first (so that a full disk is an error here, not a fault in the
// mapping) and mapped, and the threads decode into the mapping: writes to
// one file would take its lock in turn. Anything else, or a file system
// that cannot reserve blocks, is written to by pwrite.
quazel::RangeDecodeResult decodeInto(const quazel::FdPositionalSource& file,
                                     const quazel::ChunkIndex& index, int fd, uint64_t base,
                                     bool regular, int threads) {
  const uint64_t size = index.uncompressedSize();
  if (regular && size > 0 && base + size <= static_cast<uint64_t>(INT64_MAX)) {
    if (::fallocate(fd, 0, static_cast<off_t>(base), static_cast<off_t>(size)) == 0) {
      const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      const uint64_t from = base / page * page;
      const auto len = static_cast<size_t>(base + size - from);
      void* const map =
          ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(from));
      if (map != MAP_FAILED) {
        const std::span<uint8_t> dst(static_cast<uint8_t*>(map) + (base - from),
                                     static_cast<size_t>(size));
        quazel::RangeDecodeResult r = quazel::DecodeByRanges(file, index, dst, threads);
        ::munmap(map, len);
        return r;
      }
    } else if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return {.err = quazel::Error::System("fallocate", errno), .writeFailed = true};
    }
  }
  return quazel::DecodeByRangesToFd(file, index, fd, base, threads);
}

}  // namespace

std::optional<quazel::ChunkIndex> indexOfFile(const Input& in) {
  if (!in.isRegular() || in.isStdin()) {
    return std::nullopt;
  }
  const FileDescriptor fd(::open(in.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  return buildIndex(fd.get());
}

std::optional<quazel::Error> decompressByRanges(Input& in, Output& out, int threads) {
  bool regular = false;
  if (!in.isRegular() || in.isStdin() || !writesInPlaceByOffset(out.fd(), regular)) {
    return std::nullopt;
  }
  const FileDescriptor fd(::open(in.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  std::optional<quazel::ChunkIndex> index = buildIndex(fd.get());
  if (!index) {
    return std::nullopt;
  }
  const off_t base = regular ? ::lseek(out.fd(), 0, SEEK_CUR) : 0;
  if (base < 0) {
    return std::nullopt;
  }
  const quazel::FdPositionalSource file(fd.get());
  const auto at = static_cast<uint64_t>(base);
  quazel::RangeDecodeResult r = decodeInto(file, *index, out.fd(), at, regular, threads);
  if (r.err == quazel::ErrIndexMismatch) {
    // A seek table that misplaces a chunk (or the file changed): the
    // chunks as the walk finds them.
    index = buildIndex(fd.get(), false);
    if (!index) {
      return std::nullopt;
    }
    r = decodeInto(file, *index, out.fd(), at, regular, threads);
  }
  if (!r.err) {
    const uint64_t end = static_cast<uint64_t>(base) + index->uncompressedSize();
    if (regular && ::lseek(out.fd(), static_cast<off_t>(end), SEEK_SET) < 0) {
      return systemError("lseek", errno);
    }
    out.noteWritten(index->uncompressedSize());
    in.noteRead(index->compressedSize());
    return quazel::Error();
  }
  if (r.err != quazel::ErrCorrupt && r.err != quazel::ErrIndexMismatch &&
      r.err != quazel::ErrUnsupportedCopy4Tag) {
    return r.err;  // a failing read or write, with the system's description
  }
  // A damaged chunk: decoding the stream up to it describes it as the
  // streaming decoder always does (which chunk, what is wrong with it).
  CountingDiscard discard;
  StreamSource source(in);
  bool announced = false;
  quazel::Error described = decompressStream(source, discard, 1, announced);
  return described ? described : r.err;
}

}  // namespace cli
