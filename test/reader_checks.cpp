// The stream Reader on hand-made streams and across Reset.
#include <string>
#include <string_view>
#include <vector>

#include "checks.h"
#include "quazel/io.h"
#include "quazel/stream.h"
#include "stream_check_util.h"
#include "test_util.h"

namespace quazel_test {
namespace {

using quazel::Error;
using quazel::IoResult;
using quazel::SpanSource;

// The stream identifier chunk, then the header of an uncompressed chunk of
// the given 24-bit body length.
std::vector<uint8_t> identifierAndStoredHeader(uint8_t l0, uint8_t l1, uint8_t l2) {
  return {0xff, 0x06, 0x00, 0x00, 0x71, 0x55, 0x61, 0x5a, 0x65, 0x4c, 0x01, l0, l1, l2};
}

Error readToEnd(std::span<const uint8_t> stream, std::vector<uint8_t>& out) {
  SpanSource source(stream);
  quazel::Reader r = quazel::NewReader(&source);
  return quazel::ReadAll(r, out);
}

}  // namespace

void TestReaderUncompressedDataOK(CheckContext& t) {
  std::vector<uint8_t> stream = identifierAndStoredHeader(0x08, 0x00, 0x00);
  for (uint8_t b : std::initializer_list<uint8_t>{0x68, 0x10, 0xe6, 0xb6, 0x61, 0x62, 0x63, 0x64}) {
    stream.push_back(b);
  }
  std::vector<uint8_t> got;
  if (Error err = readToEnd(stream, got)) {
    t.ReportFatal(err);
  }
  const std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
  if (text != "abcd") {
    t.ReportFatal("got %q, want %q", text, "abcd");
  }
}

void TestReaderUncompressedDataNoPayload(CheckContext& t) {
  const std::vector<uint8_t> stream = identifierAndStoredHeader(0x04, 0x00, 0x00);
  std::vector<uint8_t> got;
  if (Error err = readToEnd(stream, got); err != quazel::ErrCorrupt) {
    t.ReportFatal("got %v, want %v", err, quazel::ErrCorrupt);
  }
}

void TestReaderUncompressedDataTooLong(CheckContext& t) {
  // Body length 65541: a checksum and 65537 data bytes, one too many, yet
  // below the 76494 that would make the chunk unsupported.
  std::vector<uint8_t> stream = identifierAndStoredHeader(0x05, 0x00, 0x01);
  stream.resize(stream.size() + 65541, 0);
  std::vector<uint8_t> got;
  if (Error err = readToEnd(stream, got); err != quazel::ErrCorrupt) {
    t.ReportFatal("got %v, want %v", err, quazel::ErrCorrupt);
  }
}

void TestReaderReset(CheckContext& t) {
  const std::vector<uint8_t> gold = streamGold();
  quazel::MemoryBuffer buf;
  quazel::Writer w = quazel::NewWriter(&buf);
  if (IoResult r = w.Write(gold); r.err) {
    t.ReportFatal("Write: %v", r.err);
  }
  const std::vector<uint8_t> encoded(buf.bytes().begin(), buf.bytes().end());

  // A full decode follows each state a Reader can be left in: fresh,
  // half-read with data pending, failed and ended.
  enum class Kind { kEncoded, kInvalid, kPartial };
  const Kind sources[] = {Kind::kEncoded, Kind::kInvalid, Kind::kPartial, Kind::kEncoded,
                          Kind::kPartial, Kind::kInvalid, Kind::kEncoded, Kind::kEncoded};
  const std::string_view invalid = "invalid";

  quazel::Reader r = quazel::NewReader(nullptr);
  SpanSource source(std::span<const uint8_t>{});
  for (size_t i = 0; i < std::size(sources); i++) {
    if (sources[i] == Kind::kPartial) {
      source = SpanSource(encoded);
      r.Reset(&source);
      std::vector<uint8_t> p(101);
      if (IoResult res = r.Read(p); res.err) {
        t.ReportError("#%d: %v", i, res.err);
      }
      continue;
    }
    source = sources[i] == Kind::kEncoded ? SpanSource(encoded) : SpanSource(invalid);
    r.Reset(&source);
    std::vector<uint8_t> got;
    const Error err = quazel::ReadAll(r, got);
    if (sources[i] == Kind::kInvalid) {
      if (!err) {
        t.ReportError("#%d: got no error, want one", i);
      }
      continue;
    }
    if (err) {
      t.ReportError("#%d: %v", i, err);
    } else if (Error e = cmp(got, gold)) {
      t.ReportError("#%d: %v", i, e);
    }
  }
}

}  // namespace quazel_test
