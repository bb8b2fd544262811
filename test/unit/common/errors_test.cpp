// The public error set: identities, messages, and values that exist before
// any dynamic initialiser runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quazel/quazel.h"
#include "quazel/quazel_c.h"

namespace {

using quazel::Error;

// Read during dynamic initialisation of this file, which may run before
// that of the library's own files: the values must already be in place.
const std::string corruptSeenEarly{quazel::ErrCorrupt.message()};
// This copy also runs during dynamic initialisation. Had ErrClosed been filled in later by a
// constructor, the copy would hold an empty state and no longer equal the finished value in the
// test below.
const Error closedCopiedEarly = quazel::ErrClosed;

TEST(ErrorSet, ValuesExistBeforeDynamicInitialisation) {
  EXPECT_EQ(corruptSeenEarly, "quazel: corrupt input");
  EXPECT_TRUE(closedCopiedEarly == quazel::ErrClosed);
}

TEST(ErrorSet, EachValueHasItsMessageAndItsOwnIdentity) {
  // Rows hold pointers so that the library's own objects are compared, not copies of them; the row
  // number then stands for the identity of a value.
  const std::vector<std::pair<const Error*, std::string>> table = {
      {&quazel::ErrCorrupt, "quazel: corrupt input"},
      {&quazel::ErrTooLarge, "quazel: decoded block is too large"},
      {&quazel::ErrUnsupported, "quazel: unsupported input"},
      {&quazel::ErrUnsupportedCopy4Tag, "quazel: unsupported COPY_4 tag"},
      {&quazel::ErrClosed, "quazel: Writer is closed"},
      {&quazel::ErrNoSource, "quazel: Reader has no source"},
      {&quazel::ErrNoSink, "quazel: Writer has no sink"},
      {&quazel::ErrSourceThrew, "quazel: source threw"},
      {&quazel::ErrSinkThrew, "quazel: sink threw"},
      {&quazel::ErrTruncated, "quazel: truncated stream"},
      {&quazel::ErrEndMismatch, "quazel: end chunk does not match the stream"},
      {&quazel::EndOfStream, "EOF"},
      {&quazel::UnexpectedEndOfStream, "unexpected EOF"},
      {&quazel::ErrIndexCorrupt, "quazel: corrupt chunk index"},
      {&quazel::ErrIndexMismatch, "quazel: chunk index does not match the stream"},
      {&quazel::ErrInvalidLevel, "quazel: invalid compression level"},
      {&quazel::ErrBufferTooSmall, "quazel: destination buffer is too small"},
      {&quazel::ErrReadCallback, "quazel: read callback failed"},
      {&quazel::ErrWriteCallback, "quazel: write callback failed"},
      {&quazel::ErrNoMemory, "quazel: out of memory"},
      {&quazel::ErrInvalidArgument, "quazel: invalid argument"},
      {&quazel::ErrUnknown, "quazel: unknown error"},
      {&quazel::ErrSystem, "quazel: system error"},
      {&quazel::ErrNotPositional, "quazel: not a regular file or block device"},
  };
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].second);
    EXPECT_TRUE(*table[i].first);
    EXPECT_EQ(table[i].first->message(), table[i].second);
    // Terminated, so the C interface can hand the text out as is.
    EXPECT_EQ(table[i].first->message().data()[table[i].second.size()], '\0');
    // The full square is compared, in both orders: a row equals itself and no other row. Two
    // constants sharing one state would fail off the diagonal even if their texts were right.
    for (size_t k = 0; k < table.size(); k++) {
      EXPECT_EQ(*table[i].first == *table[k].first, i == k);
    }
  }
}

