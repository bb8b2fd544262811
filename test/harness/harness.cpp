/*
 * Turns a command line into a run of checks, examples and benchmarks, and the results into an exit
 * status. RunAll first parses the arguments into the gflags registry, then resolves the patterns
 * to table indices, so a bad option or pattern is reported before any entry runs. Invoke then
 * calls each selected function and turns whatever it throws into state of its context, from which
 * StatusOf derives the status that Reporter prints and Tally counts. Benchmarks come last and take
 * a detour through Google Benchmark, which decides how often each is called, so their outcomes are
 * gathered first and reported afterwards.
 */
#include "harness/harness.h"

#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

DEFINE_string(run, "",
              "Run only the checks whose names match this regular expression (every check "
              "when empty)");
// RunAll tests this pattern for emptiness before asking the matcher, whereas an empty -run is
// handed to the matcher like any other pattern.
DEFINE_string(bench, "",
              "Run the benchmarks whose names match this regular expression, after every "
              "selected check passed (none when empty; '.' for all)");
DEFINE_bool(v, false, "Print the name of every check as it starts and its result as it ends");

namespace harness {

namespace {

// Read from the steady clock, so a change of the system time cannot distort a duration. Only
// differences between two readings mean anything.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Nothing resets failed_, so a context serves one entry only and a later skip cannot hide the
// failure.
void RunContext::RecordFailure(std::string message) {
  failed_ = true;
  messages_.push_back(std::move(message));
}

// The exception has to reach Invoke, so this must be called on the thread that runs the check, and
// a catch-all handler inside a check would swallow it. EndOfCheck does not derive from
// std::exception, so a handler for that type lets it through.
void RunContext::Fatal(std::string message) {
  RecordFailure(std::move(message));
  throw EndOfCheck{};
}

void RunContext::Skip(std::string message) {
  skipped_ = true;
  messages_.push_back(std::move(message));
  throw EndOfCheck{};
}

BenchContext::BenchContext(int64_t iterations) : iterations_(iterations), start_ns_(NowNanos()) {}

void BenchContext::ResetTimer() { start_ns_ = NowNanos(); }

// The clock is never stopped: each call measures up to its own moment, so a caller has to read it
// directly after the timed work.
double BenchContext::ElapsedSeconds() const {
  return static_cast<double>(NowNanos() - start_ns_) * 1e-9;
}

namespace {

// ---------------------------------------------------------------------------
// Command line

struct CommandLine {
  std::vector<std::string> benchmark_args;  // "--benchmark_..." for Google Benchmark
  bool help = false;
  std::string usage_error;  // set when the command line cannot be used
};

// The result is a view into argv0, not a copy: "build/quazel_test" gives "quazel_test", and a name
// without a slash is returned whole.
std::string_view ProgramName(const char* argv0) {
  std::string_view name = argv0 != nullptr ? argv0 : "quazel_test";
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// gflags registers its own flags (--flagfile, --helpxml, ...); the runner
// offers only the ones the program defines.
bool IsProgramFlag(const gflags::CommandLineFlagInfo& info) {
  // The test is on the source file that registered the flag. Only its base name counts, so a
  // program file in a directory named gflags still keeps its flags.
  std::string_view file = info.filename;
  size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  return !base.starts_with("gflags");
}

// Flags of gflags itself count as unknown, so -flagfile is rejected as not defined. `info` may be
// filled in even when the result is false.
bool LookUpFlag(const std::string& name, gflags::CommandLineFlagInfo& info) {
  return gflags::GetCommandLineFlagInfo(name.c_str(), &info) && IsProgramFlag(info);
}

// Parses "-name", "--name", "-name=value", "-name value" (non-boolean
// flags) and "-noname" (boolean flags) into the gflags registry, so that
// every flag registered at start-up gets its value here. Options beginning
// with "benchmark_" are set aside for Google Benchmark.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  // The first error ends the parsing, but flags set before it keep their new values. When a flag
  // is repeated, the last value wins.
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // A closing "--" is accepted as long as nothing follows it, since the runner takes no
    // positional arguments.
    if (arg == "--") {
      if (i + 1 < argc) cl.usage_error = Format("unexpected argument %q", argv[i + 1]);
      return cl;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      cl.usage_error = Format("unexpected argument %q", arg);
      return cl;
    }
    std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
    // A single dash is accepted too and rewritten to the two the library expects. The value must
    // be attached with '=', because the next argument is parsed on its own.
    if (body.starts_with("benchmark_")) {
      cl.benchmark_args.push_back("--" + std::string(body));
      continue;
    }
    // Only the first '=' separates, so "-run=a=b" sets run to "a=b". "-run=" has a value, the
    // empty one, and does not consume the next argument.
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    bool has_value = eq != std::string_view::npos;
    std::string value = has_value ? std::string(body.substr(eq + 1)) : std::string();
    // Tested before the lookup, which would refuse "help" as one of gflags' own flags.
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }

