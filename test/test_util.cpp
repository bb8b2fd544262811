#include "test_util.h"

#include "harness/format.h"
#include "quazel/block.h"

namespace quazel_test {

quazel::Error cmp(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) {
    return harness::Errorf("got %d bytes, want %d", a.size(), b.size());
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) {
      return harness::Errorf("byte #%d: got 0x%02x, want 0x%02x", i, a[i], b[i]);
    }
  }
  return {};
}

quazel::Error roundtrip(std::span<const uint8_t> b, std::span<uint8_t> ebuf,
                        std::span<uint8_t> dbuf) {
  quazel::Bytes encoded = quazel::Encode(ebuf, b);
  auto [decoded, err] = quazel::Decode(dbuf, encoded);
  if (err) {
    return harness::Errorf("decoding error: %v", err);
  }
  if (quazel::Error e = cmp(decoded, b)) {
    return harness::Errorf("roundtrip mismatch: %v", e);
  }
  return {};
}

}  // namespace quazel_test
