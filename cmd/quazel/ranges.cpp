#include "ranges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  quazel::RangeDecodeResult r =
      quazel::DecodeByRangesToFd(file, *index, out.fd(), static_cast<uint64_t>(base), threads);
  if (r.err == quazel::ErrIndexMismatch) {
    // A seek table that misplaces a chunk (or the file changed): the
    // chunks as the walk finds them.
    index = buildIndex(fd.get(), false);
    if (!index) {
      return std::nullopt;
    }
    r = quazel::DecodeByRangesToFd(file, *index, out.fd(), static_cast<uint64_t>(base), threads);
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
