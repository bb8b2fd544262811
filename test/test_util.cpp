#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

quazel::Error readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return harness::Errorf("open %s: %s", path, std::strerror(errno));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return harness::Errorf("read %s: %s", path, std::strerror(e));
    }
    if (n == 0) {
      break;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return {};
}

}  // namespace quazel_test