    gflags::CommandLineFlagInfo info;
    if (!LookUpFlag(name, info)) {
      gflags::CommandLineFlagInfo negated;
      // The exact name was tried first, so a flag whose own name begins with "no" is never taken
      // for a negation. "-nov" becomes v=false, while "-nov=true" is an error because it carries a
      // value.
      if (!has_value && name.starts_with("no") && LookUpFlag(name.substr(2), negated) &&
          negated.type == "bool") {
        name = name.substr(2);
        info = negated;
        has_value = true;
        value = "false";
      } else {
        cl.usage_error = Format("flag provided but not defined: -%s", name);
        return cl;
      }
    }
    if (!has_value) {
      // A boolean flag never consumes the next argument: in "-v false" the second word is an
      // unexpected argument. Other flags take it whatever it looks like, so "-run -v" sets run to
      // "-v".
      if (info.type == "bool") {
        value = "true";
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        cl.usage_error = Format("flag needs an argument: -%s", name);
        return cl;
      }
    }
    // gflags returns an empty string when it cannot convert the value or a validator rejects it.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      cl.usage_error = Format("invalid value %q for flag -%s", value, name);
      return cl;
    }
  }
  return cl;
}

// Hands the "--benchmark_..." options to Google Benchmark; returns false
// when it does not recognise one of them. The library keeps pointers into
// the argument vector it is given, so that vector lives as long as the
// process.
bool InitializeBenchmarkLibrary(const char* argv0, const std::vector<std::string>& args) {
  static std::vector<std::string>* storage = new std::vector<std::string>;
  static std::vector<char*>* gb_argv = new std::vector<char*>;
  storage->clear();
  storage->emplace_back(argv0 != nullptr ? argv0 : "quazel_test");
  storage->insert(storage->end(), args.begin(), args.end());
  gb_argv->clear();
  // Pointers are taken only once all strings are in place, since growth of `storage` could move
  // their characters.
  for (std::string& s : *storage) gb_argv->push_back(s.data());
  gb_argv->push_back(nullptr);
  int gb_argc = static_cast<int>(storage->size());
  // Initialize removes the options it recognises and lowers gb_argc, so anything left after the
  // program name is unknown to the library.
  benchmark::Initialize(&gb_argc, gb_argv->data());
  return !benchmark::ReportUnrecognizedArguments(gb_argc, gb_argv->data());
}

// A machine-readable benchmark report on standard output must not be
// interleaved with the runner's own lines, which then go to standard error.
bool WantsMachineReadableReport(const std::vector<std::string>& benchmark_args) {
  // The last format option decides: json followed by console gives false.
  bool machine = false;
  for (const std::string& arg : benchmark_args) {
    std::string_view a = arg;
    if (a.starts_with("--benchmark_format=")) machine = a != "--benchmark_format=console";
  }
  return machine;
}

// Breaks `text` into lines of at most `width` characters, each indented.
std::string Wrap(std::string_view text, size_t width, std::string_view indent) {
  std::string out;
  // Counts the characters of the line without the indent, so width 70 with an indent of 8 fills up
  // to 78 columns.
  size_t line_len = 0;
  while (!text.empty()) {
    size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (word.empty()) continue;
    // With width 10, "alpha beta" fits exactly (5 + 1 + 4), and "gamma" then starts a new line. A
    // word longer than the width is not split but gets a line of its own.
    if (line_len > 0 && line_len + 1 + word.size() > width) {
      out += '\n';
      line_len = 0;
    }
    if (line_len == 0) {
      out += indent;
    } else {
      out += ' ';
      line_len++;
    }
    out += word;
    line_len += word.size();
  }
  return out;
}

