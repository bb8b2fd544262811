// Decoder conformance: bad preambles, hand-made blocks covering every tag
// kind and failure rule, an exhaustive sweep of short copies with a guard
// against writes past the decoded length, and a model of the slow forward
// copy's overrun bound.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "block/block_internal.h"
#include "checks.h"
#include "test_util.h"

namespace quazel_test {
namespace {

using quazel::ErrCorrupt;
using quazel::Error;
using Bytes = std::vector<uint8_t>;

// Destinations are pre-filled with marker bytes 0xA0 + (j mod 37); the
// inputs and outputs of the checks below hold none of these values, so a
// marker that changed was written by the decoder.
constexpr uint8_t markerFirst = 0xa0;
// The values run from 0xa0 to 0xc4. The period of 37 is no multiple of 8 or 16, so even a stray
// block copied that far along the untouched tail changes the markers there.
constexpr int markerCount = 37;

uint8_t marker(size_t j) { return static_cast<uint8_t>(markerFirst + j % markerCount); }

void fillMarkers(std::span<uint8_t> buf) {
  for (size_t j = 0; j < buf.size(); j++) {
    buf[j] = marker(j);
  }
}

// The first byte of `b` that looks like a marker, or -1.
int firstMarkerByte(std::span<const uint8_t> b) {
  for (uint8_t c : b) {
    if (c >= markerFirst && c < markerFirst + markerCount) {
      return c;
    }
  }
  return -1;
}

Bytes hex(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The input starts with the decoded length as a varint, and want stays empty in the rows that must
// fail.
struct DecodeCase {
  const char* desc;
  Bytes input;
  Bytes want;
  Error wantErr;
};

std::vector<DecodeCase> decodeCases() {
  const Error none;
  const Error& corrupt = ErrCorrupt;
  // 0x28 is the decoded length 40, and 0x9c is a literal tag: 39, one less than the length, above
  // the two tag bits 00. The bytes 0 to 39 all differ, so a lost or shifted byte changes the
  // result.
  Bytes forty = hex({0x28, 0x9c});
  for (uint8_t k = 0; k < 40; k++) {
    forty.push_back(k);
  }
  Bytes fortyWant(forty.begin() + 2, forty.end());
  const Bytes fff = hex({0xff, 0xff, 0xff});
  // To read a row, split each tag byte: the low two bits pick the kind. 0x08 is a literal with 2
  // above them, so length 3; 0xf0 holds 60, which means that one byte with the length minus one
  // follows. 0x15 is tagCopy1 with 5 in the next three bits, so length 4 + 5 = 9, and its top
  // three bits, here zero, extend the offset byte 0x04.
  return {
      {"decodedLen=0; valid input", hex({0x00}), {}, none},
      {"decodedLen=3; tagLiteral, 0-byte length; length=3; valid input",
       hex({0x03, 0x08, 0xff, 0xff, 0xff}), fff, none},
      {"decodedLen=2; tagLiteral, 0-byte length; length=3; not enough dst bytes",
       hex({0x02, 0x08, 0xff, 0xff, 0xff}),
       {},
       corrupt},
      {"decodedLen=3; tagLiteral, 0-byte length; length=3; not enough src bytes",
       hex({0x03, 0x08, 0xff, 0xff}),
       {},
       corrupt},
      {"decodedLen=40; tagLiteral, 0-byte length; length=40; valid input", forty, fortyWant, none},
      {"decodedLen=1; tagLiteral, 1-byte length; not enough length bytes",
       hex({0x01, 0xf0}),
       {},
       corrupt},
      {"decodedLen=3; tagLiteral, 1-byte length; length=3; valid input",
       hex({0x03, 0xf0, 0x02, 0xff, 0xff, 0xff}), fff, none},
      {"decodedLen=1; tagLiteral, 2-byte length; not enough length bytes",
       hex({0x01, 0xf4, 0x00}),
       {},
       corrupt},
      {"decodedLen=3; tagLiteral, 2-byte length; length=3; valid input",
       hex({0x03, 0xf4, 0x02, 0x00, 0xff, 0xff, 0xff}), fff, none},
      {"decodedLen=1; tagLiteral, 3-byte length; not enough length bytes",
       hex({0x01, 0xf8, 0x00, 0x00}),
       {},
       corrupt},
      {"decodedLen=3; tagLiteral, 3-byte length; length=3; valid input",
       hex({0x03, 0xf8, 0x02, 0x00, 0x00, 0xff, 0xff, 0xff}), fff, none},
      {"decodedLen=1; tagLiteral, 4-byte length; not enough length bytes",
       hex({0x01, 0xfc, 0x00, 0x00, 0x00}),
       {},
       corrupt},
      {"decodedLen=1; tagLiteral, 4-byte length; length=3; not enough dst bytes",
       hex({0x01, 0xfc, 0x02, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff}),
       {},
       corrupt},
      {"decodedLen=4; tagLiteral, 4-byte length; length=3; not enough src bytes",
       hex({0x04, 0xfc, 0x02, 0x00, 0x00, 0x00, 0xff}),
       {},
       corrupt},
      {"decodedLen=3; tagLiteral, 4-byte length; length=3; valid input",
       hex({0x03, 0xfc, 0x02, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff}), fff, none},
      {"decodedLen=4; tagCopy1, 1 extra length|offset byte; not enough extra bytes",
       hex({0x04, 0x01}),
       {},
       corrupt},
      {"decodedLen=4; tagCopy2, 2 extra length|offset bytes; not enough extra bytes",
       hex({0x04, 0x02, 0x00}),
       {},
       corrupt},
      {"decodedLen=4; tagCopy4; unsupported COPY_4 tag",
       hex({0x04, 0x03, 0x00, 0x00, 0x00, 0x00}),
       {},
       quazel::errUnsupportedCopy4Tag},
      {"decodedLen=4; tagLiteral (4 bytes \"abcd\"); valid input",
       hex({0x04, 0x0c, 'a', 'b', 'c', 'd'}), text("abcd"), none},
      {"decodedLen=13; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=9 offset=4; valid input",
       hex({0x0d, 0x0c, 'a', 'b', 'c', 'd', 0x15, 0x04}), text("abcdabcdabcda"), none},
      {"decodedLen=8; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=4; valid input",
       hex({0x08, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x04}), text("abcdabcd"), none},
      {"decodedLen=8; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=2; valid input",
       hex({0x08, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x02}), text("abcdcdcd"), none},
      {"decodedLen=8; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=1; valid input",
       hex({0x08, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x01}), text("abcddddd"), none},
      {"decodedLen=8; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=0; zero offset",
       hex({0x08, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x00}),
       {},
       corrupt},
      {"decodedLen=9; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=4; inconsistent "
       "dLen",
       hex({0x09, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x04}),
       {},
       corrupt},
      {"decodedLen=8; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=5; offset too "
       "large",
       hex({0x08, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x05}),
       {},
       corrupt},
      {"decodedLen=7; tagLiteral (4 bytes \"abcd\"); tagCopy1; length=4 offset=4; length too "
       "large",
       hex({0x07, 0x0c, 'a', 'b', 'c', 'd', 0x01, 0x04}),
       {},
       corrupt},
      {"decodedLen=6; tagLiteral (4 bytes \"abcd\"); tagCopy2; length=2 offset=3; valid input",
       hex({0x06, 0x0c, 'a', 'b', 'c', 'd', 0x06, 0x03, 0x00}), text("abcdbc"), none},
  };
}

}  // namespace

// Passes each bad preamble to both DecodedLen and Decode, so that neither can accept a length the
// other refuses.
void TestInvalidVarint(CheckContext& t) {
  struct Case {
    const char* desc;
    Bytes input;
  };
  // The last input is the smallest length that does not fit in 32 bits: four groups of seven zero
  // bits, then 0x10 shifted left by 28, which makes 2^32.
  const Case cases[] = {
      {"invalid varint, final byte has continuation bit set", hex({0xff})},
      {"invalid varint, value overflows uint64",
       hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00})},
      {"valid varint (as uint64), but value overflows uint32", hex({0x80, 0x80, 0x80, 0x80, 0x10})},
  };
  for (const Case& c : cases) {
    const Bytes input = c.input;
    if (Error err = quazel::DecodedLen(input).err; !(err == ErrCorrupt)) {
      t.ReportError("%s: DecodedLen: got %v, want ErrCorrupt", c.desc, err);
    }
    if (Error err = quazel::Decode({}, input).err; !(err == ErrCorrupt)) {
      t.ReportError("%s: Decode: got %v, want ErrCorrupt", c.desc, err);
    }
  }
}

