// The library's error values, and the counted values of Error::New.
#include "quazel/errors.h"

#include <new>

#include "block/block_internal.h"

namespace quazel {

namespace {

// A value made by Error::New: the message it owns and the number of handles
// naming it. The ErrorValue comes first, so a handle's pointer to it is a
// pointer to the whole.
struct CountedValue {
  ErrorValue value;
  std::atomic<size_t> handles{1};
  std::string text;
};
static_assert(std::is_standard_layout_v<CountedValue>);

CountedValue* countedOf(const ErrorValue* v) noexcept {
  return reinterpret_cast<CountedValue*>(const_cast<ErrorValue*>(v));
}

// The library's own values. Each is a distinct object, so each has its own
// identity even where two messages were alike.
constexpr ErrorValue corruptValue{"quazel: corrupt input"};
constexpr ErrorValue tooLargeValue{"quazel: decoded block is too large"};
constexpr ErrorValue unsupportedValue{"quazel: unsupported input"};
constexpr ErrorValue copy4Value{"quazel: unsupported COPY_4 tag"};
constexpr ErrorValue closedValue{"quazel: Writer is closed"};
constexpr ErrorValue noSourceValue{"quazel: Reader has no source"};
constexpr ErrorValue noSinkValue{"quazel: Writer has no sink"};
constexpr ErrorValue sourceThrewValue{"quazel: source threw"};
constexpr ErrorValue sinkThrewValue{"quazel: sink threw"};
constexpr ErrorValue truncatedValue{"quazel: truncated stream"};
constexpr ErrorValue endMismatchValue{"quazel: end chunk does not match the stream"};
constexpr ErrorValue eofValue{"EOF"};
constexpr ErrorValue unexpectedEofValue{"unexpected EOF"};

}  // namespace

Error Error::New(std::string message) {
  auto* v = new CountedValue;
  v->text = std::move(message);
  v->value = ErrorValue{v->text, true};
  Error e;
  e.rep_ = &v->value;
  return e;
}

void Error::retainCounted() const noexcept {
  countedOf(rep_)->handles.fetch_add(1, std::memory_order_relaxed);
}

void Error::releaseCounted() noexcept {
  CountedValue* v = countedOf(rep_);
  if (v->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete v;
  }
}

constinit const Error ErrCorrupt{corruptValue};
constinit const Error ErrTooLarge{tooLargeValue};
constinit const Error ErrUnsupported{unsupportedValue};
constinit const Error ErrUnsupportedCopy4Tag{copy4Value};
constinit const Error ErrClosed{closedValue};
constinit const Error ErrNoSource{noSourceValue};
constinit const Error ErrNoSink{noSinkValue};
constinit const Error ErrSourceThrew{sourceThrewValue};
constinit const Error ErrSinkThrew{sinkThrewValue};
constinit const Error ErrTruncated{truncatedValue};
constinit const Error ErrEndMismatch{endMismatchValue};
constinit const Error EndOfStream{eofValue};
constinit const Error UnexpectedEndOfStream{unexpectedEofValue};

const Error& errorOfDecodeCode(int code) noexcept {
  static constinit const Error none;
  switch (code) {
    case decodeOK:
      return none;
    case decodeErrCodeUnsupportedCopy4Tag:
      return ErrUnsupportedCopy4Tag;
    default:
      return ErrCorrupt;
  }
}

}  // namespace quazel