void PrintUsage(std::FILE* out, std::string_view program) {
  std::fprintf(out, "Usage: %.*s [options]\n\n", static_cast<int>(program.size()), program.data());
  std::fputs(
      "Runs the selected checks in table order, then, when -bench is given and every\n"
      "selected check passed, the selected benchmarks. Exit status 0 when everything\n"
      "that ran passed, 1 otherwise, 2 for a bad command line.\n\nOptions:\n",
      out);
  std::vector<gflags::CommandLineFlagInfo> flags;
  gflags::GetAllFlags(&flags);
  std::sort(flags.begin(), flags.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const gflags::CommandLineFlagInfo& f : flags) {
    if (!IsProgramFlag(f)) continue;
    std::string text = f.description;
    // An empty default is left out, and so is that of a boolean flag, whose type is not printed
    // either.
    if (f.type != "bool" && !f.default_value.empty()) {
      text += " (default " + f.default_value + ")";
    }
    std::string value = f.type == "bool" ? "" : " " + f.type;
    std::fprintf(out, "  -%s%s\n%s\n", f.name.c_str(), value.c_str(),
                 Wrap(text, 70, "        ").c_str());
  }
  std::fputs(
      "  -h, -help\n        Print this list\n"
      "  --benchmark_...\n"
      "        Options of Google Benchmark, e.g. --benchmark_format=json,\n"
      "        --benchmark_repetitions=N, --benchmark_min_time=SECONDS\n",
      out);
}

void PrintError(std::string_view program, const std::string& message) {
  std::fprintf(stderr, "%s\n", Format("%s: %s", program, message).c_str());
}

// ---------------------------------------------------------------------------
// Selection

struct Selection {
  // Positions in the table, ascending, so entries run in table order. Empty whenever err is set.
  std::vector<size_t> indices;
  quazel::Error err;
};

// The entries whose names the matcher accepts. An invalid pattern is found
// by a first probe, even when the table is empty.
template <typename Entry>
Selection Select(Matcher matcher, std::string_view pattern, std::span<const Entry> entries) {
  Selection sel;
  if (MatchResult probe = matcher(pattern, ""); probe.err) {
    sel.err = probe.err;
    return sel;
  }
  for (size_t i = 0; i < entries.size(); i++) {
    MatchResult m = matcher(pattern, entries[i].name);
    if (m.err) {
      sel.err = m.err;
      sel.indices.clear();
      return sel;
    }
    if (m.result) sel.indices.push_back(i);
  }
  return sel;
}

// ---------------------------------------------------------------------------
// Running and reporting

enum class Status { kPass, kFail, kSkip };

// Failure is tested first, so a check that reports an error and then calls SkipCheck counts as
// failed.
Status StatusOf(const RunContext& ctx) {
  if (ctx.failed()) return Status::kFail;
  return ctx.skipped() ? Status::kSkip : Status::kPass;
}

// Calls the function; ReportFatal and SkipCheck end it through EndOfCheck,
// any other exception is recorded as a failure.
template <typename Context, typename Fn>
void Invoke(Context& ctx, Fn fn) {
  // EndOfCheck needs no handling because Fatal and Skip store their flag and message before
  // throwing. The other handlers use ReportError, since ReportFatal would throw again out of the
  // handler.
  try {
    fn(ctx);
  } catch (const EndOfCheck&) {
  } catch (const std::exception& e) {
    ctx.ReportError("unexpected exception: %s", e.what());
  } catch (...) {
    ctx.ReportError("unexpected exception of unknown type");
  }
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;

  void Add(Status s) {
    if (s == Status::kPass) passed++;
    if (s == Status::kFail) failed++;
    if (s == Status::kSkip) skipped++;
  }
};

class Reporter {
 public:
  Reporter(std::FILE* out, bool verbose) : out_(out), verbose_(verbose) {}

  void Start(std::string_view name) {
    if (verbose_) Line("=== RUN   " + std::string(name));
  }

  void End(std::string_view name, Status status, double seconds,
           const std::vector<std::string>& messages) {
    const char* word = status == Status::kFail ? "FAIL" : status == Status::kSkip ? "SKIP" : "PASS";
    if (status == Status::kPass && !verbose_) return;
    char time[32];
    std::snprintf(time, sizeof time, " (%.2fs)", seconds);
    Line("--- " + std::string(word) + ": " + std::string(name) + time);
    for (const std::string& m : messages) Line(Indent(m));
  }

