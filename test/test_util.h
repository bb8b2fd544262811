// Helpers shared by the checks: byte comparison and the block round trip.
#ifndef QUAZEL_TEST_TEST_UTIL_H_
#define QUAZEL_TEST_TEST_UTIL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quazel/errors.h"

namespace quazel_test {

// None when `a` (obtained) and `b` (expected) hold the same bytes; otherwise
// "got %d bytes, want %d" or "byte #%d: got 0x%02x, want 0x%02x".
quazel::Error cmp(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Encodes `b` into `ebuf`, decodes the result into `dbuf` and compares.
quazel::Error roundtrip(std::span<const uint8_t> b, std::span<uint8_t> ebuf,
                        std::span<uint8_t> dbuf);

// Reads the whole file at `path` into `out`; on failure returns an error
// naming the operation, the path and the system's reason.
quazel::Error readWholeFile(const std::string& path, std::vector<uint8_t>& out);

// `s` with its first letter in lower case, as messages are: "Permission
// denied" -> "permission denied".
std::string lowerFirst(std::string s);

// The text of an errno value in lower case: "no such file or directory".
std::string errnoText(int err);

// Makes the directory that holds the running program the working
// directory. The runner's data lies beside it in the build directory
// ("testdata", "cmd/quazeltool/quazeltool"), so that it finds them
// wherever it was started from.
quazel::Error enterProgramDirectory();

// The bytes of a text.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quazel_test

#endif  // QUAZEL_TEST_TEST_UTIL_H_
