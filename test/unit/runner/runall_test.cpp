// RunAll, observed from outside: the fake runner is started with a command
// line and its output and exit status are examined.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quazel/errors.h"

namespace {

struct Outcome {
  // Stays -1 when the process did not exit normally, a value that no real exit status can have.
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Single quotes keep the shell from interpreting patterns such as ( or CheckPass|CheckFatal. A
// quote inside the text has to close the string, add an escaped quote and open it again: it's
// becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A file that cannot be opened reads as an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the durations of "--- PASS: Name (0.01s)" lines by "(T)", so
// that the report can be compared however long the run took.
std::string WithoutTimes(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t open = line.rfind(" (");
    // All three conditions must hold, so other lines that contain parentheses stay as they are.
    // "--- PASS: CheckPass (0.01s)" becomes "--- PASS: CheckPass (T)".
    if (line.starts_with("--- ") && open != std::string::npos && line.ends_with("s)")) {
      line = line.substr(0, open) + " (T)";
    }
    // getline drops the line ending and this puts it back, so text without a final newline gains
    // one.
    out += line + "\n";
  }
  return out;
}

// Runs the fake runner through the shell with its two streams sent to separate files, then reads
// them back with the durations removed. The process id in the file names keeps test processes that
// run at the same time from overwriting each other's output.
Outcome RunFake(const std::vector<std::string>& args) {
  const std::string dir = ::testing::TempDir();
  const std::string out_path = dir + "/fake_runner.out." + std::to_string(getpid());
  const std::string err_path = dir + "/fake_runner.err." + std::to_string(getpid());
  std::string cmd = ShellQuote(QUAZEL_FAKE_RUNNER);
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += ShellQuote(a);
  }
  cmd += " >";
  cmd += ShellQuote(out_path);
  cmd += " 2>";
  cmd += ShellQuote(err_path);
  int raw = std::system(cmd.c_str());
  Outcome o;
  // std::system returns a wait status, which holds an exit code only after a normal exit.
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = WithoutTimes(ReadWhole(out_path));
  o.err = WithoutTimes(ReadWhole(err_path));
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return o;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Positions of the "ran X" lines, in the order they were printed.
std::vector<std::string> RanLines(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The four characters of "ran " are dropped and the rest of the line is kept whole, so "ran
    // CheckErrors after errors" gives "CheckErrors after errors".
    if (line.starts_with("ran ")) names.push_back(line.substr(4));
  }
  return names;
}

// The text of `field` in the benchmark object named `name` of a Google
// Benchmark JSON report; empty when there is none.
std::string JsonField(const std::string& json, const std::string& name, const std::string& field) {
  // This is a text search and not a JSON parser. It relies on the report's exact spacing, on the
  // field coming after the name, and on the object holding no nested braces, since the first
  // closing brace is taken as its end.
  size_t object = json.find("\"name\": \"" + name + "\"");
  if (object == std::string::npos) return {};
  size_t end = json.find('}', object);
  size_t at = json.find("\"" + field + "\": ", object);
  // A match beyond the closing brace belongs to a later benchmark and counts as absent.
  if (at == std::string::npos || at > end) return {};
  // The extra 4 covers the two quotes, the colon and the space around the field name.
  at += field.size() + 4;
  // Quotes around a string value are kept, which is why time_unit is compared with "\"ns\"" below.
  size_t stop = json.find_first_of(",\n}", at);
  return json.substr(at, stop - at);
}

TEST(RunAllTest, RunsEveryCheckInTableOrderAndNoBenchmark) {
  Outcome o = RunFake({});
  EXPECT_EQ(o.status, 1);
  // The list has no "CheckFatal after fatal", since a fatal report ends the check at once.
  // CheckDownload is missing only because it prints no "ran" line.
  EXPECT_EQ(RanLines(o.out), (std::vector<std::string>{
                                 "CheckPass", "CheckErrors", "CheckErrors after errors",
                                 "CheckFatal", "CheckSkip", "CheckErrorThenSkip", "CheckThrows"}));
  EXPECT_FALSE(Has(o.err, "BenchPass")) << o.err;
  // CheckPass and CheckDownload pass. CheckErrors, CheckFatal, CheckErrorThenSkip and CheckThrows
  // fail, which leaves CheckSkip as the one skip.
  EXPECT_TRUE(Has(o.out, "\n2 passed, 4 failed, 1 skipped\n")) << o.out;
}

TEST(RunAllTest, ReportsFailuresAndSkipsUnderTheirNames) {
  Outcome o = RunFake({});
  EXPECT_FALSE(Has(o.out, "--- PASS")) << "passes are listed only with -v\n" << o.out;
  // Later lines of a message are indented further than its first, so they can be told from a new
  // message.
  EXPECT_TRUE(Has(o.out,
                  "--- FAIL: CheckErrors (T)\n"
                  "    first: got 1, want 2\n"
                  "    second\n"
                  "        line two\n"))
      << o.out;
  EXPECT_TRUE(Has(o.out, "--- FAIL: CheckFatal (T)\n    quazel: corrupt input\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "--- SKIP: CheckSkip (T)\n    skipping now\n")) << o.out;
  // An error reported before a skip keeps the check a failure, and both messages are listed.
  EXPECT_TRUE(Has(o.out,
                  "--- FAIL: CheckErrorThenSkip (T)\n"
                  "    broken before the skip\n"
                  "    skipped after a failure\n"))
      << o.out;
  EXPECT_TRUE(Has(o.out, "--- FAIL: CheckThrows (T)\n    unexpected exception: boom\n")) << o.out;
}

TEST(RunAllTest, VerboseListsEveryCheck) {
  Outcome o = RunFake({"-v", "-run", "^CheckPass$"});
  EXPECT_EQ(o.status, 0);
  // The whole output is compared, so an additional line would fail the test too.
  EXPECT_EQ(o.out,
            "=== RUN   CheckPass\n"
            "ran CheckPass\n"
            "--- PASS: CheckPass (T)\n"
            "1 passed, 0 failed, 0 skipped\n");
}

TEST(RunAllTest, RunPatternSelectsByUnanchoredSearch) {
  Outcome o = RunFake({"-run=Skip"});
  EXPECT_EQ(RanLines(o.out), (std::vector<std::string>{"CheckSkip", "CheckErrorThenSkip"}));
  EXPECT_EQ(o.status, 1);  // CheckErrorThenSkip failed before it skipped
  EXPECT_TRUE(Has(o.out, "0 passed, 1 failed, 1 skipped")) << o.out;
}

TEST(RunAllTest, SkipsAloneExitZero) {
  Outcome o = RunFake({"--run", "^CheckSkip$"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "0 passed, 0 failed, 1 skipped")) << o.out;
}

TEST(RunAllTest, InvalidRunPatternEndsBeforeAnyCheck) {
  Outcome o = RunFake({"-run", "("});
  // An invalid pattern exits with 1, whereas a malformed command line exits with 2.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(RanLines(o.out).empty()) << o.out;
  EXPECT_TRUE(Has(o.err, "invalid regexp for -run")) << o.err;
}

TEST(RunAllTest, InvalidBenchPatternEndsBeforeAnything) {
  // The -run pattern is valid and would select a check, so the absence of "ran" lines shows that
  // both patterns are examined before anything runs.
  Outcome o = RunFake({"-run", "CheckPass", "-bench", "[z-a]"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(RanLines(o.out).empty()) << o.out;
  EXPECT_TRUE(Has(o.err, "invalid regexp for -bench")) << o.err;
}

TEST(RunAllTest, NoBenchmarkAfterAFailedCheck) {
  Outcome o = RunFake({"-run", "CheckPass|CheckFatal", "-bench", "BenchPass"});
  EXPECT_EQ(o.status, 1);
  // BenchPass writes its line to standard error on each call, so its absence means the benchmark
  // was never entered.
  EXPECT_FALSE(Has(o.err, "BenchPass iterations")) << o.err;
  EXPECT_TRUE(Has(o.out, "benchmarks not run")) << o.out;
  EXPECT_TRUE(Has(o.out, "1 passed, 1 failed, 0 skipped")) << o.out;
}

TEST(RunAllTest, BenchmarksPassSkipAndFail) {
  Outcome o = RunFake({"-run", "^CheckPass$", "-bench", "BenchPass|BenchSkip|BenchFail",
                       "--benchmark_min_time=0.01"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "BenchPass iterations=")) << o.err;
  EXPECT_TRUE(Has(o.out, "--- SKIP: BenchSkip")) << o.out;
  EXPECT_TRUE(Has(o.out, "    no corpus\n")) << o.out;
  EXPECT_TRUE(Has(o.out, "--- FAIL: BenchFail")) << o.out;
  EXPECT_TRUE(Has(o.out, "    bench broke at 7\n")) << o.out;
  // Checks and benchmarks share one total: the two passes are CheckPass and BenchPass.
  EXPECT_TRUE(Has(o.out, "\n2 passed, 1 failed, 1 skipped\n")) << o.out;
}

TEST(RunAllTest, SkippedBenchmarkIsNoFailure) {
  // "^$" matches no check name, so only the benchmark contributes to the counts and the exit
  // status.
  Outcome o = RunFake({"-run", "^$", "-bench", "BenchSkip"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Has(o.out, "0 passed, 0 failed, 1 skipped")) << o.out;
}

// With a JSON report on standard output, the runner's lines go to standard
// error; the report carries the iteration count the benchmark was given,
// the time measured after ResetTimer, and the throughput from SetBytes.
TEST(RunAllTest, BenchmarkReportAsJson) {
  Outcome o = RunFake({"-run", "^$", "-bench", "BenchPass|BenchTimer", "--benchmark_format=json",
                       "--benchmark_min_time=0.05"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("{")) << o.out;
  EXPECT_FALSE(Has(o.out, "passed,")) << o.out;
  EXPECT_TRUE(Has(o.err, "2 passed, 0 failed, 0 skipped")) << o.err;

  // Google Benchmark adds "/manual_time" to the name of a benchmark that reports its own time, so
  // the lookup needs the suffix.
  const std::string pass_iterations = JsonField(o.out, "BenchPass/manual_time", "iterations");
  ASSERT_FALSE(pass_iterations.empty()) << o.out;
  EXPECT_FALSE(JsonField(o.out, "BenchPass/manual_time", "bytes_per_second").empty()) << o.out;
  std::string last_call;
  std::istringstream err(o.err);
  for (std::string line; std::getline(err, line);) {
    // "BenchPass iterations=" is 21 characters long. Google Benchmark may call the function
    // several times with growing counts and reports the final run, so each match replaces the one
    // before.
    if (line.starts_with("BenchPass iterations=")) last_call = line.substr(21);
  }
  EXPECT_EQ(pass_iterations, last_call);

  // The bounds below are in nanoseconds and mean nothing in another unit, so the unit is settled
  // first.
  ASSERT_EQ(JsonField(o.out, "BenchTimer/manual_time", "time_unit"), "\"ns\"") << o.out;
  double ns_per_iteration = std::stod(JsonField(o.out, "BenchTimer/manual_time", "real_time"));
  EXPECT_GE(ns_per_iteration, 1e6);  // each iteration sleeps 1ms
  // If the preparation were included, a first call with one iteration would take about 101 ms.
  // That already exceeds the 0.05 s minimum, so the report would show roughly 101e6 ns, well above
  // the limit.
  EXPECT_LT(ns_per_iteration, 50e6) << "the 100ms before ResetTimer was measured";
}

TEST(RunAllTest, DownloadOptionIsParsedWithTheRest) {
  // "Download" selects only CheckDownload, which prints the flag's value. The three runs cover the
  // default, the bare flag and an explicit false, with the option placed before or after the
  // others.
  EXPECT_TRUE(Has(RunFake({"-run", "Download"}).out, "download=false\n"));
  EXPECT_TRUE(Has(RunFake({"-run", "Download", "-download"}).out, "download=true\n"));
  EXPECT_TRUE(Has(RunFake({"-download=false", "-run", "Download"}).out, "download=false\n"));
}

TEST(RunAllTest, HelpListsTheOptions) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    Outcome o = RunFake({flag});
    EXPECT_EQ(o.status, 0) << flag;
    for (const char* option : {"-download", "-run", "-bench", "-v", "--benchmark_"}) {
      // The two leading spaces require the option to appear in the indented list and not merely
      // somewhere in the text.
      EXPECT_TRUE(Has(o.out, std::string("  ") + option)) << flag << ": " << option << "\n"
                                                          << o.out;
    }
    EXPECT_TRUE(RanLines(o.out).empty()) << o.out;
  }
}

TEST(RunAllTest, BadCommandLinesAreUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // -flagfile is an option that the gflags library defines itself, and here it must be as unknown
  // as -nosuchflag. A bare CheckPass is rejected even though a check has that name, because
  // selection goes through -run.
  const Row rows[] = {
      {{"-nosuchflag"}, "flag provided but not defined: -nosuchflag"},
      {{"-run"}, "flag needs an argument: -run"},
      {{"-v=maybe"}, "invalid value \"maybe\" for flag -v"},
      {{"CheckPass"}, "unexpected argument \"CheckPass\""},
      {{"-flagfile=/dev/null"}, "flag provided but not defined: -flagfile"},
      {{"--benchmark_no_such_option=1"}, "unrecognized Google Benchmark option"},
  };
  for (const Row& row : rows) {
    Outcome o = RunFake(row.args);
    EXPECT_EQ(o.status, 2) << row.args[0];
    EXPECT_TRUE(Has(o.err, row.message)) << row.args[0] << ": " << o.err;
    EXPECT_TRUE(RanLines(o.out).empty()) << row.args[0] << ": " << o.out;
  }
}

}  // namespace
