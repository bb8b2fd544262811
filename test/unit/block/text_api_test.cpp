// Text in and out of the encoders, the Writer and ReadAll: the same bytes as
// the byte forms, whatever kind of character sequence is passed.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quazel/quazel.h"

namespace {

// The opening phrase comes back 42 bytes later, which gives the encoders a match to find in a
// 60-byte input.
const std::string kText = "to be or not to be, that is the question; to be or not to be";

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Copies the bytes out so that a result compares directly with a vector, whoever owns its buffer.
std::vector<uint8_t> toVector(const quazel::Bytes& b) { return {b.data(), b.data() + b.size()}; }

TEST(TextApi, EncodersTakeEveryKindOfText) {
  // The byte form sets the expected block; each kind of text below must reproduce it exactly.
  const std::vector<uint8_t> want = quazel::EncodeToVector(bytesOf(kText));
  const std::vector<char> chars(kText.begin(), kText.end());
  const std::span<const char> span(chars);
  EXPECT_EQ(quazel::EncodeToVector(kText), want);
  EXPECT_EQ(quazel::EncodeToVector(std::string_view(kText)), want);
  EXPECT_EQ(quazel::EncodeToVector(chars), want);
  EXPECT_EQ(quazel::EncodeToVector(span), want);
  // An empty destination is shorter than the bound, so Encode returns a buffer of its own.
  EXPECT_EQ(toVector(quazel::Encode({}, kText)), want);
  EXPECT_EQ(toVector(quazel::Encode({}, span)), want);
  // A literal is taken up to its terminating zero.
  EXPECT_EQ(quazel::EncodeToVector("abcabcabc"), quazel::EncodeToVector(bytesOf("abcabcabc")));
  // The options forms too.
  const quazel::EncodeOptions best{.level = quazel::MaxEncodeLevel};
  EXPECT_EQ(quazel::EncodeToVector(kText, best), quazel::EncodeToVector(bytesOf(kText), best));
  EXPECT_EQ(toVector(quazel::Encode({}, chars, best)),
            quazel::EncodeToVector(bytesOf(kText), best));
}

TEST(TextApi, WriterTakesTextAndReadAllFillsAString) {
  quazel::MemoryBuffer viaBytes;
  quazel::MemoryBuffer viaText;
  {
    quazel::Writer w = quazel::NewBufferedWriter(&viaBytes);
    ASSERT_FALSE(w.Write(bytesOf(kText)).err);
    // Both writers get the same split, 60 bytes and then 1, so the streams can differ only through
    // the argument type.
    ASSERT_FALSE(w.Write(bytesOf("!")).err);
    // Close must come before the sink is compared, since a buffered writer may still hold data
    // until then.
    ASSERT_FALSE(w.Close());
  }
  {
    quazel::Writer w = quazel::NewBufferedWriter(&viaText);
    const quazel::IoResult r = w.Write(kText);
    EXPECT_EQ(r.n, kText.size());
    ASSERT_FALSE(r.err);
    // One byte must go in here: a terminating zero written along with it would break both
    // comparisons below.
    ASSERT_FALSE(w.Write("!").err);
    ASSERT_FALSE(w.Close());
  }
  EXPECT_TRUE(std::ranges::equal(viaText.bytes(), viaBytes.bytes()));

  quazel::Reader r = quazel::NewReader(&viaText);
  // Starts non-empty to show that ReadAll replaces the string's contents instead of appending.
  std::string back = "left over from before";
  ASSERT_FALSE(quazel::ReadAll(r, back));
  EXPECT_EQ(back, kText + "!");
}

TEST(TextApi, ReadAllIntoAStringKeepsWhatCameBeforeAnError) {
  quazel::MemoryBuffer out;
  quazel::Writer w = quazel::NewWriter(&out);
  ASSERT_FALSE(w.Write(kText).err);
  ASSERT_FALSE(w.Close());
  std::vector<uint8_t> stream(out.bytes().begin(), out.bytes().end());
  stream.resize(stream.size() - 1);  // cut inside the only data chunk
  // The span is taken after the resize so that it covers the shortened length; stream must outlive
  // the reads.
  quazel::SpanSource source{std::span<const uint8_t>(stream)};
  quazel::Reader r = quazel::NewReader(&source);
  std::string back;
  EXPECT_EQ(quazel::ReadAll(r, back), quazel::ErrCorrupt);
  EXPECT_EQ(back, "");
}

}  // namespace