// Every code names one value of the library, which carries that code, and
// the C interface gives the same message for the same number.
TEST(ErrorSet, EveryCodeMapsToItsValueInCAndCpp) {
  // Pointers are kept from one pass to the next, so this relies on FromCode returning a reference
  // to a lasting object. A temporary would be gone at the end of the loop body.
  std::vector<const Error*> seen;
  for (quazel::ErrorCode code : quazel::AllErrorCodes) {
    const int number = static_cast<int>(code);
    SCOPED_TRACE(number);
    const Error& err = Error::FromCode(code);
    // The list of codes must leave out ok, which maps to the absent error and would stop the test
    // here.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), code);
    EXPECT_EQ(err.systemErrno(), 0);
    EXPECT_EQ(std::string(quazel_error_message(number)), err.message());
    for (const Error* other : seen) {
      EXPECT_FALSE(*other == err);
    }
    seen.push_back(&err);
  }
  EXPECT_EQ(Error().code(), quazel::ErrorCode::ok);
  EXPECT_FALSE(Error::FromCode(quazel::ErrorCode::ok));
  EXPECT_EQ(std::string(quazel_error_message(QUAZEL_OK)), "<nil>");
  // None of these numbers is a code. The two interfaces differ here: C answers with a text of its
  // own, "unknown error code", while C++ falls back to ErrUnknown, whose text is "unknown error".
  for (int number : {-1, 22, 31, 34, 1000}) {
    EXPECT_EQ(std::string(quazel_error_message(number)), "quazel: unknown error code") << number;
    EXPECT_TRUE(Error::FromCode(static_cast<quazel::ErrorCode>(number)) == quazel::ErrUnknown);
  }
}

TEST(ErrorSet, SystemErrorsKeepTheirErrno) {
  const Error err = Error::System("read", ENOSPC);
  EXPECT_EQ(err.code(), quazel::ErrorCode::system);
  EXPECT_EQ(err.systemErrno(), ENOSPC);
  // The end of the text comes from the platform, so the expected string is built from
  // generic_category instead of being spelled out.
  EXPECT_EQ(err.message(), "quazel: read: " + std::generic_category().message(ENOSPC));
  // Equality goes by identity, so a system error is recognised by its code(); comparing it with
  // ErrSystem gives false.
  EXPECT_FALSE(err == quazel::ErrSystem);
  // Errors of a caller's own have the code they were given, else unknown.
  EXPECT_EQ(Error::New("mine").code(), quazel::ErrorCode::unknown);
  EXPECT_EQ(Error::New("mine", quazel::ErrorCode::corrupt).code(), quazel::ErrorCode::corrupt);
}

TEST(ErrorSet, NewValuesAreDistinctAndOutliveTheirFirstHandle) {
  // Both values take the text of ErrCorrupt on purpose: equal text must not make errors equal.
  Error a = Error::New("quazel: corrupt input");
  const Error b = Error::New("quazel: corrupt input");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == quazel::ErrCorrupt);
  Error copy = a;
  // The first handle lets go of the value here, and the copy has to keep the text alive alone.
  a = Error();
  EXPECT_FALSE(a);
  EXPECT_EQ(copy.message(), "quazel: corrupt input");
  Error moved = std::move(copy);
  EXPECT_FALSE(copy);  // NOLINT: a moved-from handle is the absent error
  EXPECT_EQ(moved.message(), "quazel: corrupt input");
  EXPECT_EQ(Error().message(), "<nil>");
}

TEST(ErrorSet, HandlesOfOneValueAreCopiedOnManyThreads) {
  // The threads take this handle by reference, so it must outlive them; the joins below see to
  // that.
  const Error shared = Error::New("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&shared] {
      // Each pass makes two handles, overwrites one and drops both, 40000 passes over four
      // threads. If the shared state were not updated atomically, it could be released while still
      // in use.
      for (int k = 0; k < 10000; k++) {
        Error copy = shared;
        Error other = copy;
        copy = quazel::ErrCorrupt;
        EXPECT_TRUE(other == shared);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.message(), "shared");
}

TEST(ErrorSet, CopyFourBlockIsReportedWithItsPublicValue) {
  // Preamble 1, then a COPY_4 tag.
  const uint8_t block[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
  // The tag must be reported by its own error, not as plain corruption, although the bytes after
  // it are all zero.
  EXPECT_TRUE(quazel::Decode({}, block).err == quazel::ErrUnsupportedCopy4Tag);
  EXPECT_STREQ(quazel_error_message(QUAZEL_ERR_UNSUPPORTED_COPY4),
               "quazel: unsupported COPY_4 tag");
}

}  // namespace
