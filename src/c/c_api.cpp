// The C interface: thin wrappers that turn errors into status codes and
// never let an exception cross into C.
#include "quazel/quazel_c.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "index/index_walk.h"
#include "quazel/index.h"
#include "quazel/quazel.h"

namespace quazel {
namespace {

// The status codes are the library's error codes.
constexpr bool same(int status, ErrorCode code) { return status == static_cast<int>(code); }
// Pins each C macro to the enumerator it is paired with. codeOf and quazel_error_message cast
// between the two without a table, so a number changed on one side alone has to stop the build
// here.
static_assert(same(QUAZEL_EOF, ErrorCode::endOfStream) &&
              same(QUAZEL_ERR_CORRUPT, ErrorCode::corrupt) &&
              same(QUAZEL_ERR_TOO_LARGE, ErrorCode::tooLarge) &&
              same(QUAZEL_ERR_UNSUPPORTED, ErrorCode::unsupported) &&
              same(QUAZEL_ERR_UNSUPPORTED_COPY4, ErrorCode::unsupportedCopy4Tag) &&
              same(QUAZEL_ERR_CLOSED, ErrorCode::closed) &&
              same(QUAZEL_ERR_BUFFER_TOO_SMALL, ErrorCode::bufferTooSmall) &&
              same(QUAZEL_ERR_READ, ErrorCode::readCallback) &&
              same(QUAZEL_ERR_WRITE, ErrorCode::writeCallback) &&
              same(QUAZEL_ERR_NO_MEMORY, ErrorCode::noMemory) &&
              same(QUAZEL_ERR_INVALID_ARGUMENT, ErrorCode::invalidArgument) &&
              same(QUAZEL_ERR_UNKNOWN, ErrorCode::unknown) &&
              same(QUAZEL_ERR_TRUNCATED, ErrorCode::truncated) &&
              same(QUAZEL_ERR_END_MISMATCH, ErrorCode::endMismatch) &&
              same(QUAZEL_ERR_INVALID_LEVEL, ErrorCode::invalidLevel) &&
              same(QUAZEL_ERR_NO_SOURCE, ErrorCode::noSource) &&
              same(QUAZEL_ERR_NO_SINK, ErrorCode::noSink) &&
              same(QUAZEL_ERR_SOURCE_THREW, ErrorCode::sourceThrew) &&
              same(QUAZEL_ERR_SINK_THREW, ErrorCode::sinkThrew) &&
              same(QUAZEL_ERR_UNEXPECTED_EOF, ErrorCode::unexpectedEndOfStream) &&
              same(QUAZEL_ERR_SYSTEM, ErrorCode::system) &&
              same(QUAZEL_ERR_INDEX_CORRUPT, ErrorCode::indexCorrupt) &&
              same(QUAZEL_ERR_INDEX_MISMATCH, ErrorCode::indexMismatch));
// Levels cross the C boundary as plain ints and reach the C++ options unchanged, so both sides
// must agree on the range and the default.
static_assert(QUAZEL_MIN_LEVEL == MinEncodeLevel && QUAZEL_MAX_LEVEL == MaxEncodeLevel &&
              QUAZEL_DEFAULT_LEVEL == DefaultEncodeLevel);

// The cast needs no mapping because the assertions above hold the enumerators and the C macros to
// the same numbers.
int codeOf(const Error& err) noexcept { return static_cast<int>(err.code()); }

// Searches the list of codes instead of testing a range, so gaps between the numbers do no harm.
// quazel_error_message relies on it before it casts an int that came from the caller.
bool isErrorCode(int code) noexcept {
  for (ErrorCode c : AllErrorCodes) {
    if (static_cast<int>(c) == code) {
      return true;
    }
  }
  return false;
}

// Runs `f`, which returns a status code, turning exceptions into codes.
template <typename F>
int guarded(F f) noexcept {
  // An Exception keeps the code it carries, a failed allocation gets its own code, and whatever
  // else is thrown ends in the last handler. Output parameters that `f` stored before the throw
  // keep their values, which is why several callers zero theirs first.
  try {
    return f();
  } catch (const Exception& e) {
    return codeOf(e.error());
  } catch (const std::bad_alloc&) {
    return QUAZEL_ERR_NO_MEMORY;
  } catch (...) {
    return QUAZEL_ERR_UNKNOWN;
  }
}

// A null pointer is acceptable only for an empty buffer.
bool validBuffer(const void* p, size_t len) { return p != nullptr || len == 0; }

// Turns the C write callback into a ByteSink. The callback has no way to report a partial write: 0
// means all of `p` was taken, and any other value fails the whole write. `ctx` is handed back to
// it untouched and is not owned here.
class CallbackSink final : public ByteSink {
 public:
  CallbackSink(quazel_write_fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  IoResult Write(std::span<const uint8_t> p) override {
    // The callback's own non-zero value goes no further; what the caller of the library sees is
    // the code of ErrWriteCallback.
    if (fn_(ctx_, p.data(), p.size()) != 0) {
      return {0, ErrWriteCallback};
    }
    return {p.size(), Error()};
  }

 private:
  quazel_write_fn fn_;
  void* ctx_;
};

// Turns the C read callback into a ByteSource. Its one signed result carries three meanings: a
// positive count of bytes, 0 for the end of the stream, and a negative value for failure.
class CallbackSource final : public ByteSource {
 public:
  CallbackSource(quazel_read_fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  IoResult Read(std::span<uint8_t> p) override {
    // An empty request must not reach the callback: it could only answer 0, which below means the
    // end of the stream.
    if (p.empty()) {
      return {0, Error()};
    }
    const int64_t n = fn_(ctx_, p.data(), p.size());
    if (n == 0) {
      return {0, EndOfStream};
    }
    // The sign is tested first, so the cast sees no negative value. A count above the request is
    // refused because it would claim bytes outside `p`: 101 in answer to a request for 100 is an
    // error, not 100 bytes.
    if (n < 0 || static_cast<uint64_t>(n) > p.size()) {
      return {0, ErrReadCallback};
    }
    return {static_cast<size_t>(n), Error()};
  }

 private:
  quazel_read_fn fn_;
  void* ctx_;
};

}  // namespace
}  // namespace quazel

// The sink and source come first: the Writer and Reader point at them.
struct quazel_writer {
  // Sets the concurrency alone and leaves the other WriterOptions at their defaults. The temporary
  // initializes `writer` in place, so no Writer is moved after it has been given the address of
  // `sink`.
  quazel_writer(quazel_write_fn fn, void* ctx, int concurrency)
      : sink(fn, ctx),
        writer(quazel::Writer(&sink, quazel::WriterOptions{.concurrency = concurrency})) {}
  quazel_writer(quazel_write_fn fn, void* ctx, const quazel::WriterOptions& o)
      : sink(fn, ctx), writer(&sink, o) {}
  // Members are destroyed in reverse order, so the sink outlives the writer that points at it.
  // That pointer also ties the object to its address: a copied or moved quazel_writer would have a
  // writer that still uses the old sink, so it is created with new and handled by pointer.
  quazel::CallbackSink sink;
  quazel::Writer writer;
};

// Needs no sink or callback, unlike quazel_writer: each call brings its own input and output
// buffers.
struct quazel_encoder {
  explicit quazel_encoder(const quazel::WriterOptions& o) : enc(o) {}
  quazel::StreamEncoder enc;
};

struct quazel_decoder {
  explicit quazel_decoder(const quazel::ReaderOptions& o) : dec(o) {}
  quazel::StreamDecoder dec;
};

struct quazel_reader {
  quazel_reader(quazel_read_fn fn, void* ctx, int concurrency)
      : source(fn, ctx),
        reader(quazel::Reader(&source, quazel::ReaderOptions{.concurrency = concurrency})) {}
  quazel_reader(quazel_read_fn fn, void* ctx, const quazel::ReaderOptions& options)
      : source(fn, ctx), reader(&source, options) {}
  // Declared before `reader` for the same reason as the sink in quazel_writer: it must be built
  // first and destroyed last.
  quazel::CallbackSource source;
  quazel::Reader reader;
};

namespace {

// Puts a step's counts where the caller asked for them.
int reportStep(const quazel::StreamStep& step, size_t* consumed, size_t* produced) {
  // `consumed` may be null because flushing and finishing take no input. `produced` is not tested,
  // so callers must have checked it.
  if (consumed != nullptr) {
    *consumed = step.consumed;
  }
  *produced = step.produced;
  // The counts are stored before this and whatever the error is, so the caller can account for the
  // bytes a failing step moved.
  return quazel::codeOf(step.err);
}

}  // namespace

namespace {

// The shared body of flush and finish, which differ only in the StreamEncoder method that `step`
// calls.
template <typename Step>
int encoderEnd(quazel_encoder* e, uint8_t* out, size_t out_cap, size_t* produced, size_t* pending,
               const Step& step) {
  return quazel::guarded([&]() -> int {
    // When an argument is refused, neither `produced` nor `pending` is written, so the caller must
    // look at the status before using them.
    if (e == nullptr || produced == nullptr || pending == nullptr ||
        !quazel::validBuffer(out, out_cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // The step runs before Pending() is asked, so `pending` tells what is left after this call's
    // output has been taken out. It is stored on an error from the step too.
    const int code = reportStep(step(e->enc, std::span<uint8_t>(out, out_cap)), nullptr, produced);
    *pending = e->enc.Pending();
    return code;
  });
}

}  // namespace

extern "C" {

const char* quazel_error_message(int code) {
  if (code == QUAZEL_OK) {
    return "<nil>";
  }
  // Checked before the cast below, so an arbitrary int is not turned into an ErrorCode that the
  // library does not list.
  if (!quazel::isErrorCode(code)) {
    return "quazel: unknown error code";
  }
  // The library's messages are static and end in a terminating zero.
  return quazel::Error::FromCode(static_cast<quazel::ErrorCode>(code)).message().data();
}

const char* quazel_version(void) { return QUAZEL_VERSION_STRING; }

int64_t quazel_max_encoded_len(size_t src_len) {
  // The library counts in int64_t, and a larger size_t would turn negative in the cast below.
  // quazel_encode_level treats any negative result as too large.
  if (src_len > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  return quazel::MaxEncodedLen(static_cast<int64_t>(src_len));
}

int quazel_encode(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                  size_t* encoded_len) {
  return quazel_encode_level(dst, dst_cap, src, src_len, QUAZEL_DEFAULT_LEVEL, encoded_len);
}

int quazel_encode_level(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len, int level,
                        size_t* encoded_len) {
  return quazel::guarded([&]() -> int {
    // `encoded_len` is required even from a caller who wants just the status, since it also
    // carries the needed capacity when dst is too small.
    if (encoded_len == nullptr || !quazel::validBuffer(dst, dst_cap) ||
        !quazel::validBuffer(src, src_len) || !quazel::IsValidEncodeLevel(level)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // Checked before any span is formed over src.
    const int64_t bound = quazel_max_encoded_len(src_len);
    if (bound < 0) {
      return QUAZEL_ERR_TOO_LARGE;
    }
    // The capacity is held against the worst case, not against what this input would really take.
    // With a bound of 120, a dst of 100 is refused even if the block would come to 40 bytes;
    // `encoded_len` is then 120, the size to allocate for a second call.
    if (dst_cap < static_cast<uint64_t>(bound)) {
      *encoded_len = static_cast<size_t>(bound);
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    const quazel::Bytes block =
        quazel::Encode({dst, dst_cap}, {src, src_len}, quazel::EncodeOptions{.level = level});
    *encoded_len = block.size();
    return QUAZEL_OK;
  });
}

int quazel_decoded_len(const uint8_t* src, size_t src_len, size_t* decoded_len) {
  return quazel::guarded([&]() -> int {
    if (decoded_len == nullptr || !quazel::validBuffer(src, src_len)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // An error leaves 0 in `decoded_len`, so no length from a refused block gets out.
    const quazel::DecodedLenResult res = quazel::DecodedLen({src, src_len});
    *decoded_len = res.err ? 0 : static_cast<size_t>(res.len);
    return quazel::codeOf(res.err);
  });
}

int quazel_decode(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                  size_t* decoded_len) {
  return quazel::guarded([&]() -> int {
    if (decoded_len == nullptr || !quazel::validBuffer(dst, dst_cap) ||
        !quazel::validBuffer(src, src_len)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    *decoded_len = 0;
    const quazel::DecodedLenResult len = quazel::DecodedLen({src, src_len});
    if (len.err) {
      return quazel::codeOf(len.err);
    }
    // A null dst with capacity 0 passes the checks above, so this also serves to ask for the size:
    // a block that declares 100 bytes, and is long enough to produce them, gives
    // QUAZEL_ERR_BUFFER_TOO_SMALL with `decoded_len` at 100.
    if (static_cast<uint64_t>(len.len) > dst_cap) {
      // "Too small" would have the caller allocate the claimed length; a
      // block that cannot produce it gets Decode's verdict instead.
      if (len.len > quazel::MaxDecodedLen(static_cast<int64_t>(src_len))) {
        // Run for its error alone, hence the empty destination. If Decode finds nothing wrong, its
        // result is dropped and the declared length is reported after all.
        const quazel::DecodeResult res = quazel::Decode({}, {src, src_len});
        if (res.err) {
          return quazel::codeOf(res.err);
        }
      }
      *decoded_len = static_cast<size_t>(len.len);
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    // dst is long enough, so Decode writes into it and allocates nothing.
    const quazel::DecodeResult res = quazel::Decode({dst, dst_cap}, {src, src_len});
    // `decoded_len` is still 0 here, so a block that fails while being decoded reports no length,
    // though dst may have been written to.
    if (res.err) {
      return quazel::codeOf(res.err);
    }
    *decoded_len = res.data.size();
    return QUAZEL_OK;
  });
}

quazel_writer* quazel_writer_new(quazel_write_fn write, void* ctx, int concurrency) {
  if (write == nullptr) {
    return nullptr;
  }
  // guarded returns a status and does not fit a function that returns a pointer, so exceptions are
  // caught here. A null result does not tell a bad argument from a failed allocation.
  try {
    return new quazel_writer(write, ctx, concurrency);
  } catch (...) {
    return nullptr;
  }
}

int quazel_writer_write(quazel_writer* w, const uint8_t* data, size_t len) {
  return quazel::guarded([&]() -> int {
    if (w == nullptr || !quazel::validBuffer(data, len)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // The count of bytes taken is not passed on; the C caller gets the status alone.
    return quazel::codeOf(w->writer.Write({data, len}).err);
  });
}

int quazel_writer_flush(quazel_writer* w) {
  return quazel::guarded([&]() -> int {
    return w == nullptr ? QUAZEL_ERR_INVALID_ARGUMENT : quazel::codeOf(w->writer.Flush());
  });
}

int quazel_writer_close(quazel_writer* w) {
  return quazel::guarded([&]() -> int {
    return w == nullptr ? QUAZEL_ERR_INVALID_ARGUMENT : quazel::codeOf(w->writer.Close());
  });
}

// Has no way to report an error, so a caller who needs the outcome of closing the stream calls
// quazel_writer_close first. A null `w` is fine, as delete ignores it.
void quazel_writer_free(quazel_writer* w) { delete w; }

quazel_reader* quazel_reader_new(quazel_read_fn read, void* ctx, int concurrency) {
  if (read == nullptr) {
    return nullptr;
  }
  try {
    return new quazel_reader(read, ctx, concurrency);
  } catch (...) {
    return nullptr;
  }
}

int quazel_reader_read(quazel_reader* r, uint8_t* buf, size_t cap, size_t* n) {
  return quazel::guarded([&]() -> int {
    // `n` is checked alone and zeroed before the other arguments, so it is defined on every return
    // except the one for a null `n`, including after an exception.
    if (n == nullptr) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    *n = 0;
    if (r == nullptr || !quazel::validBuffer(buf, cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    const quazel::IoResult res = r->reader.Read({buf, cap});
    *n = res.err ? 0 : res.n;
    return quazel::codeOf(res.err);
  });
}

void quazel_reader_free(quazel_reader* r) { delete r; }

quazel_encoder* quazel_encoder_new(int level, int end_mark) {
  try {
    return new quazel_encoder({.level = level, .endMark = end_mark != 0});
  } catch (...) {
    return nullptr;
  }
}

int quazel_encoder_encode(quazel_encoder* e, const uint8_t* in, size_t in_len, size_t* consumed,
                          uint8_t* out, size_t out_cap, size_t* produced) {
  return quazel::guarded([&]() -> int {
    if (e == nullptr || consumed == nullptr || produced == nullptr ||
        !quazel::validBuffer(in, in_len) || !quazel::validBuffer(out, out_cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // Input and output move independently, so the caller must go by both counts: `consumed` for
    // where to resume in `in`, `produced` for how much of `out` is filled.
    return reportStep(e->enc.Encode({in, in_len}, {out, out_cap}), consumed, produced);
  });
}

int quazel_encoder_flush(quazel_encoder* e, uint8_t* out, size_t out_cap, size_t* produced,
                         size_t* pending) {
  return encoderEnd(e, out, out_cap, produced, pending,
                    [](quazel::StreamEncoder& enc, std::span<uint8_t> o) { return enc.Flush(o); });
}

int quazel_encoder_finish(quazel_encoder* e, uint8_t* out, size_t out_cap, size_t* produced,
                          size_t* pending) {
  return encoderEnd(e, out, out_cap, produced, pending,
                    [](quazel::StreamEncoder& enc, std::span<uint8_t> o) { return enc.Finish(o); });
}

void quazel_encoder_reset(quazel_encoder* e) {
  if (e != nullptr) {
    e->enc.Reset();
  }
}

void quazel_encoder_free(quazel_encoder* e) { delete e; }

quazel_decoder* quazel_decoder_new(int check_end_mark) {
  try {
    return new quazel_decoder({.checkEndMark = check_end_mark != 0});
  } catch (...) {
    return nullptr;
  }
}

int quazel_decoder_decode(quazel_decoder* d, const uint8_t* in, size_t in_len, size_t* consumed,
                          uint8_t* out, size_t out_cap, size_t* produced, size_t* pending) {
  return quazel::guarded([&]() -> int {
    if (d == nullptr || consumed == nullptr || produced == nullptr || pending == nullptr ||
        !quazel::validBuffer(in, in_len) || !quazel::validBuffer(out, out_cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // As in encoderEnd, Pending() is read after the step so that it describes the state the caller
    // is left with.
    const int code = reportStep(d->dec.Decode({in, in_len}, {out, out_cap}), consumed, produced);
    *pending = d->dec.Pending();
    return code;
  });
}

// A null decoder gives 0, the same answer as one that stands inside a chunk.
int quazel_decoder_at_chunk_boundary(const quazel_decoder* d) {
  return d != nullptr && d->dec.AtChunkBoundary() ? 1 : 0;
}

int quazel_decoder_finish(quazel_decoder* d) {
  return d == nullptr ? QUAZEL_ERR_INVALID_ARGUMENT : quazel::codeOf(d->dec.Finish());
}

void quazel_decoder_reset(quazel_decoder* d) {
  if (d != nullptr) {
    d->dec.Reset();
  }
}

void quazel_decoder_free(quazel_decoder* d) { delete d; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Options of the writer and reader, and the stream format in one call

namespace quazel {
namespace {

// The C++ options of C ones (NULL: the defaults). The writer is always
// buffered, as quazel_writer_new's is.
WriterOptions writerOptionsOf(const quazel_writer_options* o) {
  // The level is copied as it is; the callers check it with IsValidEncodeLevel before they build a
  // Writer from the result.
  const quazel_writer_options c = o != nullptr ? *o : quazel_writer_options_default();
  return {
      .buffered = true, .concurrency = c.concurrency, .level = c.level, .endMark = c.end_mark != 0};
}

ReaderOptions readerOptionsOf(const quazel_reader_options* o) {
  const quazel_reader_options c = o != nullptr ? *o : quazel_reader_options_default();
  return {.concurrency = c.concurrency, .checkEndMark = c.check_end_mark != 0};
}

// A sink into a fixed buffer; writing past its end fails.
class BufferSink final : public ByteSink {
 public:
  explicit BufferSink(std::span<uint8_t> dst) : dst_(dst) {}
  IoResult Write(std::span<const uint8_t> p) override {
    // `len_` never exceeds the size of dst_, so the subtraction cannot wrap, whereas adding
    // p.size() to len_ could. With 8 of 10 bytes used, a write of 3 fails against the 2 that are
    // left; nothing of it is copied and len() stays 8.
    if (p.size() > dst_.size() - len_) {
      return {0, ErrBufferTooSmall};
    }
    std::copy(p.begin(), p.end(), dst_.begin() + static_cast<std::ptrdiff_t>(len_));
    len_ += p.size();
    return {p.size(), Error()};
  }
  [[nodiscard]] size_t len() const { return len_; }

 private:
  std::span<uint8_t> dst_;
  size_t len_ = 0;
};

}  // namespace
}  // namespace quazel

extern "C" {

// Also what a null options pointer stands for: writerOptionsOf calls this, so a changed default
// reaches callers who pass NULL as well as those who start from this struct.
quazel_writer_options quazel_writer_options_default(void) {
  return {.concurrency = 1, .level = QUAZEL_DEFAULT_LEVEL, .end_mark = 0};
}

quazel_reader_options quazel_reader_options_default(void) {
  return {.concurrency = 1, .check_end_mark = 1};
}

quazel_writer* quazel_writer_new_opts(quazel_write_fn write, void* ctx,
                                      const quazel_writer_options* options) {
  const quazel::WriterOptions o = quazel::writerOptionsOf(options);
  // The options are converted first because a null `options` is allowed and its level comes from
  // the defaults. A bad level gives null here, before anything is allocated.
  if (write == nullptr || !quazel::IsValidEncodeLevel(o.level)) {
    return nullptr;
  }
  try {
    return new quazel_writer(write, ctx, o);
  } catch (...) {
    return nullptr;
  }
}

quazel_reader* quazel_reader_new_opts(quazel_read_fn read, void* ctx,
                                      const quazel_reader_options* options) {
  if (read == nullptr) {
    return nullptr;
  }
  try {
    return new quazel_reader(read, ctx, quazel::readerOptionsOf(options));
  } catch (...) {
    return nullptr;
  }
}

uint64_t quazel_max_stream_len(uint64_t src_len, int end_mark) {
  return quazel::MaxStreamLen(src_len, end_mark != 0);
}

int quazel_compress_stream(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                           const quazel_writer_options* options, size_t* stream_len) {
  return quazel::guarded([&]() -> int {
    const quazel::WriterOptions o = quazel::writerOptionsOf(options);
    if (stream_len == nullptr || !quazel::validBuffer(dst, dst_cap) ||
        !quazel::validBuffer(src, src_len) || !quazel::IsValidEncodeLevel(o.level)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // The bound depends on the end mark, so it is taken from the converted options, not from the C
    // struct, which may be null.
    const uint64_t bound = quazel::MaxStreamLen(src_len, o.endMark);
    // Like quazel_encode_level, this refuses a buffer below the worst case even if the real stream
    // would fit. The reported size is capped at SIZE_MAX because the 64-bit bound may not fit a
    // narrower size_t.
    if (dst_cap < bound) {
      *stream_len = bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    *stream_len = 0;
    // Declared before the writer, which holds a pointer to it, and so destroyed after it.
    quazel::BufferSink sink({dst, dst_cap});
    quazel::Writer writer(&sink, o);
    // One Write of everything and Close: as few chunks as can be, the
    // case MaxStreamLen bounds.
    if (quazel::Error err = writer.Write(std::span<const uint8_t>(src, src_len)).err) {
      return quazel::codeOf(err);
    }
    // The writer is buffered, so the sink may not have everything until Close returns; the length
    // must not be read before that. On an error from Write or Close, `stream_len` stays 0.
    if (quazel::Error err = writer.Close()) {
      return quazel::codeOf(err);
    }
    *stream_len = sink.len();
    return QUAZEL_OK;
  });
}

int quazel_decompress_stream(uint8_t* dst, size_t dst_cap, const uint8_t* src, size_t src_len,
                             const quazel_reader_options* options, size_t* data_len) {
  return quazel::guarded([&]() -> int {
    if (data_len == nullptr) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    *data_len = 0;
    if (!quazel::validBuffer(dst, dst_cap) || !quazel::validBuffer(src, src_len)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    quazel::SpanSource source(std::span<const uint8_t>(src, src_len));
    quazel::Reader reader(&source, quazel::readerOptionsOf(options));
    size_t len = 0;
    // Fills dst with as many reads as it takes. With a capacity of 0 the loop is skipped and the
    // whole stream goes through the counting loop below.
    while (len < dst_cap) {
      const quazel::IoResult r = reader.Read({dst + len, dst_cap - len});
      // The count is added before the error is looked at, so bytes that arrive together with the
      // end or a failure are included. `data_len` therefore tells how much of dst is filled even
      // when an error is returned.
      len += r.n;
      *data_len = len;
      if (r.err == quazel::EndOfStream) {
        return QUAZEL_OK;
      }
      if (r.err) {
        return quazel::codeOf(r.err);
      }
    }
    // dst is full: the rest is read (and verified) only to learn how much
    // room the data needs.
    std::vector<uint8_t> scratch(quazel::MaxChunkDataLen);
    // Counted in 64 bits because the stream may hold more than a size_t can express, even though
    // dst cannot.
    uint64_t total = len;
    // Needed even when the data fits exactly, because a full dst does not show that the stream has
    // ended. Each read overwrites the last one in `scratch`; an error here leaves `data_len` at
    // the bytes in dst.
    for (;;) {
      const quazel::IoResult r = reader.Read(scratch);
      total += r.n;
      if (r.err == quazel::EndOfStream) {
        break;
      }
      if (r.err) {
        return quazel::codeOf(r.err);
      }
    }
    // No byte came after dst was full, so the fit was exact. Otherwise, with a capacity of 100 and
    // 250 bytes of data, dst holds the first 100 and `data_len` becomes 250.
    if (total == len) {
      return QUAZEL_OK;
    }
    *data_len = total > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(total);
    return QUAZEL_ERR_BUFFER_TOO_SMALL;
  });
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Random access through a chunk index

// The source comes first: the reader points at it.
struct quazel_index {
  // The reader is built from `*source`, the member, because `src` is null once it has been moved
  // from. This relies on `source` being declared before `reader`. `memory` is a view that owns
  // nothing, so the caller's bytes must outlive the index.
  quazel_index(std::unique_ptr<quazel::PositionalSource> src, quazel::ChunkIndex index,
               std::span<const uint8_t> mem)
      : source(std::move(src)), reader(*source, std::move(index)), memory(mem) {}
  std::unique_ptr<quazel::PositionalSource> source;
  quazel::RandomAccessReader reader;
  std::span<const uint8_t> memory;  // the stream, when it is in memory
};

namespace quazel {
namespace {

int openIndex(std::unique_ptr<PositionalSource> source, const uint8_t* saved, size_t savedLen,
              quazel_index** out, std::span<const uint8_t> memory = {}) {
  // A null `saved` asks for the index to be built, so a length alongside it is a contradiction and
  // is refused.
  if (out == nullptr || (saved == nullptr && savedLen != 0)) {
    return QUAZEL_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  // The null pointer decides, not the length: a non-null `saved` of length 0 still goes to
  // LoadIndex. `*out` is already null here, so a failure or an exception from now on leaves no
  // dangling handle with the caller.
  IndexResult r = saved == nullptr ? BuildIndex(*source) : LoadIndex({saved, savedLen}, *source);
  if (r.err) {
    return codeOf(r.err);
  }
  *out = new quazel_index(std::move(source), std::move(r.index), memory);
  return QUAZEL_OK;
}

}  // namespace
}  // namespace quazel

extern "C" {

int quazel_index_open_fd(int fd, const uint8_t* saved, size_t saved_len, quazel_index** out) {
  // A pipe or character device has no size to index: ErrNotPositional,
  // whose code is QUAZEL_ERR_INVALID_ARGUMENT.
  return quazel::guarded([&]() -> int {
    // No memory span is passed, and its absence makes quazel_index_decode_all read through the
    // source instead.
    return quazel::openIndex(std::make_unique<quazel::FdPositionalSource>(fd), saved, saved_len,
                             out);
  });
}

int quazel_index_open_memory(const uint8_t* data, size_t len, const uint8_t* saved,
                             size_t saved_len, quazel_index** out) {
  return quazel::guarded([&]() -> int {
    if (!quazel::validBuffer(data, len)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // The same view goes in twice: inside the source for random access, and as the span from which
    // quazel_index_decode_all decodes directly. The data itself is not copied here and must stay
    // valid until quazel_index_free.
    const std::span<const uint8_t> bytes(data, len);
    return quazel::openIndex(std::make_unique<quazel::MemoryPositionalSource>(bytes), saved,
                             saved_len, out, bytes);
  });
}

// A null index gives 0, which cannot be told from an index of an empty stream.
uint64_t quazel_index_uncompressed_size(const quazel_index* ix) {
  return ix == nullptr ? 0 : ix->reader.size();
}

size_t quazel_index_chunk_count(const quazel_index* ix) {
  // Counted without laying out an index built from seek tables, which
  // would allocate.
  return ix == nullptr ? 0 : quazel::ChunkIndexAccess::count(ix->reader.index());
}

int quazel_index_read_at(const quazel_index* ix, uint64_t offset, uint8_t* buf, size_t cap,
                         size_t* n) {
  return quazel::guarded([&]() -> int {
    if (n == nullptr) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    *n = 0;
    if (ix == nullptr || !quazel::validBuffer(buf, cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // Unlike quazel_reader_read, the count is stored whatever the error, so bytes delivered ahead
    // of it are not lost to the caller.
    const quazel::IoResult r = ix->reader.ReadAt(offset, {buf, cap});
    *n = r.n;
    return quazel::codeOf(r.err);
  });
}

int quazel_index_save(const quazel_index* ix, uint8_t* buf, size_t cap, size_t* len) {
  return quazel::guarded([&]() -> int {
    if (ix == nullptr || len == nullptr || !quazel::validBuffer(buf, cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    // The index is serialized in full on each call, also when the caller just wants the size.
    const std::vector<uint8_t> saved = quazel::SaveIndex(ix->reader.index());
    *len = saved.size();
    // `len` is set before this test so that a first call with a null buffer and capacity 0 can
    // learn the size. If that gives 300, a second call with 300 bytes copies the index; nothing is
    // copied in part.
    if (saved.size() > cap) {
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    std::copy(saved.begin(), saved.end(), buf);
    return QUAZEL_OK;
  });
}

int quazel_index_split(const quazel_index* ix, size_t k, quazel_range* ranges, size_t cap,
                       size_t* count) {
  return quazel::guarded([&]() -> int {
    // Null `ranges` is accepted with capacity 0, to ask for the count alone. A `k` of 0 would ask
    // for no parts at all and is refused.
    if (ix == nullptr || count == nullptr || k == 0 || (ranges == nullptr && cap != 0)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    const std::vector<quazel::StreamRange> split = quazel::SplitIndex(ix->reader.index(), k);
    *count = split.size();
    // The number of ranges comes from SplitIndex, not from `k`, so the real count is what is
    // compared and reported.
    if (split.size() > cap) {
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < split.size(); ++i) {
      // The fields are filled by position, so their order must follow the declaration of
      // quazel_range; a swap among integers would still compile.
      ranges[i] = {split[i].compressedOffset, split[i].compressedLen, split[i].uncompressedOffset,
                   split[i].uncompressedLen};
    }
    return QUAZEL_OK;
  });
}

void quazel_index_free(quazel_index* ix) { delete ix; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Seekable streams

namespace quazel {
namespace {

// The flags a caller may set. Others are refused by the constructors below instead of being
// ignored, so a new flag has to be added here as well as in writerOptionsOf.
constexpr unsigned kWriteFlags = QUAZEL_WRITE_END_MARK | QUAZEL_WRITE_SEEK_TABLE;

// Bits outside kWriteFlags would be dropped here without notice, so callers must reject them
// first.
WriterOptions writerOptionsOf(int concurrency, int level, unsigned flags) {
  return {.concurrency = concurrency,
          .level = level,
          .endMark = (flags & QUAZEL_WRITE_END_MARK) != 0,
          .seekTable = (flags & QUAZEL_WRITE_SEEK_TABLE) != 0};
}

int reportRangeDecode(const RangeDecodeResult& r, uint64_t* failedOffset) {
  // `failedOffset` is written on an error alone; after a success the caller's variable keeps its
  // old value.
  if (r.err && failedOffset != nullptr) {
    *failedOffset = r.compressedOffset;
  }
  return codeOf(r.err);
}

}  // namespace
}  // namespace quazel

quazel_writer* quazel_writer_new_with_options(quazel_write_fn write, void* ctx, int concurrency,
                                              int level, unsigned flags) {
  if (write == nullptr || (flags & ~quazel::kWriteFlags) != 0 ||
      !quazel::IsValidEncodeLevel(level)) {
    return nullptr;
  }
  try {
    return new quazel_writer(write, ctx, quazel::writerOptionsOf(concurrency, level, flags));
  } catch (...) {
    return nullptr;
  }
}

quazel_encoder* quazel_encoder_new_with_options(int level, unsigned flags) {
  if ((flags & ~quazel::kWriteFlags) != 0) {
    return nullptr;
  }
  try {
    // The C caller of an encoder has no say in concurrency; the 1 just fills the parameter that is
    // shared with the writer.
    return new quazel_encoder(quazel::writerOptionsOf(1, level, flags));
  } catch (...) {
    return nullptr;
  }
}

int quazel_index_decode_all(const quazel_index* ix, uint8_t* buf, size_t cap, int concurrency,
                            uint64_t* failed_offset) {
  return quazel::guarded([&]() -> int {
    if (ix == nullptr || !quazel::validBuffer(buf, cap)) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    const quazel::ChunkIndex& index = ix->reader.index();
    // Checked up front, before any decoding. The needed size is not reported here, since
    // quazel_index_uncompressed_size gives it.
    if (cap < index.uncompressedSize()) {
      return QUAZEL_ERR_BUFFER_TOO_SMALL;
    }
    const std::span<uint8_t> dst(buf, cap);
    // An index opened over memory is decoded straight from the caller's bytes. One opened from a
    // descriptor, or over a null, empty buffer, has no data pointer and is read through its
    // source.
    const quazel::RangeDecodeResult r =
        ix->memory.data() != nullptr ? quazel::DecodeByRanges(ix->memory, index, dst, concurrency)
                                     : quazel::DecodeByRanges(*ix->source, index, dst, concurrency);
    return quazel::reportRangeDecode(r, failed_offset);
  });
}

int quazel_index_decode_all_fd(const quazel_index* ix, int fd, uint64_t fd_offset, int concurrency,
                               uint64_t* failed_offset) {
  return quazel::guarded([&]() -> int {
    if (ix == nullptr) {
      return QUAZEL_ERR_INVALID_ARGUMENT;
    }
    const quazel::RangeDecodeResult r =
        quazel::DecodeByRangesToFd(*ix->source, ix->reader.index(), fd, fd_offset, concurrency);
    // Tested before the general report so that trouble with the output descriptor comes back as
    // QUAZEL_ERR_WRITE, whatever `r.err` holds, and is not mistaken for a fault in the compressed
    // stream. The offset is still that of the compressed range concerned.
    if (r.writeFailed) {
      if (failed_offset != nullptr) {
        *failed_offset = r.compressedOffset;
      }
      return QUAZEL_ERR_WRITE;
    }
    return quazel::reportRangeDecode(r, failed_offset);
  });
}