// A row must first suit the overrun test: no marker byte in the input, and a readable decoded
// length that fits dBuf. A row that breaks this is reported and skipped, since an intact tail
// would prove nothing for it.
void TestDecode(CheckContext& t) {
  constexpr size_t dstLen = 100;
  std::array<uint8_t, dstLen> dBuf{};
  const std::vector<DecodeCase> cases = decodeCases();
  for (size_t i = 0; i < cases.size(); i++) {
    const DecodeCase& c = cases[i];
    const Bytes input = c.input;
    if (int b = firstMarkerByte(input); b >= 0) {
      t.ReportError("#%d (%s): input shouldn't contain %#02x\ninput: % x", i, c.desc, b, input);
      continue;
    }
    uint64_t dLen = 0;
    if (quazel::readUvarint(input, dLen) == 0) {
      t.ReportError("#%d (%s): invalid varint-encoded dLen", i, c.desc);
      continue;
    }
    if (dLen > dstLen) {
      t.ReportError("#%d (%s): dLen %d is too large", i, c.desc, dLen);
      continue;
    }
    fillMarkers(dBuf);
    auto [got, err] = quazel::Decode(dBuf, input);
    // The bytes are compared even when an error is expected, so a failing Decode that hands back a
    // partial result is reported as well.
    if (got.str() !=
            std::string_view(reinterpret_cast<const char*>(c.want.data()), c.want.size()) ||
        !(err == c.wantErr)) {
      t.ReportError("#%d (%s):\ngot  %q, %v\nwant %q, %v", i, c.desc, got.str(), err,
                    std::span<const uint8_t>(c.want), c.wantErr);
      continue;
    }
    // This also runs for the corrupt rows: a decode that gives up may leave bytes below dLen half
    // written, but must touch nothing from dLen on. With dLen 3 the loop checks indexes 3 to 99.
    for (size_t j = dLen; j < dstLen; j++) {
      if (dBuf[j] != marker(j)) {
        t.ReportError(
            "#%d (%s): Decode overrun: dBuf[%d] was modified: got %#02x, want %#02x\ndBuf: % x", i,
            c.desc, j, dBuf[j], marker(j), std::span<const uint8_t>(dBuf));
        break;
      }
    }
  }
}

