/*
 * Compares bytes, drives the block round trip and wraps file and directory calls, reporting
 * failure through a returned quazel::Error that is empty on success. The round trip passes
 * Encode's result to Decode and leaves the verdict to cmp, while system failures get their wording
 * from errnoText. Changing the working directory affects the whole process, so it has to happen
 * before relative paths are used.
 */
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "harness/format.h"
#include "quazel/block.h"

namespace quazel_test {

// Lengths are compared first, which keeps b[i] in range; only the first differing byte is
// reported.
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

std::string lowerFirst(std::string s) {
  if (!s.empty()) {
    // The cast matters because tolower is undefined for negative values other than EOF, and char
    // may be signed.
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

quazel::Error enterProgramDirectory() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return harness::Errorf("cannot find the program's directory: readlink /proc/self/exe: %s",
                           errnoText(ec.value()));
  }
  std::filesystem::current_path(self.parent_path(), ec);
  if (ec) {
    return harness::Errorf("chdir %s: %s", self.parent_path().string(), errnoText(ec.value()));
  }
  return {};
}

quazel::Error readWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  // Old contents are dropped even if the open fails; after a read error, out keeps the bytes read
  // so far.
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return harness::Errorf("open %s: %s", path, errnoText(errno));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return harness::Errorf("read %s: %s", path, errnoText(e));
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
