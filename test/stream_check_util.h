// Inputs and helpers shared by the stream writer and reader checks.
#ifndef QUAZEL_TEST_STREAM_CHECK_UTIL_H_
#define QUAZEL_TEST_STREAM_CHECK_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quazel/stream.h"

namespace quazel_test {

// A line of 35 bytes, newline included, repeated 10000 times: 350000 bytes
// that compress into six chunks.
inline std::vector<uint8_t> streamGold() {
  constexpr std::string_view line = "The quick brown fox jumps over it.\n";
  static_assert(line.size() == 35);
  std::vector<uint8_t> gold;
  gold.reserve(line.size() * 10000);
  for (int k = 0; k < 10000; k++) {
    gold.insert(gold.end(), line.begin(), line.end());
  }
  return gold;
}

// Closes a writer on every way out of a scope, ReportFatal included.
class CloseOnExit {
 public:
  explicit CloseOnExit(quazel::Writer& w) : w_(w) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { (void)w_.Close(); }

 private:
  quazel::Writer& w_;
};

}  // namespace quazel_test

#endif  // QUAZEL_TEST_STREAM_CHECK_UTIL_H_
