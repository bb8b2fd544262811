// The check and benchmark harness of the quazel runner.
//
// A check is a function taking a CheckContext; a benchmark one taking a
// BenchContext. RunAll parses the command line, selects entries with the
// matcher, runs the selected checks in table order and then, when a
// benchmark pattern was given and every selected check passed, the selected
// benchmarks (timed by Google Benchmark).
#ifndef QUAZEL_TEST_HARNESS_HARNESS_H_
#define QUAZEL_TEST_HARNESS_HARNESS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/format.h"
#include "quazel/errors.h"

namespace harness {

// The handle of one running check or benchmark.
class RunContext {
 public:
  virtual ~RunContext() = default;

  // Records a failure; the check goes on.
  template <typename... Args>
  void ReportError(std::string_view format, const Args&... args) {
    RecordFailure(Format(format, args...));
  }

  // Records a failure and ends the check or benchmark at once.
  template <typename... Args>
  [[noreturn]] void ReportFatal(std::string_view format, const Args&... args) {
    Fatal(Format(format, args...));
  }
  [[noreturn]] void ReportFatal(const quazel::Error& err) { Fatal(std::string(err.message())); }

  // Records the message and ends the check at once, marking it skipped
  // (unless a failure was recorded before).
  template <typename... Args>
  [[noreturn]] void SkipCheck(std::string_view format, const Args&... args) {
    Skip(Format(format, args...));
  }

  // True for a BenchContext.
  [[nodiscard]] virtual bool IsBenchmark() const { return false; }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool skipped() const { return skipped_; }
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

 protected:
  void RecordFailure(std::string message);
  [[noreturn]] void Fatal(std::string message);
  [[noreturn]] void Skip(std::string message);

 private:
  bool failed_ = false;
  bool skipped_ = false;
  std::vector<std::string> messages_;
};

class CheckContext : public RunContext {};

class BenchContext : public RunContext {
 public:
  // The clock starts here.
  explicit BenchContext(int64_t iterations);

  bool IsBenchmark() const override { return true; }

  // How many times the timed loop must run in this call.
  [[nodiscard]] int64_t Iterations() const { return iterations_; }
  // Bytes processed by one iteration.
  void SetBytes(int64_t n) { bytes_ = n; }
  // Restarts the clock: preparation before this call is not measured.
  void ResetTimer();

  [[nodiscard]] int64_t bytes() const { return bytes_; }
  // Seconds from the last ResetTimer (or construction) to now.
  [[nodiscard]] double ElapsedSeconds() const;

 private:
  int64_t iterations_;
  int64_t bytes_ = 0;
  int64_t start_ns_ = 0;
};

// Thrown by ReportFatal and SkipCheck to end a check; caught by RunAll.
struct EndOfCheck {};

struct TestEntry {
  const char* name;
  void (*fn)(CheckContext&);
};
struct BenchEntry {
  const char* name;
  void (*fn)(BenchContext&);
};
struct ExampleEntry {
  const char* name;
  void (*fn)();
};

struct MatchResult {
  bool result = false;
  quazel::Error err;
};
using Matcher = MatchResult (*)(std::string_view pat, std::string_view str);

// Runs the registry as the command line asks and returns the exit status.
int RunAll(int argc, char** argv, Matcher matcher, std::span<const TestEntry> tests,
           std::span<const BenchEntry> benchmarks, std::span<const ExampleEntry> examples);

}  // namespace harness

#endif  // QUAZEL_TEST_HARNESS_HARNESS_H_
