// The Node.js add-on: the library's C interface (quazel/quazel_c.h) behind
// Node-API. Every codec call has a synchronous form and one that runs on
// libuv's thread pool and settles a Promise; lib/index.js gives them the
// package's API. The work itself (the functions in the anonymous namespace
// that take no Napi:: type) touches no JavaScript value, so either thread
// runs it; only the conversions around it run on the main thread.
#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "quazel/quazel_c.h"

namespace {

// The add-on's own status, beside the library's codes: the output would
// exceed the caller's maxOutputLength.
constexpr int kOutputTooLarge = -1;

// A block never decodes to more than 64 bytes per 3 input bytes; a
// preamble that claims more is corrupt, and nothing is allocated for it.
uint64_t blockExpansionBound(size_t len) { return (static_cast<uint64_t>(len) / 3 + 1) * 64; }

// Output gathered by the work functions: a malloc'd block handed to a
// Buffer without a copy.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::free(data_); }

  // Makes room for `more` bytes past the length; false when out of memory.
  bool Reserve(size_t more) {
    if (cap_ - len_ >= more) return true;
    size_t want = cap_ < 4096 ? 4096 : cap_;
    while (want - len_ < more) {
      if (want > std::numeric_limits<size_t>::max() / 2) return false;
      want *= 2;
    }
    void* p = std::realloc(data_, want);
    if (p == nullptr) return false;
    data_ = static_cast<uint8_t*>(p);
    cap_ = want;
    return true;
  }
  uint8_t* End() { return data_ + len_; }
  size_t Room() const { return cap_ - len_; }
  void Grow(size_t n) { len_ += n; }
  size_t Len() const { return len_; }

  Napi::Buffer<uint8_t> ToBuffer(Napi::Env env) {
    if (len_ == 0) return Napi::Buffer<uint8_t>::New(env, 0);
    // Room left by the doubling goes back (in place, as a rule).
    if (cap_ - len_ > len_ / 8 + 4096) {
      if (void* q = std::realloc(data_, len_)) data_ = static_cast<uint8_t*>(q);
    }
    uint8_t* p = data_;
    const size_t n = len_;
    data_ = nullptr;
    len_ = cap_ = 0;
    return Napi::Buffer<uint8_t>::New(env, p, n, [](Napi::Env, uint8_t* q) { std::free(q); });
  }