// Decodes 18 * 18 * 19 = 6156 generated blocks, each an 18-byte literal, one copy and an optional
// literal suffix. Lengths and offsets fall on both sides of 8 and 16, and the suffix varies the
// room left after the copy from none to 18 bytes. The output is at most 54 bytes, so at least 74
// markers of the 128-byte buffer remain to show an overrun.
void TestDecodeLengthOffset(CheckContext& t) {
  // No letter occurs twice across the two strings, so a copy from the wrong offset gives wrong
  // text. The 18 bytes of prefix also make every offset up to 18 valid.
  constexpr std::string_view prefix = "abcdefghijklmnopqr";
  constexpr std::string_view suffix = "ABCDEFGHIJKLMNOPQR";
  constexpr size_t bufLen = 128;
  std::vector<uint8_t> inputBuf(bufLen), gotBuf(bufLen), wantBuf(bufLen);

  for (int length = 1; length <= 18; length++) {
    for (int offset = 1; offset <= 18; offset++) {
      for (int suffixLen = 0; suffixLen <= 18; suffixLen++) {
        const int totalLen = static_cast<int>(prefix.size()) + length + suffixLen;

        size_t n = static_cast<size_t>(
            quazel::putUvarint(inputBuf.data(), static_cast<uint64_t>(totalLen)));
        inputBuf[n++] = 0x44;  // a literal of 18 bytes
        std::memcpy(&inputBuf[n], prefix.data(), prefix.size());
        n += prefix.size();
        inputBuf[n++] = static_cast<uint8_t>(4 * (length - 1) + 2);  // tagCopy2
        inputBuf[n++] = static_cast<uint8_t>(offset);
        inputBuf[n++] = 0x00;
        // A literal tag stores the length minus one and cannot express an empty literal, so
        // without a suffix the block ends with the copy.
        if (suffixLen > 0) {
          inputBuf[n++] = static_cast<uint8_t>(4 * (suffixLen - 1));
          std::memcpy(&inputBuf[n], suffix.data(), static_cast<size_t>(suffixLen));
          n += static_cast<size_t>(suffixLen);
        }
        const std::span<const uint8_t> input(inputBuf.data(), n);

        fillMarkers(gotBuf);
        auto [got, err] = quazel::Decode(gotBuf, input);
        if (err) {
          t.ReportError("length=%d, offset=%d; suffixLen=%d: %v", length, offset, suffixLen, err);
          continue;
        }

        size_t w = 0;
        std::memcpy(wantBuf.data(), prefix.data(), prefix.size());
        w += prefix.size();
        // Going one byte at a time lets the source run into bytes written just before, as a copy
        // longer than its offset requires: offset 2 and length 4 append "qrqr" to the prefix.
        for (int k = 0; k < length; k++, w++) {
          wantBuf[w] = wantBuf[w - static_cast<size_t>(offset)];
        }
        std::memcpy(&wantBuf[w], suffix.data(), static_cast<size_t>(suffixLen));
        w += static_cast<size_t>(suffixLen);
        const std::span<const uint8_t> want(wantBuf.data(), w);

        if (int b = firstMarkerByte(input); b >= 0) {
          t.ReportError(
              "length=%d, offset=%d; suffixLen=%d: input shouldn't contain %#02x\ninput: % x",
              length, offset, suffixLen, b, input);
          continue;
        }
        bool overrun = false;
        for (size_t j = static_cast<size_t>(totalLen); j < bufLen; j++) {
          if (gotBuf[j] != marker(j)) {
            t.ReportError(
                "length=%d, offset=%d; suffixLen=%d; totalLen=%d: Decode overrun: gotBuf[%d] was "
                "modified: got %#02x, want %#02x\ngotBuf: % x",
                length, offset, suffixLen, totalLen, j, gotBuf[j], marker(j),
                std::span<const uint8_t>(gotBuf));
            overrun = true;
            break;
          }
        }
        if (overrun) {
          continue;
        }
        // A marker among the expected bytes could match a position the decoder never wrote and
        // hide a gap in its output.
        if (int b = firstMarkerByte(want); b >= 0) {
          t.ReportError(
              "length=%d, offset=%d; suffixLen=%d: want shouldn't contain %#02x\nwant: % x", length,
              offset, suffixLen, b, want);
          continue;
        }
        if (cmp(got, want)) {
          t.ReportError("length=%d, offset=%d; suffixLen=%d:\ninput % x\ngot   % x\nwant  % x",
                        length, offset, suffixLen, input, got, want);
        }
      }
    }
  }
}

