// The block codec pinned to fixed data: golden files, the golden
// extendMatch table, a byte-at-a-time reference for extendMatch, and the
// expected bytes of the element emitters.
#include <string>
#include <vector>

#include "block/block_internal.h"
#include "checks.h"
#include "golden_table.h"
#include "test_util.h"

namespace quazel_test {
namespace {

// The same content in two forms, plain and encoded. The decode check reads goldenRaw as input and
// goldenText as the expected result; the encode check swaps them.
constexpr const char* goldenText = "testdata/Quillfeather.txt";
constexpr const char* goldenRaw = "testdata/Quillfeather.txt.rawquazel";

// A read error is reported as fatal, not as an ordinary error, because no caller can check
// anything without the file.
std::vector<uint8_t> readGolden(CheckContext& t, const char* path) {
  std::vector<uint8_t> data;
  if (quazel::Error err = readWholeFile(path, data)) {
    t.ReportFatal("ReadFile: %v", err);
  }
  return data;
}

using Hex = std::vector<uint8_t>;

}  // namespace

void TestDecodeGoldenInput(CheckContext& t) {
  const std::vector<uint8_t> src = readGolden(t, goldenRaw);
  auto [got, err] = quazel::Decode({}, src);
  if (err) {
    t.ReportFatal("Decode: %v", err);
  }
  const std::vector<uint8_t> want = readGolden(t, goldenText);
  if (quazel::Error e = cmp(got, want)) {
    t.ReportFatal(e);
  }
}

// Compares the encoded bytes themselves, so an encoder change that picks other matches fails here
// even if its output still decodes to the same text.
void TestEncodeGoldenInput(CheckContext& t) {
  const std::vector<uint8_t> src = readGolden(t, goldenText);
  const quazel::Bytes got = quazel::Encode({}, src);
  const std::vector<uint8_t> want = readGolden(t, goldenRaw);
  if (quazel::Error e = cmp(got, want)) {
    t.ReportFatal(e);
  }
}

// The indexes in the table are positions in goldenText, so the rows hold for that exact text only.
// The result is the position where the match ends, not its length; the message prints both, the
// length as the distance from j.
void TestExtendMatchGoldenInput(CheckContext& t) {
  const std::vector<uint8_t> src = readGolden(t, goldenText);
  for (size_t n = 0; n < extendMatchGoldenTestCases.size(); n++) {
    const ExtendMatchCase& c = extendMatchGoldenTestCases[n];
    const int64_t got = quazel::extendMatch(src, c.i, c.j);
    if (got != c.want) {
      t.ReportError("test #%d: i, j = %5d, %5d: got %5d (= j + %6d), want %5d (= j + %6d)", n, c.i,
                    c.j, got, got - c.j, c.want, c.want - c.j);
    }
  }
}

// Compares extendMatch with a plain loop on 40 bytes of 'x' that hold at most one 'y'. The 'y'
// moves from 39 down to 31, and the first round, with yIndex 40, has none, so that matches also
// run to the very end.
void TestExtendMatch(CheckContext& t) {
  constexpr int64_t n = 40;
  // The positions cluster around 0, 8, 32 and the end. 40 is one past the last byte: as j it
  // leaves nothing to compare, and the expected result is 40 itself.
  const int64_t indexes[] = {0, 1, 2, 7, 8, 9, 29, 30, 31, 32, 33, 34, 38, 39, 40};
  for (int64_t yIndex = 40; yIndex > 30; yIndex--) {
    std::vector<uint8_t> xxx(static_cast<size_t>(n), 'x');
    if (yIndex < n) {
      xxx[static_cast<size_t>(yIndex)] = 'y';
    }
    for (int64_t i : indexes) {
      for (int64_t j : indexes) {
        if (i >= j) {
          continue;
        }
        const int64_t got = quazel::extendMatch(xxx, i, j);
        int64_t want = j;
        // The bound is tested before the bytes are read, and a stays below want, so both reads are
        // in range. With yIndex 35, i 0 and j 30 the loop stops at 35, where 'x' meets 'y'.
        for (int64_t a = i;
             want < n && xxx[static_cast<size_t>(a)] == xxx[static_cast<size_t>(want)];) {
          a++;
          want++;
        }
        if (got != want) {
          t.ReportError("yIndex=%d, i=%d, j=%d: got %d, want %d", yIndex, i, j, got, want);
        }
      }
    }
  }
}

void TestEmitLiteral(CheckContext& t) {
  struct Case {
    int64_t length;
    Hex want;
  };
  // The rows hold only the header, which stores the length minus one. Up to 60 it fits in the tag:
  // 59 * 4 = 0xec. Length 61 needs the tag 0xf0 and one byte, 0x3c; length 257 needs 0xf4 and two
  // bytes, low byte first, for 0x0100.
  const Case cases[] = {
      {1, {0x00}},
      {2, {0x04}},
      {59, {0xe8}},
      {60, {0xec}},
      {61, {0xf0, 0x3c}},
      {62, {0xf0, 0x3d}},
      {254, {0xf0, 0xfd}},
      {255, {0xf0, 0xfe}},
      {256, {0xf0, 0xff}},
      {257, {0xf4, 0x00, 0x01}},
      {65534, {0xf4, 0xfd, 0xff}},
      {65535, {0xf4, 0xfe, 0xff}},
      {65536, {0xf4, 0xff, 0xff}},
  };
  std::vector<uint8_t> dst(70000);
  const std::vector<uint8_t> lit(65536, 0x99);
  for (const Case& c : cases) {
    const std::span<const uint8_t> literal(lit.data(), static_cast<size_t>(c.length));
    const auto n = static_cast<size_t>(quazel::emitLiteral(dst.data(), literal));
    const std::span<const uint8_t> got(dst.data(), n);
    // The size test must come first, because last() requires a count no larger than the span.
    if (n < literal.size() || cmp(got.last(literal.size()), literal)) {
      t.ReportError("length=%d: did not end with that many literal bytes", c.length);
      continue;
    }
    const auto header = got.first(n - literal.size());
    if (cmp(header, c.want)) {
      t.ReportError("length=%d:\ngot  % x\nwant % x", c.length, header, c.want);
    }
  }
}

void TestEmitCopy(CheckContext& t) {
  struct Case {
    int64_t offset;
    int64_t length;
    Hex want;
  };
  // The short two-byte form takes lengths 4 to 11 and offsets below 2048; 0x21 for offset 256
  // carries the offset's high bits in its top three. Other copies use three bytes, with at most 64
  // per element. Length 65 is split as 60 + 5, since 64 would leave 1, too short for the two-byte
  // form, while 68 splits as 64 + 4.
  const Case cases[] = {
      {8, 4, {0x01, 0x08}},
      {8, 11, {0x1d, 0x08}},
      {8, 12, {0x2e, 0x08, 0x00}},
      {8, 13, {0x32, 0x08, 0x00}},
      {8, 59, {0xea, 0x08, 0x00}},
      {8, 60, {0xee, 0x08, 0x00}},
      {8, 61, {0xf2, 0x08, 0x00}},
      {8, 62, {0xf6, 0x08, 0x00}},
      {8, 63, {0xfa, 0x08, 0x00}},
      {8, 64, {0xfe, 0x08, 0x00}},
      {8, 65, {0xee, 0x08, 0x00, 0x05, 0x08}},
      {8, 66, {0xee, 0x08, 0x00, 0x09, 0x08}},
      {8, 67, {0xee, 0x08, 0x00, 0x0d, 0x08}},
      {8, 68, {0xfe, 0x08, 0x00, 0x01, 0x08}},
      {8, 69, {0xfe, 0x08, 0x00, 0x05, 0x08}},
      {8, 80, {0xfe, 0x08, 0x00, 0x3e, 0x08, 0x00}},

      {256, 4, {0x21, 0x00}},
      {256, 11, {0x3d, 0x00}},
      {256, 12, {0x2e, 0x00, 0x01}},
      {256, 13, {0x32, 0x00, 0x01}},
      {256, 59, {0xea, 0x00, 0x01}},
      {256, 60, {0xee, 0x00, 0x01}},
      {256, 61, {0xf2, 0x00, 0x01}},
      {256, 62, {0xf6, 0x00, 0x01}},
      {256, 63, {0xfa, 0x00, 0x01}},
      {256, 64, {0xfe, 0x00, 0x01}},
      {256, 65, {0xee, 0x00, 0x01, 0x25, 0x00}},
      {256, 66, {0xee, 0x00, 0x01, 0x29, 0x00}},
      {256, 67, {0xee, 0x00, 0x01, 0x2d, 0x00}},
      {256, 68, {0xfe, 0x00, 0x01, 0x21, 0x00}},
      {256, 69, {0xfe, 0x00, 0x01, 0x25, 0x00}},
      {256, 80, {0xfe, 0x00, 0x01, 0x3e, 0x00, 0x01}},

      {2048, 4, {0x0e, 0x00, 0x08}},
      {2048, 11, {0x2a, 0x00, 0x08}},
      {2048, 12, {0x2e, 0x00, 0x08}},
      {2048, 13, {0x32, 0x00, 0x08}},
      {2048, 59, {0xea, 0x00, 0x08}},
      {2048, 60, {0xee, 0x00, 0x08}},
      {2048, 61, {0xf2, 0x00, 0x08}},
      {2048, 62, {0xf6, 0x00, 0x08}},
      {2048, 63, {0xfa, 0x00, 0x08}},
      {2048, 64, {0xfe, 0x00, 0x08}},
      {2048, 65, {0xee, 0x00, 0x08, 0x12, 0x00, 0x08}},
      {2048, 66, {0xee, 0x00, 0x08, 0x16, 0x00, 0x08}},
      {2048, 67, {0xee, 0x00, 0x08, 0x1a, 0x00, 0x08}},
      {2048, 68, {0xfe, 0x00, 0x08, 0x0e, 0x00, 0x08}},
      {2048, 69, {0xfe, 0x00, 0x08, 0x12, 0x00, 0x08}},
      {2048, 80, {0xfe, 0x00, 0x08, 0x3e, 0x00, 0x08}},
  };
  std::vector<uint8_t> dst(1024);
  for (const Case& c : cases) {
    const auto n = static_cast<size_t>(quazel::emitCopy(dst.data(), c.offset, c.length));
    const std::span<const uint8_t> got(dst.data(), n);
    if (cmp(got, c.want)) {
      t.ReportError("offset=%d, length=%d:\ngot  % x\nwant % x", c.offset, c.length, got, c.want);
    }
  }
}

}  // namespace quazel_test