 private:
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// The input of one call: a view of the caller's bytes, which a reference
// keeps alive while the thread pool works on them.
struct Input {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

Input InputOf(const Napi::Value& v) {
  if (!v.IsTypedArray()) {
    throw Napi::TypeError::New(v.Env(), "quazel: the input must be a Uint8Array");
  }
  Napi::Uint8Array a = v.As<Napi::Uint8Array>();
  return Input{a.Data(), a.ByteLength()};
}

// ---- The work, on either thread ----------------------------------------

int CompressBlock(Input in, int level, Output& out) {
  const int64_t bound = quazel_max_encoded_len(in.len);
  if (bound < 0) return QUAZEL_ERR_TOO_LARGE;
  if (!out.Reserve(static_cast<size_t>(bound))) return QUAZEL_ERR_NO_MEMORY;
  size_t n = 0;
  const int rc = quazel_encode_level(out.End(), out.Room(), in.data, in.len, level, &n);
  if (rc == QUAZEL_OK) out.Grow(n);
  return rc;
}

int DecompressBlock(Input in, uint64_t maxOutput, Output& out) {
  size_t claimed = 0;
  int rc = quazel_decoded_len(in.data, in.len, &claimed);
  if (rc != QUAZEL_OK) return rc;
  if (claimed > blockExpansionBound(in.len)) return QUAZEL_ERR_CORRUPT;
  if (claimed > maxOutput) return kOutputTooLarge;
  if (!out.Reserve(claimed)) return QUAZEL_ERR_NO_MEMORY;
  size_t n = 0;
  rc = quazel_decode(out.End(), out.Room(), in.data, in.len, &n);
  if (rc == QUAZEL_OK) out.Grow(n);
  return rc;
}

// The steps of a push encoder.
enum class EncodeOp { kWrite = 0, kFlush = 1, kFinish = 2 };

int EncoderStep(quazel_encoder* e, EncodeOp op, Input in, Output& out) {
  constexpr size_t step = 1u << 17;  // room for two compressed chunks
  size_t at = 0;
  // All of the input, and the output it makes (a call without input emits
  // what is left of that), until a call produces nothing.
  for (;;) {
    if (!out.Reserve(step)) return QUAZEL_ERR_NO_MEMORY;
    size_t consumed = 0, produced = 0;
    const int rc = quazel_encoder_encode(e, in.data + at, in.len - at, &consumed, out.End(),
                                         out.Room(), &produced);
    at += consumed;
    out.Grow(produced);
    if (rc != QUAZEL_OK) return rc;
    if (at == in.len && produced == 0) break;
  }
  if (op == EncodeOp::kWrite) return QUAZEL_OK;
  for (;;) {
    if (!out.Reserve(step)) return QUAZEL_ERR_NO_MEMORY;
    size_t produced = 0, pending = 0;
    const int rc = op == EncodeOp::kFlush
                       ? quazel_encoder_flush(e, out.End(), out.Room(), &produced, &pending)
                       : quazel_encoder_finish(e, out.End(), out.Room(), &produced, &pending);
    out.Grow(produced);
    if (rc != QUAZEL_OK) return rc;
    if (pending == 0) return QUAZEL_OK;
  }
}

// Decodes all of `in`, then with `finish` ends the input. Stops with
// kOutputTooLarge as soon as the output passes maxOutput.
int DecoderStep(quazel_decoder* d, Input in, bool finish, uint64_t maxOutput, Output& out) {
  const size_t step = 1u << 17;
  size_t at = 0;
  for (;;) {
    size_t consumed = 0, produced = 0, pending = 0;
    if (!out.Reserve(step)) return QUAZEL_ERR_NO_MEMORY;
    const int rc = quazel_decoder_decode(d, in.data + at, in.len - at, &consumed, out.End(),
                                         out.Room(), &produced, &pending);
    at += consumed;
    out.Grow(produced);
    if (rc != QUAZEL_OK) return rc;
    if (out.Len() > maxOutput) return kOutputTooLarge;
    if (at == in.len && pending == 0) break;
    // Every call with input or pending data and room makes progress.
    if (consumed == 0 && produced == 0) return QUAZEL_ERR_UNKNOWN;
  }
  return finish ? quazel_decoder_finish(d) : QUAZEL_OK;
}

int CompressStream(Input in, int level, unsigned flags, Output& out) {
  quazel_encoder* e = quazel_encoder_new_with_options(level, flags);
  if (e == nullptr) return QUAZEL_ERR_NO_MEMORY;
  // The whole stream is at most a little longer than the input.
  if (!out.Reserve(in.len + in.len / 64 + 1024)) {
    quazel_encoder_free(e);
    return QUAZEL_ERR_NO_MEMORY;
  }
  const int rc = EncoderStep(e, EncodeOp::kFinish, in, out);
  quazel_encoder_free(e);
  return rc;
}

int DecompressStream(Input in, bool checkEndMark, uint64_t maxOutput, Output& out) {
  quazel_decoder* d = quazel_decoder_new(checkEndMark ? 1 : 0);
  if (d == nullptr) return QUAZEL_ERR_NO_MEMORY;
  // A guess at the decoded length that never allocates much for input
  // that is not a stream; the output grows as the data comes.
  const uint64_t guess =
      std::min<uint64_t>({static_cast<uint64_t>(in.len) * 3, maxOutput, uint64_t{64} << 20});
  int rc = QUAZEL_OK;
  if (!out.Reserve(static_cast<size_t>(guess))) rc = QUAZEL_ERR_NO_MEMORY;
  if (rc == QUAZEL_OK) rc = DecoderStep(d, in, true, maxOutput, out);
  quazel_decoder_free(d);
  return rc;
}

// ---- Errors --------------------------------------------------------------

// The names of the C interface's status codes (quazel/quazel_c.h), which
// are quazel::ErrorCode's: an Error's `code`.
constexpr struct {
  int code;
  const char* name;
} kCodeNames[] = {
    {QUAZEL_EOF, "QUAZEL_EOF"},
    {QUAZEL_ERR_CORRUPT, "QUAZEL_ERR_CORRUPT"},
    {QUAZEL_ERR_TOO_LARGE, "QUAZEL_ERR_TOO_LARGE"},
    {QUAZEL_ERR_UNSUPPORTED, "QUAZEL_ERR_UNSUPPORTED"},
    {QUAZEL_ERR_UNSUPPORTED_COPY4, "QUAZEL_ERR_UNSUPPORTED_COPY4"},
    {QUAZEL_ERR_CLOSED, "QUAZEL_ERR_CLOSED"},
    {QUAZEL_ERR_BUFFER_TOO_SMALL, "QUAZEL_ERR_BUFFER_TOO_SMALL"},
    {QUAZEL_ERR_READ, "QUAZEL_ERR_READ"},
    {QUAZEL_ERR_WRITE, "QUAZEL_ERR_WRITE"},
    {QUAZEL_ERR_NO_MEMORY, "QUAZEL_ERR_NO_MEMORY"},
    {QUAZEL_ERR_INVALID_ARGUMENT, "QUAZEL_ERR_INVALID_ARGUMENT"},
    {QUAZEL_ERR_UNKNOWN, "QUAZEL_ERR_UNKNOWN"},
    {QUAZEL_ERR_TRUNCATED, "QUAZEL_ERR_TRUNCATED"},
    {QUAZEL_ERR_END_MISMATCH, "QUAZEL_ERR_END_MISMATCH"},
    {QUAZEL_ERR_INVALID_LEVEL, "QUAZEL_ERR_INVALID_LEVEL"},
    {QUAZEL_ERR_NO_SOURCE, "QUAZEL_ERR_NO_SOURCE"},
    {QUAZEL_ERR_NO_SINK, "QUAZEL_ERR_NO_SINK"},
    {QUAZEL_ERR_SOURCE_THREW, "QUAZEL_ERR_SOURCE_THREW"},
    {QUAZEL_ERR_SINK_THREW, "QUAZEL_ERR_SINK_THREW"},
    {QUAZEL_ERR_UNEXPECTED_EOF, "QUAZEL_ERR_UNEXPECTED_EOF"},
    {QUAZEL_ERR_SYSTEM, "QUAZEL_ERR_SYSTEM"},
    {QUAZEL_ERR_INDEX_CORRUPT, "QUAZEL_ERR_INDEX_CORRUPT"},
    {QUAZEL_ERR_INDEX_MISMATCH, "QUAZEL_ERR_INDEX_MISMATCH"},
};

const char* CodeName(int code) {
  for (const auto& c : kCodeNames) {
    if (c.code == code) return c.name;
  }
  return "QUAZEL_ERR_UNKNOWN";
}

// An Error with the library's message, its code's name in `code` and the
// number in `errno`, as node:zlib reports its errors.
Napi::Error MakeError(Napi::Env env, int code) {
  if (code == kOutputTooLarge) {
    Napi::Error e = Napi::RangeError::New(env, "quazel: the output exceeds maxOutputLength");
    e.Set("code", Napi::String::New(env, "ERR_BUFFER_TOO_LARGE"));
    return e;
  }
  Napi::Error e = Napi::Error::New(env, quazel_error_message(code));
  e.Set("code", Napi::String::New(env, CodeName(code)));
  e.Set("errno", Napi::Number::New(env, code));
  return e;
}

// ---- Running the work: now, or on the thread pool -----------------------

// A job: `work` fills `out` and returns a status; then, on the main thread,
// the Promise resolves to the output as a Buffer or rejects with the error.
template <typename Work>
class Job final : public Napi::AsyncWorker {
 public:
  Job(Napi::Env env, Work work, Napi::Value keepAlive, bool* busy)
      : Napi::AsyncWorker(env, "quazel"),
        work_(std::move(work)),
        deferred_(Napi::Promise::Deferred::New(env)),
        busy_(busy) {
    keep_ = Napi::Persistent(keepAlive.As<Napi::Object>());
  }
  Napi::Promise Promise() const { return deferred_.Promise(); }

