// A runner over a small registry of made-up checks and benchmarks, each of
// which ends in a known way, so that the harness's selection, order,
// reporting and exit status can be observed from outside the process.
#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <thread>

#include "flags.h"
#include "harness/harness.h"
#include "matcher.h"
#include "quazel/errors.h"

namespace {

using harness::BenchContext;
using harness::CheckContext;

void Ran(const char* name) {
  std::printf("ran %s\n", name);
  std::fflush(stdout);
}

void CheckPass(CheckContext&) { Ran("CheckPass"); }

void CheckErrors(CheckContext& t) {
  Ran("CheckErrors");
  t.ReportError("first: got %d, want %d", 1, 2);
  t.ReportError("second\nline two");
  Ran("CheckErrors after errors");
}

void CheckFatal(CheckContext& t) {
  Ran("CheckFatal");
  t.ReportFatal(quazel::ErrCorrupt);
  Ran("CheckFatal after fatal");  // must never print
}

void CheckSkip(CheckContext& t) {
  Ran("CheckSkip");
  t.SkipCheck("skipping %s", "now");
}

void CheckErrorThenSkip(CheckContext& t) {
  Ran("CheckErrorThenSkip");
  t.ReportError("broken before the skip");
  t.SkipCheck("skipped after a failure");
}

void CheckThrows(CheckContext&) {
  Ran("CheckThrows");
  throw std::runtime_error("boom");
}

void CheckDownload(CheckContext&) {
  std::printf("download=%s\n", FLAGS_download ? "true" : "false");
  std::fflush(stdout);
}

void BenchPass(BenchContext& b) {
  std::fprintf(stderr, "BenchPass iterations=%lld\n", static_cast<long long>(b.Iterations()));
  b.SetBytes(1000);
  b.ResetTimer();
  volatile int64_t sink = 0;
  for (int64_t i = 0; i < b.Iterations(); i++) sink = sink + i;
}

// 100ms of preparation, then 1ms an iteration: only the latter is measured.
void BenchTimer(BenchContext& b) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.ResetTimer();
  for (int64_t i = 0; i < b.Iterations(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void BenchSkip(BenchContext& b) { b.SkipCheck("no corpus"); }

void BenchFail(BenchContext& b) { b.ReportFatal("bench broke at %d", 7); }

// Not in alphabetical order, so that table order shows.
const harness::TestEntry kTests[] = {
    {"CheckPass", CheckPass},
    {"CheckErrors", CheckErrors},
    {"CheckFatal", CheckFatal},
    {"CheckSkip", CheckSkip},
    {"CheckErrorThenSkip", CheckErrorThenSkip},
    {"CheckThrows", CheckThrows},
    {"CheckDownload", CheckDownload},
};
const harness::BenchEntry kBenchmarks[] = {
    {"BenchPass", BenchPass},
    {"BenchTimer", BenchTimer},
    {"BenchSkip", BenchSkip},
    {"BenchFail", BenchFail},
};

}  // namespace

int main(int argc, char** argv) {
  return harness::RunAll(argc, argv, quazel_test::matchString, kTests, kBenchmarks, {});
}
