// Small builders of byte sequences shared by the unit tests.
#ifndef QUAZEL_TEST_UNIT_TEST_HELPERS_H_
#define QUAZEL_TEST_UNIT_TEST_HELPERS_H_

#include <cstdint>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_helpers {

using Buf = std::vector<uint8_t>;

// The bytes of a text.
inline Buf bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Bytes written as two-digit hexadecimal numbers separated by white space,
// as the format's documents write them: "fe 08 00" -> {0xfe, 0x08, 0x00}.
inline Buf hexBytes(std::string_view hex) {
  Buf out;
  std::istringstream in{std::string(hex)};
  for (std::string byte; in >> byte;) {
    out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

// The parts one after the other.
inline Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Incompressible bytes, the same for the same seed.
inline Buf noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Buf b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace test_helpers

#endif  // QUAZEL_TEST_UNIT_TEST_HELPERS_H_