  void Execute() override { rc_ = work_(out_); }
  void OnOK() override {
    Napi::Env env = Env();
    if (busy_ != nullptr) *busy_ = false;
    if (rc_ == QUAZEL_OK) {
      deferred_.Resolve(out_.ToBuffer(env));
    } else {
      deferred_.Reject(MakeError(env, rc_).Value());
    }
  }
  void OnError(const Napi::Error& e) override {
    if (busy_ != nullptr) *busy_ = false;
    deferred_.Reject(e.Value());
  }

 private:
  Work work_;
  Napi::Promise::Deferred deferred_;
  Napi::ObjectReference keep_;
  bool* busy_;  // a coder's flag, cleared on the main thread when done
  Output out_;
  int rc_ = QUAZEL_OK;
};

// Runs `work` now and returns its output (or throws), or with `async`
// queues it and returns a Promise. `keepAlive` (an array of the values the
// work reads) lives until the job is done. A push coder passes its `busy`
// flag: a call while a job of its own is queued or running throws, as the
// coder must not be used by two threads at once.
template <typename Work>
Napi::Value Run(Napi::Env env, bool async, Work work, Napi::Value keepAlive, bool* busy = nullptr) {
  if (busy != nullptr && *busy) {
    Napi::Error e = Napi::Error::New(env, "quazel: the coder is busy with an earlier call");
    e.Set("code", Napi::String::New(env, "ERR_QUAZEL_BUSY"));
    throw e;
  }
  if (async) {
    if (busy != nullptr) *busy = true;
    auto* job = new Job<Work>(env, std::move(work), keepAlive, busy);
    Napi::Promise p = job->Promise();
    job->Queue();
    return p;
  }
  Output out;
  const int rc = work(out);
  if (rc != QUAZEL_OK) throw MakeError(env, rc);
  return out.ToBuffer(env);
}

uint64_t MaxOutputOf(const Napi::Value& v) {
  if (!v.IsNumber()) return std::numeric_limits<uint64_t>::max();
  const double d = v.As<Napi::Number>().DoubleValue();
  return d >= 0 ? static_cast<uint64_t>(d) : 0;
}

Napi::Array KeepAlive(const Napi::CallbackInfo& info, size_t n) {
  Napi::Array a = Napi::Array::New(info.Env(), n);
  for (size_t i = 0; i < n; ++i) a.Set(static_cast<uint32_t>(i), info[i]);
  return a;
}

// compressBlock(input, level, async)
Napi::Value CompressBlockJs(const Napi::CallbackInfo& info) {
  const Input in = InputOf(info[0]);
  const int level = info[1].As<Napi::Number>().Int32Value();
  const bool async = info[2].ToBoolean();
  return Run(
      info.Env(), async, [in, level](Output& out) { return CompressBlock(in, level, out); },
      KeepAlive(info, 1));
}

// decompressBlock(input, maxOutputLength, async)
Napi::Value DecompressBlockJs(const Napi::CallbackInfo& info) {
  const Input in = InputOf(info[0]);
  const uint64_t maxOutput = MaxOutputOf(info[1]);
  const bool async = info[2].ToBoolean();
  return Run(
      info.Env(), async,
      [in, maxOutput](Output& out) { return DecompressBlock(in, maxOutput, out); },
      KeepAlive(info, 1));
}

// compress(input, level, flags, async), flags QUAZEL_WRITE_* or'ed together
Napi::Value CompressJs(const Napi::CallbackInfo& info) {
  const Input in = InputOf(info[0]);
  const int level = info[1].As<Napi::Number>().Int32Value();
  const unsigned flags = info[2].As<Napi::Number>().Uint32Value();
  const bool async = info[3].ToBoolean();
  return Run(
      info.Env(), async,
      [in, level, flags](Output& out) { return CompressStream(in, level, flags, out); },
      KeepAlive(info, 1));
}

// decompress(input, checkEndMark, maxOutputLength, async)
Napi::Value DecompressJs(const Napi::CallbackInfo& info) {
  const Input in = InputOf(info[0]);
  const bool check = info[1].ToBoolean();
  const uint64_t maxOutput = MaxOutputOf(info[2]);
  const bool async = info[3].ToBoolean();
  return Run(
      info.Env(), async,
      [in, check, maxOutput](Output& out) { return DecompressStream(in, check, maxOutput, out); },
      KeepAlive(info, 1));
}

// ---- Push coders for the Transform streams ------------------------------

// new Encoder(level, flags); process(op, input, async) with op 0 (write),
// 1 (flush) or 2 (finish). One call at a time: the stream waits for each.
class Encoder final : public Napi::ObjectWrap<Encoder> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "Encoder", {InstanceMethod("process", &Encoder::Process)});
  }
  explicit Encoder(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Encoder>(info) {
    const int level = info[0].As<Napi::Number>().Int32Value();
    e_ = quazel_encoder_new_with_options(level, info[1].As<Napi::Number>().Uint32Value());
    if (e_ == nullptr) throw MakeError(info.Env(), QUAZEL_ERR_INVALID_ARGUMENT);
  }
  ~Encoder() override { quazel_encoder_free(e_); }

 private:
  Napi::Value Process(const Napi::CallbackInfo& info) {
    const auto op = static_cast<EncodeOp>(info[0].As<Napi::Number>().Int32Value());
    const Input in = info[1].IsTypedArray() ? InputOf(info[1]) : Input{};
    const bool async = info[2].ToBoolean();
    quazel_encoder* e = e_;
    Napi::Array keep = KeepAlive(info, 2);
    keep.Set(2u, Value());
    return Run(
        info.Env(), async, [e, op, in](Output& out) { return EncoderStep(e, op, in, out); }, keep,
        &busy_);
  }
  quazel_encoder* e_ = nullptr;
  bool busy_ = false;
};

