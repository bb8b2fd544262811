#include "range.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "codec.h"
#include "quazel/index.h"
#include "quazel/stream.h"
#include "source.h"

namespace cli {
namespace {

constexpr size_t kPieceLen = size_t{1} << 20;

quazel::Error startsPastTheEnd(uint64_t size) {
  return quazel::Error::New("range starts past the end of the data (" + std::to_string(size) +
                            " bytes)");
}

// The range through a chunk index of the file, read with pread.
quazel::Error rangeOfFile(int fd, quazel::ByteSink& out, const DataRange& range) {
  const quazel::FdPositionalSource file(fd);
  // The whole stream's framing is walked anyway, so a stream cut short
  // after announcing its end chunk is found, as -d finds it.
  quazel::IndexResult built = quazel::BuildIndex(file, {.checkEndMark = true});
  if (built.err) {
    return built.err;
  }
  const quazel::RandomAccessReader reader(file, std::move(built.index), 1);
  if (range.start > reader.size()) {
    return startsPastTheEnd(reader.size());
  }
  const uint64_t end = range.start + std::min(range.length, reader.size() - range.start);
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPieceLen, end - range.start)));
  for (uint64_t at = range.start; at < end;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
    const quazel::IoResult r = reader.ReadAt(at, std::span(piece).first(n));
    if (r.err) {
      return r.err;
    }
    if (quazel::Error err = out.Write(std::span(piece).first(n)).err) {
      return err;
    }
    at += n;
  }
  return {};
}

// The range of a stream that can only be read from its start.
quazel::Error rangeOfStream(quazel::ByteSource& in, quazel::ByteSink& out, const DataRange& range,
                            int threads) {
  std::vector<uint8_t> buf(kChunkDataLen);
  StreamSource buffered(in);
  if (buffered.endsAtOnce()) {
    return errNotAStream;  // as -d says of an empty input
  }
  quazel::Reader reader(&buffered,
                        quazel::ReaderOptions{.concurrency = threads, .checkEndMark = true});
  uint64_t at = 0;  // data position of buf's first byte
  const uint64_t end = range.start + std::min(range.length, UINT64_MAX - range.start);
  // At least one read, so that even an empty range is taken from a stream
  // whose start is valid, as from a file, whose index checks it.
  bool first = true;
  while (at < end || std::exchange(first, false)) {
    const quazel::IoResult r = reader.Read(buf);
    if (r.err == quazel::EndOfStream) {
      return at < range.start ? startsPastTheEnd(at) : quazel::Error();
    }
    if (r.err) {
      const quazel::Error err = r.err;
      reader.Reset(nullptr);  // a parallel Reader's workers stop using `buffered`
      return err;
    }
    const uint64_t from = std::max(at, range.start);
    const uint64_t to = std::min(at + r.n, end);
    if (from < to) {
      const auto part =
          std::span(buf).subspan(static_cast<size_t>(from - at), static_cast<size_t>(to - from));
      if (quazel::Error err = out.Write(part).err) {
        return err;
      }
    }
    at += r.n;
  }
  return {};
}

}  // namespace

quazel::Error decompressRange(Input& in, quazel::ByteSink& out, const DataRange& range,
                              int threads) {
  if (!in.isRegular() || in.isStdin()) {
    return rangeOfStream(in, out, range, threads);
  }
  if (in.status().st_size == 0) {
    return errNotAStream;
  }
  const int fd = ::open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return systemError(in.path(), errno);
  }
  quazel::Error err = rangeOfFile(fd, out, range);
  ::close(fd);
  return err;
}

}  // namespace cli