// Works on positions only and never calls the decoder: it follows a copy made of 8-byte stores and
// records the highest position they reach. After every doubling step d + l equals base + length,
// so the end position comes out right even when the doubling overshoots and l turns negative.
void TestSlowForwardCopyOverrun(CheckContext& t) {
  constexpr int64_t base = 100;
  for (int64_t length = 1; length <= 17; length++) {
    for (int64_t offset = 1; offset <= 17; offset++) {
      int64_t highWaterMark = base;
      int64_t d = base;
      int64_t l = length;
      int64_t o = offset;
      // While the source is less than 8 bytes behind, an 8-byte store yields only o correct bytes,
      // so d advances by o and the distance doubles. Offset 3 needs two rounds, 3 and 6, before 12
      // ends the loop.
      while (o < 8) {
        highWaterMark = std::max(highWaterMark, d + 8);
        l -= o;
        d += o;
        o += o;
      }
      int64_t fill = d;
      d += l;
      for (; l > 0; l -= 8) {
        highWaterMark = std::max(highWaterMark, fill + 8);
        fill += 8;
      }
      const int64_t want = base + length;
      const int64_t overrun = highWaterMark - want;
      // A negative overrun would mean that the stores fell short of the end. The limit of 10 is
      // reached: length 1 and offset 1 store at 100, 101 and 103, so the mark is 111 while the
      // copy ends at 101.
      if (d != want || overrun < 0 || overrun > 10) {
        t.ReportError(
            "length=%d, offset=%d: d and overrun: got (%d, %d), want (%d, something in [0, 10])",
            length, offset, d, overrun, want);
      }
    }
  }
}

}  // namespace quazel_test
