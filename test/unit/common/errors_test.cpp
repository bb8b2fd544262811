// The public error set: identities, messages, and values that exist before
// any dynamic initialiser runs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quazel/quazel.h"
#include "quazel/quazel_c.h"

namespace {

using quazel::Error;

// Read during dynamic initialisation of this file, which may run before
// that of the library's own files: the values must already be in place.
const std::string corruptSeenEarly{quazel::ErrCorrupt.message()};
const Error closedCopiedEarly = quazel::ErrClosed;

TEST(ErrorSet, ValuesExistBeforeDynamicInitialisation) {
  EXPECT_EQ(corruptSeenEarly, "quazel: corrupt input");
  EXPECT_TRUE(closedCopiedEarly == quazel::ErrClosed);
}

TEST(ErrorSet, EachValueHasItsMessageAndItsOwnIdentity) {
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
  };
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].second);
    EXPECT_TRUE(*table[i].first);
    EXPECT_EQ(table[i].first->message(), table[i].second);
    // Terminated, so the C interface can hand the text out as is.
    EXPECT_EQ(table[i].first->message().data()[table[i].second.size()], '\0');
    for (size_t k = 0; k < table.size(); k++) {
      EXPECT_EQ(*table[i].first == *table[k].first, i == k);
    }
  }
}

TEST(ErrorSet, NewValuesAreDistinctAndOutliveTheirFirstHandle) {
  Error a = Error::New("quazel: corrupt input");
  const Error b = Error::New("quazel: corrupt input");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == quazel::ErrCorrupt);
  Error copy = a;
  a = Error();
  EXPECT_FALSE(a);
  EXPECT_EQ(copy.message(), "quazel: corrupt input");
  Error moved = std::move(copy);
  EXPECT_FALSE(copy);  // NOLINT: a moved-from handle is the absent error
  EXPECT_EQ(moved.message(), "quazel: corrupt input");
  EXPECT_EQ(Error().message(), "<nil>");
}

TEST(ErrorSet, HandlesOfOneValueAreCopiedOnManyThreads) {
  const Error shared = Error::New("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&shared] {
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
  EXPECT_TRUE(quazel::Decode({}, block).err == quazel::ErrUnsupportedCopy4Tag);
  EXPECT_STREQ(quazel_error_message(QUAZEL_ERR_UNSUPPORTED_COPY4),
               "quazel: unsupported COPY_4 tag");
}

}  // namespace