// new Decoder(checkEndMark, maxOutputLength); process(input, finish, async).
class Decoder final : public Napi::ObjectWrap<Decoder> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "Decoder", {InstanceMethod("process", &Decoder::Process)});
  }
  explicit Decoder(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Decoder>(info) {
    d_ = quazel_decoder_new(info[0].ToBoolean() ? 1 : 0);
    if (d_ == nullptr) throw MakeError(info.Env(), QUAZEL_ERR_NO_MEMORY);
  }
  ~Decoder() override { quazel_decoder_free(d_); }

 private:
  Napi::Value Process(const Napi::CallbackInfo& info) {
    const Input in = info[0].IsTypedArray() ? InputOf(info[0]) : Input{};
    const bool finish = info[1].ToBoolean();
    const bool async = info[2].ToBoolean();
    quazel_decoder* d = d_;
    Napi::Array keep = KeepAlive(info, 1);
    keep.Set(1u, Value());
    return Run(
        info.Env(), async,
        [d, in, finish](Output& out) {
          return DecoderStep(d, in, finish, std::numeric_limits<uint64_t>::max(), out);
        },
        keep, &busy_);
  }
  quazel_decoder* d_ = nullptr;
  bool busy_ = false;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("compressBlock", Napi::Function::New(env, CompressBlockJs));
  exports.Set("decompressBlock", Napi::Function::New(env, DecompressBlockJs));
  exports.Set("compress", Napi::Function::New(env, CompressJs));
  exports.Set("decompress", Napi::Function::New(env, DecompressJs));
  exports.Set("Encoder", Encoder::Define(env));
  exports.Set("Decoder", Decoder::Define(env));
  exports.Set("version", Napi::String::New(env, quazel_version()));
  // Every code, its name and the library's message for it.
  Napi::Array codes = Napi::Array::New(env);
  uint32_t i = 0;
  for (const auto& c : kCodeNames) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("code", Napi::Number::New(env, c.code));
    o.Set("name", Napi::String::New(env, c.name));
    o.Set("message", Napi::String::New(env, quazel_error_message(c.code)));
    codes.Set(i++, o);
  }
  exports.Set("codes", codes);
  exports.Set("unknownCodeMessage", Napi::String::New(env, quazel_error_message(-12345)));
  exports.Set("minLevel", Napi::Number::New(env, QUAZEL_MIN_LEVEL));
  exports.Set("maxLevel", Napi::Number::New(env, QUAZEL_MAX_LEVEL));
  exports.Set("defaultLevel", Napi::Number::New(env, QUAZEL_DEFAULT_LEVEL));
  return exports;
}

}  // namespace

NODE_API_MODULE(quazel, Init)
