// The library's error values. They are built here, in this order, during
// static initialisation, and only read afterwards.
#include "quazel/errors.h"

namespace quazel {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

const Error ErrCorrupt = Error::New("quazel: corrupt input");
const Error ErrTooLarge = Error::New("quazel: decoded block is too large");
const Error ErrUnsupported = Error::New("quazel: unsupported input");
extern const Error errUnsupportedCopy4Tag;
const Error errUnsupportedCopy4Tag = Error::New("quazel: unsupported COPY_4 tag");
extern const Error errClosed;
const Error errClosed = Error::New("quazel: Writer is closed");
extern const Error errNoSource;
const Error errNoSource = Error::New("quazel: Reader has no source");
extern const Error errNoSink;
const Error errNoSink = Error::New("quazel: Writer has no sink");

const Error EndOfStream = Error::New("EOF");
const Error UnexpectedEndOfStream = Error::New("unexpected EOF");

}  // namespace quazel