  void Line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    // Flushed line by line, so what was reported is not lost if a later check crashes the process.
    std::fflush(out_);
  }

 private:
  // Four spaces before a message, eight before each of its later lines.
  static std::string Indent(std::string_view message) {
    std::string s = "    ";
    for (char c : message) {
      s += c;
      if (c == '\n') s += "        ";
    }
    return s;
  }

  std::FILE* out_;
  bool verbose_;
};

double SecondsSince(int64_t start_ns) { return static_cast<double>(NowNanos() - start_ns) * 1e-9; }

template <typename Entry, typename Context>
Status RunOne(const Entry& entry, Context& ctx, Reporter& reporter) {
  reporter.Start(entry.name);
  int64_t start = NowNanos();
  // The context must be fresh for each entry, because the status is read from flags that are never
  // cleared.
  Invoke(ctx, entry.fn);
  Status status = StatusOf(ctx);
  reporter.End(entry.name, status, SecondsSince(start), ctx.messages());
  return status;
}

// An example has no handle: it passes unless it throws.
Status RunExample(const ExampleEntry& entry, Reporter& reporter) {
  reporter.Start(entry.name);
  int64_t start = NowNanos();
  CheckContext ctx;
  // The lambda drops the context to fit Invoke, so only an exception can put a failure into it.
  Invoke(ctx, [&entry](CheckContext&) { entry.fn(); });
  Status status = StatusOf(ctx);
  reporter.End(entry.name, status, SecondsSince(start), ctx.messages());
  return status;
}

// What the calls of one benchmark came to. Google Benchmark may call a
// benchmark several times (to choose the iteration count, and for each
// repetition); the first failure or skip is kept.
struct BenchOutcome {
  // Set by the first call, which also keeps the start line from being printed again by later ones.
  bool ran = false;
  Status status = Status::kPass;
  // Sum over all calls including their preparation, unlike the time handed to Google Benchmark.
  double seconds = 0;
  std::vector<std::string> messages;
};

// The first failure wins over any skip; otherwise the first skip is kept.
void Keep(BenchOutcome& outcome, Status status, const std::vector<std::string>& messages) {
  bool worse = outcome.status == Status::kPass ||
               (status == Status::kFail && outcome.status == Status::kSkip);
  if (!worse) return;
  outcome.status = status;
  outcome.messages = messages;
}

int64_t SaturatingProduct(int64_t a, int64_t b) {
  // On overflow p holds a wrapped value, which is discarded. The upper limit is the right
  // replacement only because the caller passes a positive byte count and an iteration count.
  int64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? INT64_MAX : p;
}

// One call from Google Benchmark: the function runs its own loop of
// max_iterations, timed from its last ResetTimer to its return, and the
// time is handed back as manual time spread evenly over the iterations.
void RunBenchmarkCall(benchmark::State& state, const BenchEntry& entry, BenchOutcome& outcome,
                      Reporter& reporter) {
  if (!outcome.ran) reporter.Start(entry.name);
  outcome.ran = true;
  BenchContext ctx(state.max_iterations);
  bool called = false;
  double per_iteration = 0;
  // The library's loop makes max_iterations passes, but the function is called in the first one
  // only, as it does all the iterations itself. The remaining passes just hand over the time
  // share.
  for (auto _ : state) {
    if (!called) {
      called = true;
      int64_t start = NowNanos();
      Invoke(ctx, entry.fn);
      double seconds = ctx.ElapsedSeconds();
      outcome.seconds += SecondsSince(start);
      Status status = StatusOf(ctx);
      if (status != Status::kPass) {
        Keep(outcome, status, ctx.messages());
        std::string why = (status == Status::kFail ? "failed: " : "skipped: ") +
                          (ctx.messages().empty() ? std::string() : ctx.messages().front());
        // SkipWithError does not leave a range-based loop by itself, hence the break. The library
        // gets only the first message; Keep stores them all.
        state.SkipWithError(why.c_str());
        break;
      }
      // 0.5 s over 1000 iterations gives 0.0005 s for each pass, which the library adds up to 0.5
      // s again.
      per_iteration = seconds / static_cast<double>(state.max_iterations);
    }
    state.SetIterationTime(per_iteration);
  }
  if (!state.error_occurred() && ctx.bytes() > 0) {
    state.SetBytesProcessed(SaturatingProduct(ctx.bytes(), state.iterations()));
  }
}

