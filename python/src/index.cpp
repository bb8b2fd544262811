// Index: random access into the decoded data of a stream through its chunk
// index (the library's BuildIndex, LoadIndex and RandomAccessReader),
// over a file descriptor, a bytes-like object or a Python callable that
// reads at an offset. Reads may come from any number of Python threads at
// once; each runs with the GIL released.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common.h"

namespace quazel_python {
namespace {

class Index {
 public:
  static std::unique_ptr<Index> fromFd(int fd, const py::object& saved, int threads,
                                       bool checkEndMark) {
    auto index = std::unique_ptr<Index>(new Index());
    index->source_ = std::make_unique<quazel::FdPositionalSource>(fd);
    index->open(saved, threads, checkEndMark);
    return index;
  }

  static std::unique_ptr<Index> fromBuffer(const py::object& data, const py::object& saved,
                                           int threads, bool checkEndMark) {
    auto index = std::unique_ptr<Index>(new Index());
    index->view_.emplace(data, false);
    index->owner_ = data;
    index->source_ = std::make_unique<quazel::MemoryPositionalSource>(index->view_->bytes());
    index->open(saved, threads, checkEndMark);
    return index;
  }

  static std::unique_ptr<Index> fromCallable(py::object readAt, py::handle size,
                                             const py::object& saved, int threads,
                                             bool checkEndMark) {
    auto index = std::unique_ptr<Index>(new Index());
    index->source_ = makeCallablePositionalSource(std::move(readAt), unsignedArgument(size, "size"),
                                                  index->failure_);
    index->open(saved, threads, checkEndMark);
    return index;
  }

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() {
    // Reads in progress on other threads hold the object alive through
    // pybind11; only the reader's pool is left to drop.
    reader_.reset();
  }

  [[nodiscard]] uint64_t size() const noexcept { return reader_->size(); }
  [[nodiscard]] uint64_t compressedSize() const noexcept {
    return reader_->index().compressedSize();
  }
  [[nodiscard]] size_t chunkCount() const noexcept { return reader_->index().chunks().size(); }

  // Fills `buffer` with the decoded data from `offset` on; returns how many
  // bytes, fewer only where the data ends.
  size_t readinto(py::handle offset, py::handle buffer) const {
    const uint64_t at = unsignedArgument(offset, "offset");
    const BufferView out(buffer, true);
    quazel::IoResult r;
    {
      py::gil_scoped_release gil;
      r = reader_->ReadAt(at, out.bytes());
    }
    if (r.err && r.err != quazel::EndOfStream) {
      raiseError(r.err);
    }
    return r.n;
  }

  // The decoded data [offset, offset + size), or less where the data ends.
  py::bytes pread(py::handle offset, py::handle size) const {
    const uint64_t at = unsignedArgument(offset, "offset");
    const uint64_t asked = unsignedArgument(size, "size");
    const uint64_t available = at >= reader_->size() ? 0 : reader_->size() - at;
    const auto len = static_cast<size_t>(std::min(asked, available));
    py::bytes out = newBytes(len);
    quazel::IoResult r;
    {
      MaybeReleasedGil gil(len > kReleaseGilAbove || dynamicSource());
      r = reader_->ReadAt(at, writableBytes(out));
    }
    if (r.err && r.err != quazel::EndOfStream) {
      raiseError(r.err);
    }
    return r.n == len ? out : shrinkBytes(std::move(out), r.n);
  }

  py::bytes save() const {
    std::vector<uint8_t> saved;
    {
      py::gil_scoped_release gil;
      saved = quazel::SaveIndex(reader_->index());
    }
    return {reinterpret_cast<const char*>(saved.data()), saved.size()};
  }

  // The stream cut at chunk boundaries into at most k ranges of about the
  // same decoded size: (compressed offset, compressed length, decoded
  // offset, decoded length) each.
  py::list split(py::handle k) const {
    const uint64_t parts = unsignedArgument(k, "k");
    if (parts == 0 || parts > UINT32_MAX) {
      raise(PyExc_ValueError, "quazel: k must be 1 to 2**32 - 1");
    }
    py::list out;
    for (const quazel::StreamRange& r :
         quazel::SplitIndex(reader_->index(), static_cast<size_t>(parts))) {
      out.append(py::make_tuple(r.compressedOffset, r.compressedLen, r.uncompressedOffset,
                                r.uncompressedLen));
    }
    return out;
  }

  // The decoded offset at which each data chunk begins, and the end.
  py::list boundaries() const {
    py::list out;
    for (const quazel::ChunkEntry& c : reader_->index().chunks()) {
      out.append(c.uncompressedOffset);
    }
    out.append(reader_->size());
    return out;
  }

 private:
  Index() = default;

  [[nodiscard]] bool dynamicSource() const noexcept { return !view_.has_value(); }

  void open(const py::object& saved, int threads, bool checkEndMark) {
    checkThreads(threads);
    quazel::IndexResult built;
    if (saved.is_none()) {
      py::gil_scoped_release gil;
      built = quazel::BuildIndex(*source_, quazel::IndexOptions{.checkEndMark = checkEndMark});
    } else {
      const BufferView bytes(saved, false);
      py::gil_scoped_release gil;
      built = quazel::LoadIndex(bytes.bytes(), *source_);
    }
    if (built.err) {
      raiseError(built.err);
    }
    reader_ =
        std::make_unique<quazel::RandomAccessReader>(*source_, std::move(built.index), threads);
  }

  [[noreturn]] void raiseError(const quazel::Error& err) const {
    if (err == failure_.error) {
      failure_.raise();
    }
    raiseDecodeError(err);  // a saved index refused is CorruptError; pread's OSError
  }

  IoFailure failure_;
  py::object owner_;  // the exporter of view_
  std::optional<BufferView> view_;
  std::unique_ptr<quazel::PositionalSource> source_;
  std::unique_ptr<quazel::RandomAccessReader> reader_;
};

}  // namespace

void addIndex(py::module_& m) {
  py::class_<Index>(m, "Index")
      .def_static("from_fd", &Index::fromFd, py::arg("fd"), py::arg("saved") = py::none(),
                  py::arg("threads") = 0, py::arg("check_end_mark") = false)
      .def_static("from_buffer", &Index::fromBuffer, py::arg("data"), py::arg("saved") = py::none(),
                  py::arg("threads") = 0, py::arg("check_end_mark") = false)
      .def_static("from_callable", &Index::fromCallable, py::arg("read_at"), py::arg("size"),
                  py::arg("saved") = py::none(), py::arg("threads") = 0,
                  py::arg("check_end_mark") = false)
      .def_property_readonly("size", &Index::size)
      .def_property_readonly("compressed_size", &Index::compressedSize)
      .def_property_readonly("chunk_count", &Index::chunkCount)
      .def("readinto", &Index::readinto, py::arg("offset"), py::arg("buffer"))
      .def("pread", &Index::pread, py::arg("offset"), py::arg("size"))
      .def("save", &Index::save)
      .def("split", &Index::split, py::arg("k"))
      .def("boundaries", &Index::boundaries);
}

}  // namespace quazel_python
