// doc/format.md against the library: its checksum test vectors, its
// annotated stream, and what it says about streams cut at chunk boundaries.
// The document is read as written, so a change on either side that makes
// them disagree fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/crc32c.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "test_helpers.h"

namespace {

using test_helpers::Buf;
using test_helpers::bytes;
using test_helpers::hexBytes;

std::vector<std::string> formatDocLines() {
  std::ifstream in(std::string(QUAZEL_SOURCE_DIR) + "/doc/format.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << "cannot read doc/format.md";
  return lines;
}

// The bytes of the code block under the heading: on each line, the
// two-digit hexadecimal numbers before the annotation.
Buf hexDumpUnder(const std::string& heading) {
  const std::vector<std::string> lines = formatDocLines();
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) i++;
  while (i < lines.size() && lines[i] != "```") i++;
  Buf out;
  for (i++; i < lines.size() && lines[i] != "```"; i++) {
    std::istringstream words(lines[i]);
    std::string hex;
    for (std::string w; words >> w && std::regex_match(w, std::regex("[0-9a-f]{2}"));) {
      hex += w + " ";
    }
    const Buf part = hexBytes(hex);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

quazel::Error readAll(const Buf& stream, Buf& out) {
  quazel::SpanSource source(stream);
  quazel::Reader r = quazel::NewReader(&source);
  return quazel::ReadAll(r, out);
}

const std::string wholeStreamData = "la la la la la la la la la la la la!Bye.";

TEST(FormatDoc, ChecksumTestVectors) {
  const std::regex row(R"(^\| (.+) \| 0x([0-9a-f]{8}) \| 0x([0-9a-f]{8}) \| `([0-9a-f ]+)` \|$)");
  const std::regex repeated(R"(^(\d+) bytes ([0-9a-f]{2})$)");
  int rows = 0;
  for (const std::string& line : formatDocLines()) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    rows++;
    std::string cell = m[1], data;
    std::smatch r;
    if (cell == "(empty)") {
      data = "";
    } else if (std::regex_match(cell, r, repeated)) {
      data.assign(std::stoul(r[1]), static_cast<char>(std::stoul(r[2], nullptr, 16)));
    } else {
      ASSERT_TRUE(cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') << line;
      data = cell.substr(1, cell.size() - 2);
    }
    const Buf b = bytes(data);
    const uint32_t masked = quazel::crc(b);
    EXPECT_EQ(quazel::crc32c(b), std::stoul(m[2], nullptr, 16)) << line;
    EXPECT_EQ(masked, std::stoul(m[3], nullptr, 16)) << line;
    EXPECT_EQ(hexBytes(m[4].str()),
              (Buf{static_cast<uint8_t>(masked), static_cast<uint8_t>(masked >> 8),
                   static_cast<uint8_t>(masked >> 16), static_cast<uint8_t>(masked >> 24)}))
        << line;
  }
  EXPECT_EQ(rows, 5);
}

TEST(FormatDoc, WholeStreamIsWhatTheWriterMakesAndDecodes) {
  const Buf dump = hexDumpUnder("### A whole stream");
  ASSERT_EQ(dump.size(), 40u);

  quazel::MemoryBuffer written;
  quazel::Writer w = quazel::NewBufferedWriter(&written);
  ASSERT_FALSE(w.Write(bytes(wholeStreamData.substr(0, 36))).err);
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Write(bytes("Bye.")).err);
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(Buf(written.data(), written.data() + written.size()), dump);

  Buf decoded;
  EXPECT_FALSE(readAll(dump, decoded));
  EXPECT_EQ(decoded, bytes(wholeStreamData));
}

// Cut at a chunk boundary the stream is valid and holds the chunks before
// the cut; cut anywhere else after the start it is corrupt.
TEST(FormatDoc, StreamCutAtAChunkBoundaryIsAStream) {
  const Buf dump = hexDumpUnder("### A whole stream");
  ASSERT_EQ(dump.size(), 40u);
  const struct {
    size_t at;
    std::string data;
  } boundaries[] = {{0, ""}, {10, ""}, {28, wholeStreamData.substr(0, 36)}, {40, wholeStreamData}};
  for (size_t cut = 0; cut <= dump.size(); cut++) {
    Buf decoded;
    const quazel::Error err =
        readAll(Buf(dump.begin(), dump.begin() + static_cast<ptrdiff_t>(cut)), decoded);
    bool atBoundary = false;
    for (const auto& b : boundaries) {
      if (b.at == cut) {
        atBoundary = true;
        EXPECT_FALSE(err) << "cut at " << cut << ": " << err.message();
        EXPECT_EQ(decoded, bytes(b.data)) << "cut at " << cut;
      }
    }
    if (!atBoundary) {
      EXPECT_TRUE(err == quazel::ErrCorrupt) << "cut at " << cut;
    }
  }
}

}  // namespace