void RunBenchmarks(std::span<const BenchEntry> benchmarks, const std::vector<size_t>& selected,
                   Reporter& reporter, Tally& tally) {
  // Sized once and never grown, because the registered lambdas hold references to the elements.
  std::vector<BenchOutcome> outcomes(selected.size());
  benchmark::ClearRegisteredBenchmarks();
  for (size_t k = 0; k < selected.size(); k++) {
    const BenchEntry& entry = benchmarks[selected[k]];
    BenchOutcome& outcome = outcomes[k];
    // UseManualTime makes the library go by SetIterationTime rather than its own clock, which
    // would see nearly all the work in the first pass.
    benchmark::RegisterBenchmark(entry.name, [&entry, &outcome,
                                              &reporter](benchmark::State& state) {
      RunBenchmarkCall(state, entry, outcome, reporter);
    })->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  // Drops the lambdas before the outcomes they refer to are destroyed.
  benchmark::ClearRegisteredBenchmarks();
  for (size_t k = 0; k < selected.size(); k++) {
    const BenchOutcome& outcome = outcomes[k];
    if (!outcome.ran) continue;  // left out by --benchmark_filter or only listed
    reporter.End(benchmarks[selected[k]].name, outcome.status, outcome.seconds, outcome.messages);
    tally.Add(outcome.status);
  }
}

}  // namespace

int RunAll(int argc, char** argv, Matcher matcher, std::span<const TestEntry> tests,
           std::span<const BenchEntry> benchmarks, std::span<const ExampleEntry> examples) {
  // Puts all flags back on every return, so a later call in the same process does not inherit this
  // command line.
  gflags::FlagSaver restore_flags_on_return;
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  std::string_view program = ProgramName(argv0);

  CommandLine cl = ParseCommandLine(argc, argv);
  if (cl.help) {
    PrintUsage(stdout, program);
    return 0;
  }
  // Declared after the help return and before the library is initialised, so every return below
  // shuts it down.
  struct BenchmarkLibraryShutdown {
    ~BenchmarkLibraryShutdown() { benchmark::Shutdown(); }
  } shutdown_benchmark_library_on_return;
  if (cl.usage_error.empty() && !InitializeBenchmarkLibrary(argv0, cl.benchmark_args)) {
    cl.usage_error = "unrecognized Google Benchmark option";
  }
  if (!cl.usage_error.empty()) {
    PrintError(program,
               Format("%s\nRun '%s -h' for the list of options.", cl.usage_error, program));
    return 2;
  }

  // Copies, so a check that changes a flag does not affect the patterns of this run.
  const std::string run_pattern = FLAGS_run;
  const std::string bench_pattern = FLAGS_bench;
  Selection checks = Select(matcher, run_pattern, tests);
  Selection examples_sel;
  if (!checks.err) examples_sel = Select(matcher, run_pattern, examples);
  quazel::Error run_err = checks.err ? checks.err : examples_sel.err;
  if (run_err) {
    PrintError(program, Format("invalid regexp for -run: %v", run_err));
    return 1;
  }
  Selection benches;
  // Resolved before the checks run, so a bad benchmark pattern is reported at once and not after a
  // long run.
  if (!bench_pattern.empty()) {
    benches = Select(matcher, bench_pattern, benchmarks);
    if (benches.err) {
      PrintError(program, Format("invalid regexp for -bench: %v", benches.err));
      return 1;
    }
  }

  Reporter reporter(WantsMachineReadableReport(cl.benchmark_args) ? stderr : stdout, FLAGS_v);
  Tally tally;
  for (size_t i : checks.indices) {
    CheckContext ctx;
    tally.Add(RunOne(tests[i], ctx, reporter));
  }
  for (size_t i : examples_sel.indices) tally.Add(RunExample(examples[i], reporter));

  if (!bench_pattern.empty()) {
    // Only failures hold the benchmarks back; skipped checks do not.
    if (tally.failed > 0) {
      reporter.Line("benchmarks not run: a check failed");
    } else if (!benches.indices.empty()) {
      RunBenchmarks(benchmarks, benches.indices, reporter, tally);
    }
  }

  reporter.Line(
      Format("%d passed, %d failed, %d skipped", tally.passed, tally.failed, tally.skipped));
  // Failed benchmarks count here too. Skips do not, and a pattern that selects nothing also gives
  // 0.
  return tally.failed == 0 ? 0 : 1;
}

}  // namespace harness
