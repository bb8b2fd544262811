// The message formatter: every verb the checks use, widths, escapes, and
// what it prints for a placeholder that does not fit its argument.
#include "harness/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quazel/errors.h"

namespace {

using harness::Format;

// One row of the table. The formatter has already run by the time a row exists, so the test loop
// only compares two strings and uses the label to name a failing row.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

std::vector<Case> Cases() {
  const std::vector<uint8_t> fe0800 = {0xfe, 0x08, 0x00};
  const std::vector<uint8_t> empty;
  // A printable letter sits among the unprintable bytes to show that %q escapes byte by byte: 'A'
  // stays as it is, while its neighbours become \x followed by two hex digits.
  const std::vector<uint8_t> unprintable = {0x00, 'A', 0x7f, 0xff, 0x1b};
  // A default-constructed Error stands for "no error" and prints as <nil>.
  const quazel::Error none;
  // A width is a minimum and never cuts: [%5d] gives [   42] for 42 and [123456] for 123456. With
  // %#02x the width counts only the digits and not the 0x prefix, so 10 becomes 0x0a. Placeholders
  // that do not fit leave a marker in the text instead of throwing: a missing argument gives
  // %!d(MISSING), and surplus ones are listed with their types after %!(EXTRA.
  return {
      {"%d int", Format("%d", -42), "-42"},
      {"%d uint8_t is a number", Format("%d", uint8_t{200}), "200"},
      {"%d size_t max", Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"%d int64 min", Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"%5d pads", Format("[%5d]", 42), "[   42]"},
      {"%5d wider value", Format("[%5d]", 123456), "[123456]"},
      {"%6d negative", Format("[%6d]", -7), "[    -7]"},
      {"%-5d pads right", Format("[%-5d]", 42), "[42   ]"},
      {"extendMatch message",
       Format("got %5d (= j + %6d), want %5d (= j + %6d)", 1030, 30, 1024, 24),
       "got  1030 (= j +     30), want  1024 (= j +     24)"},
      {"%d bytes", Format("%d", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {"%s text", Format("%s|%s", "abc", std::string("de")), "abc|de"},
      {"%s bytes", Format("%s", std::vector<uint8_t>{'h', 'i'}), "hi"},
      {"%s error", Format("%s", quazel::ErrCorrupt), "quazel: corrupt input"},
      {"%s absent error", Format("%s", none), "<nil>"},
      {"%v int and uint", Format("%v %v", -3, 3u), "-3 3"},
      {"%v bytes as text", Format("%v", std::vector<uint8_t>{'o', 'k'}), "ok"},
      {"%v error", Format("%v", quazel::ErrCorrupt), "quazel: corrupt input"},
      {"%v absent error", Format("%v", none), "<nil>"},
      {"%v bool", Format("%v %v", true, false), "true false"},
      {"%q plain", Format("%q", "abcd"), "\"abcd\""},
      {"%q empty", Format("%q", ""), "\"\""},
      {"%q quote and backslash", Format("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {"%q named escapes", Format("%q", "\n\t\r"), "\"\\n\\t\\r\""},
      {"%q unprintable bytes", Format("%q", unprintable), "\"\\x00A\\x7f\\xff\\x1b\""},
      {"%q error", Format("%q", quazel::ErrCorrupt), "\"quazel: corrupt input\""},
      {"% x bytes", Format("% x", fe0800), "fe 08 00"},
      {"% x no bytes", Format("[% x]", empty), "[]"},
      {"% x text", Format("% x", "ab"), "61 62"},
      {"%x bytes", Format("%x", fe0800), "fe0800"},
      {"%x int", Format("%x", 255), "ff"},
      {"%x negative", Format("%x", -255), "-ff"},
      {"%02x pads", Format("0x%02x", 10), "0x0a"},
      {"%02x zero", Format("%02x", uint8_t{0}), "00"},
      {"%02x wider value", Format("%02x", 0x123), "123"},
      {"%#02x small", Format("%#02x", 10), "0x0a"},
      {"%#02x zero", Format("%#02x", 0), "0x00"},
      {"%#02x byte", Format("%#02x", uint8_t{0xc4}), "0xc4"},
      {"%#02x wider value", Format("%#02x", 0x1ab), "0x1ab"},
      {"%%", Format("100%% of %d", 3), "100% of 3"},
      {"missing argument", Format("%d and %d", 1), "1 and %!d(MISSING)"},
      {"extra arguments", Format("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {"verb that does not fit", Format("%d", "abc"), "%!d(string=abc)"},
      {"no verb at the end", Format("50%"), "50%!(NOVERB)"},
      {"no placeholders", Format("plain text"), "plain text"},
  };
}

TEST(FormatTest, Verbs) {
  for (const Case& c : Cases()) {
    // EXPECT lets the loop go on, so one run shows all the rows that fail.
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST(FormatTest, ErrorfMakesANewErrorWithTheText) {
  // Both calls use the same format and arguments on purpose. Equality between errors goes by
  // identity and not by text, so code that compares against a particular error must keep that
  // error value and not build another with the same words.
  quazel::Error a = harness::Errorf("byte #%d: got 0x%02x, want 0x%02x", 2, 0x63, 0x64);
  quazel::Error b = harness::Errorf("byte #%d: got 0x%02x, want 0x%02x", 2, 0x63, 0x64);
  EXPECT_EQ(a.message(), "byte #2: got 0x63, want 0x64");
  // An Error converts to true when it holds an error.
  EXPECT_TRUE(a);
  EXPECT_FALSE(a == b);  // same text, different values
}

}  // namespace
