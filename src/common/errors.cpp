// The library's error values, and the counted values of Error::New.
#include "quazel/errors.h"

#include <new>
#include <string>
#include <system_error>

namespace quazel {

namespace {

// A value made by Error::New: the message it owns and the number of handles
// naming it. The ErrorValue comes first, so a handle's pointer to it is a
// pointer to the whole.
struct CountedValue {
  ErrorValue value;
  // Starts at 1 for the handle that Error::New returns, which therefore does not retain.
  std::atomic<size_t> handles{1};
  // `value` refers to these characters, so the string must not change once `value` is set, and the
  // object must stay where it was allocated.
  std::string text;
};
// Standard layout is what lets countedOf cast a pointer to the first member to the whole object; a
// field that breaks it stops the build here.
static_assert(std::is_standard_layout_v<CountedValue>);

// Only for a value that Error::New made. The constants below are bare ErrorValues with no count
// behind them, so the cast would lead past their end.
CountedValue* countedOf(const ErrorValue* v) noexcept {
  return reinterpret_cast<CountedValue*>(const_cast<ErrorValue*>(v));
}

// The library's own values. Each is a distinct object, so each has its own
// identity even where two messages were alike.
constexpr ErrorValue value(std::string_view message, ErrorCode code) {
  // The false marks a value without a handle count, where Error::New passes true. The messages are
  // string literals, so they last as long as the program.
  return ErrorValue{message, false, code, 0};
}
constexpr ErrorValue corruptValue = value("quazel: corrupt input", ErrorCode::corrupt);
constexpr ErrorValue tooLargeValue =
    value("quazel: decoded block is too large", ErrorCode::tooLarge);
constexpr ErrorValue unsupportedValue = value("quazel: unsupported input", ErrorCode::unsupported);
constexpr ErrorValue copy4Value =
    value("quazel: unsupported COPY_4 tag", ErrorCode::unsupportedCopy4Tag);
constexpr ErrorValue closedValue = value("quazel: Writer is closed", ErrorCode::closed);
constexpr ErrorValue noSourceValue = value("quazel: Reader has no source", ErrorCode::noSource);
constexpr ErrorValue noSinkValue = value("quazel: Writer has no sink", ErrorCode::noSink);
constexpr ErrorValue sourceThrewValue = value("quazel: source threw", ErrorCode::sourceThrew);
constexpr ErrorValue sinkThrewValue = value("quazel: sink threw", ErrorCode::sinkThrew);
constexpr ErrorValue truncatedValue = value("quazel: truncated stream", ErrorCode::truncated);
constexpr ErrorValue endMismatchValue =
    value("quazel: end chunk does not match the stream", ErrorCode::endMismatch);
constexpr ErrorValue indexCorruptValue =
    value("quazel: corrupt chunk index", ErrorCode::indexCorrupt);
constexpr ErrorValue indexMismatchValue =
    value("quazel: chunk index does not match the stream", ErrorCode::indexMismatch);
// Shares its code with invalidArgumentValue, so the code alone does not tell the two apart:
// FromCode(ErrorCode::invalidArgument) gives ErrInvalidArgument, not ErrNotPositional.
constexpr ErrorValue notPositionalValue =
    value("quazel: not a regular file or block device", ErrorCode::invalidArgument);
constexpr ErrorValue invalidLevelValue =
    value("quazel: invalid compression level", ErrorCode::invalidLevel);
constexpr ErrorValue bufferTooSmallValue =
    value("quazel: destination buffer is too small", ErrorCode::bufferTooSmall);
constexpr ErrorValue readCallbackValue =
    value("quazel: read callback failed", ErrorCode::readCallback);
constexpr ErrorValue writeCallbackValue =
    value("quazel: write callback failed", ErrorCode::writeCallback);
constexpr ErrorValue noMemoryValue = value("quazel: out of memory", ErrorCode::noMemory);
constexpr ErrorValue invalidArgumentValue =
    value("quazel: invalid argument", ErrorCode::invalidArgument);
constexpr ErrorValue unknownValue = value("quazel: unknown error", ErrorCode::unknown);
constexpr ErrorValue systemValue = value("quazel: system error", ErrorCode::system);
constexpr ErrorValue eofValue = value("EOF", ErrorCode::endOfStream);
constexpr ErrorValue unexpectedEofValue = value("unexpected EOF", ErrorCode::unexpectedEndOfStream);

}  // namespace

Error Error::New(std::string message, ErrorCode code) {
  auto* v = new CountedValue;
  v->text = std::move(message);
  // Has to follow the move and name v->text, not `message`: the parameter ends with the call, and
  // moving a short string can put its characters at a new address.
  v->value = ErrorValue{v->text, true, code, 0};
  Error e;
  e.rep_ = &v->value;
  return e;
}

// With the operation "read", the message is "quazel: read: " followed by the generic category's
// text for errnum.
Error Error::System(std::string_view operation, int errnum) {
  Error e =
      New("quazel: " + std::string(operation) + ": " + std::generic_category().message(errnum),
          ErrorCode::system);
  // New has stored 0 here. Changing the value is still possible because `e` is its only handle so
  // far, so no other thread can be reading it.
  countedOf(e.rep_)->value.systemErrno = errnum;
  return e;
}

// Relaxed order is enough: the handle being copied already holds a count, so the number cannot
// reach zero meanwhile, and the increment publishes no other data.
void Error::retainCounted() const noexcept {
  countedOf(rep_)->handles.fetch_add(1, std::memory_order_relaxed);
}

void Error::releaseCounted() noexcept {
  CountedValue* v = countedOf(rep_);
  // fetch_sub returns the count before the subtraction: with two handles, the first release sees 2
  // and leaves the value, the second sees 1 and deletes it. Acquire-release order makes every
  // other thread's use of the value happen before the delete. rep_ is not cleared, so it must not
  // be followed afterwards.
  if (v->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete v;
  }
}

// constinit rejects any initialiser that would have to run at startup, so these handles are ready
// for static initialisers in other translation units.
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

constinit const Error ErrIndexCorrupt{indexCorruptValue};
constinit const Error ErrIndexMismatch{indexMismatchValue};
constinit const Error ErrNotPositional{notPositionalValue};
constinit const Error ErrInvalidLevel{invalidLevelValue};
constinit const Error ErrBufferTooSmall{bufferTooSmallValue};
constinit const Error ErrReadCallback{readCallbackValue};
constinit const Error ErrWriteCallback{writeCallbackValue};
constinit const Error ErrNoMemory{noMemoryValue};
constinit const Error ErrInvalidArgument{invalidArgumentValue};
constinit const Error ErrUnknown{unknownValue};
constinit const Error ErrSystem{systemValue};

// Returns a reference to an object with static storage, so nothing is allocated. A code carries no
// errno or operation name, so ErrorCode::system gives the plain ErrSystem.
const Error& Error::FromCode(ErrorCode code) noexcept {
  static constinit const Error none;
  switch (code) {
    case ErrorCode::ok:
      return none;
    case ErrorCode::endOfStream:
      return EndOfStream;
    case ErrorCode::corrupt:
      return ErrCorrupt;
    case ErrorCode::tooLarge:
      return ErrTooLarge;
    case ErrorCode::unsupported:
      return ErrUnsupported;
    case ErrorCode::unsupportedCopy4Tag:
      return ErrUnsupportedCopy4Tag;
    case ErrorCode::closed:
      return ErrClosed;
    case ErrorCode::bufferTooSmall:
      return ErrBufferTooSmall;
    case ErrorCode::readCallback:
      return ErrReadCallback;
    case ErrorCode::writeCallback:
      return ErrWriteCallback;
    case ErrorCode::noMemory:
      return ErrNoMemory;
    case ErrorCode::invalidArgument:
      return ErrInvalidArgument;
    case ErrorCode::unknown:
      return ErrUnknown;
    case ErrorCode::truncated:
      return ErrTruncated;
    case ErrorCode::endMismatch:
      return ErrEndMismatch;
    case ErrorCode::invalidLevel:
      return ErrInvalidLevel;
    case ErrorCode::noSource:
      return ErrNoSource;
    case ErrorCode::noSink:
      return ErrNoSink;
    case ErrorCode::sourceThrew:
      return ErrSourceThrew;
    case ErrorCode::sinkThrew:
      return ErrSinkThrew;
    case ErrorCode::unexpectedEndOfStream:
      return UnexpectedEndOfStream;
    case ErrorCode::system:
      return ErrSystem;
    case ErrorCode::indexCorrupt:
      return ErrIndexCorrupt;
    case ErrorCode::indexMismatch:
      return ErrIndexMismatch;
  }
  // Taken for a number that matches no case, such as one cast from an integer. Without a default
  // label, compilers can warn when an enumerator has no case.
  return ErrUnknown;
}

}  // namespace quazel
