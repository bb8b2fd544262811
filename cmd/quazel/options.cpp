/*
 * Turns the argument vector into an Options value to run with, or an exit status when parsing
 * already settles the outcome. Settings are applied in layers, each able to override the one
 * before: the name the program was called by, QUAZEL_CLEVEL, then the options from left to right.
 * Before getopt runs, the raw words are scanned for multi-digit levels, which getopt would split
 * into single digits. Mode options are first gathered in ModeFlags, since their conflicts can only
 * be judged once all of them are seen; resolveMode then settles the mode, and checkCombination,
 * which reads that mode and the inputs, must come after it.
 */
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "option_table.h"
#include "quazel/quazel.h"

namespace cli {
namespace {

// getopt's tables, made from the option table.
struct GetoptTables {
  std::string shortOptions;
  std::vector<option> longOptions;
};

// Built on the first call and shared by getopt_long and badLevelArgument, so the scan and the real
// parse agree on which short options take an argument.
const GetoptTables& getoptTables() {
  static const GetoptTables tables = [] {
    GetoptTables t;
    t.shortOptions = ":";  // a missing argument is ':', not '?'
    for (const OptionSpec& o : optionTable()) {
      const int has = o.argument == Argument::kNone       ? no_argument
                      : o.argument == Argument::kRequired ? required_argument
                                                          : optional_argument;
      // The digits take no argument and getopt returns the character itself, '1' to '9', so this
      // entry's own id never comes back from getopt. The continue also keeps its long names out of
      // the table.
      if (o.id == kLevelDigits) {
        t.shortOptions += "123456789";
        continue;
      }
      if (o.shortName != 0) {
        t.shortOptions += o.shortName;
        t.shortOptions += o.argument == Argument::kNone       ? ""
                          : o.argument == Argument::kRequired ? ":"
                                                              : "::";
      }
      // An alias gets the same id as the main name, so the switch in parseCommandLine needs no
      // case for it.
      for (const char* name : {o.longName, o.alias}) {
        if (name != nullptr) {
          t.longOptions.push_back({name, has, nullptr, o.id});
        }
      }
    }
    // getopt_long finds the end of the array by this all-zero entry; it is given no count.
    t.longOptions.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return tables;
}

// 0 once what was printed on standard output reached it, else 1 (after a
// message): --help and --version into a full disk fail.
int flushedStdoutStatus() {
  // The output is buffered, so a full disk may show only at the flush. ferror also catches a write
  // that failed earlier, when nothing is left to flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("quazel: stdout: write error\n", stderr);
    return 1;
  }
  if (standardDescriptorWasClosed(STDOUT_FILENO)) {
    std::fputs("quazel: stdout: Bad file descriptor\n", stderr);
    return 1;
  }
  return 0;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "quazel: %s\nTry 'quazel --help' for more information.\n", message.c_str());
  return 1;
}

// Takes the whole text or nothing: "8x", "+8", " 8" and the empty string fail. from_chars accepts
// a minus sign for an int, hence the test for n < 0. 0 passes and means all cores; 257 is over
// kMaxThreads.
std::optional<int> parseThreads(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxThreads) {
    return std::nullopt;
  }
  return n;
}

// The same strict parse as parseThreads, with the range left to the library. Serves -b, -e and
// QUAZEL_CLEVEL; the plain digits -1 to -9 do not come through here.
std::optional<int> parseLevel(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || !quazel::IsValidEncodeLevel(n)) {
    return std::nullopt;
  }
  return n;
}

std::string invalidLevel(std::string_view text) {
  return "invalid compression level '" + std::string(text) + "': levels go from " +
         std::to_string(quazel::MinEncodeLevel) + " to " + std::to_string(quazel::MaxEncodeLevel);
}

// Levels typed from the habits of other tools: -19, -12, -0. getopt would
// take "-19" as -1 then -9; each run of digits in a cluster of short
// options must be one digit from 1 to 9. Digits that are the argument of
// an option (-T10, -o 12) are left alone. Returns the first bad level.
std::optional<std::string> badLevelArgument(int argc, char** argv) {
  const std::string& shortOptions = getoptTables().shortOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      break;
    }
    // Skips input names, a lone "-" (standard input) and long options. The scan goes on past input
    // names because getopt_long also accepts options after them.
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') {
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c >= '0' && c <= '9') {
        size_t end = k;
        while (end < arg.size() && arg[end] >= '0' && arg[end] <= '9') {
          ++end;
        }
        // "-k19" reaches this with k = 2 and end = 4, a run of two digits, and returns "-19". "-5"
        // has a run of one and passes; "-0" fails although it is a single digit.
        if (end - k > 1 || c == '0') {
          std::string level = "-";
          level += arg.substr(k, end - k);
          return level;
        }
        continue;
      }
      const size_t at = shortOptions.find(c);
      // In getopt's string a letter followed by ':' takes an argument, and one followed by "::" an
      // optional one. A letter that is not in the string is passed over here and reported by
      // getopt later. Indexing at + 1 is valid even for the last letter, where a std::string
      // yields the terminating zero.
      if (at == std::string::npos || c == ':' || shortOptions[at + 1] != ':') {
        continue;
      }
      // The rest of the cluster is the option's argument; a required one
      // may be the next word.
      const bool optional = at + 2 < shortOptions.size() && shortOptions[at + 2] == ':';
      // With "-T 10" the T ends its word, so the next word is its argument and is skipped. An
      // optional argument must be attached, as in "-b5", so the word after a bare "-b" is still
      // scanned.
      if (k + 1 == arg.size() && !optional) {
        ++i;
      }
      break;
    }
  }
  return std::nullopt;
}

// QUAZEL_CLEVEL, when set, replaces the default level; an unusable value
// is reported and ignored, so that a stray setting does not stop scripts.
void applyLevelFromEnvironment(Options& o) {
  const char* text = std::getenv("QUAZEL_CLEVEL");
  if (text == nullptr) {
    return;
  }
  // An empty but set variable also lands in the else branch, since parseLevel rejects empty text.
  if (const std::optional<int> level = parseLevel(text)) {
    o.level = *level;
  } else {
    std::fprintf(stderr, "quazel: QUAZEL_CLEVEL ignored: %s\n", invalidLevel(text).c_str());
  }
}

// START:LENGTH, two decimal numbers.
std::optional<DataRange> parseRange(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto number = [](std::string_view t, uint64_t& v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars takes no minus sign for an unsigned type and reports values beyond 64 bits, so
    // both are refused. "100:50" gives start 100 and length 50; "100:" fails on the empty part,
    // and "1:2:3" because "2:3" is not read to its end.
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  DataRange r;
  if (!number(text.substr(0, colon), r.start) || !number(text.substr(colon + 1), r.length)) {
    return std::nullopt;
  }
  return r;
}

// -t, -l and -b each select a mode of their own; -z and -d only a direction.
struct ModeFlags {
  bool compress = false;
  bool decompress = false;
  int special = 0;  // how many of -t, -l, -b
  // Meaningful only while special is above 0.
  Mode specialMode = Mode::kCompress;
};

// The names the program answers to, as gunzip and zcat do for gzip:
// "unquazel" is quazel -d, "quazelcat" quazel -dc. Options given still
// apply on top.
void applyProgramName(std::string_view argv0, ModeFlags& flags, Options& o) {
  const size_t slash = argv0.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name == "unquazel" || name == "quazelcat") {
    flags.decompress = true;
  }
  if (name == "quazelcat") {
    o.toStdout = true;
  }
}

// Repeating the same mode counts once, so "-t -t" leaves special at 1 and is accepted, while "-t
// -l" makes it 2, which resolveMode refuses.
void selectSpecial(ModeFlags& flags, Mode mode) {
  if (flags.special == 0 || flags.specialMode != mode) {
    ++flags.special;
  }
  flags.specialMode = mode;
}

// A special mode wins over -d, so "unquazel -t" tests. Only -z conflicts with it.
std::optional<std::string> resolveMode(const ModeFlags& flags, Options& o) {
  if (flags.special > 1) {
    return "-t, -l and -b exclude each other";
  }
  if (flags.special == 1) {
    if (flags.compress) {
      return "-z cannot be combined with -t, -l or -b";
    }
    o.mode = flags.specialMode;
  } else {
    o.mode = flags.decompress ? Mode::kDecompress : Mode::kCompress;
  }
  return std::nullopt;
}

std::optional<std::string> checkCombination(const Options& o) {
  const bool writesNothing =
      o.mode == Mode::kTest || o.mode == Mode::kList || o.mode == Mode::kBench;
  if (o.output && o.toStdout) {
    return "-c and -o exclude each other";
  }
  if (o.output && writesNothing) {
    return "-o cannot be combined with -t, -l or -b, which write no file";
  }
  if (o.output && o.recursive) {
    return "-o cannot be combined with -r";
  }
  if (o.output && o.inputs.size() > 1) {
    return "-o takes a single input file";
  }
  if (o.lastBenchLevel != 0 && o.mode != Mode::kBench) {
    return "-e goes with -b";
  }
  // "-b5 -e3" fails here. The first level may also come from QUAZEL_CLEVEL or a digit option, as
  // o.level holds whichever was set last.
  if (o.lastBenchLevel != 0 && o.lastBenchLevel < o.level) {
    return "-e" + std::to_string(o.lastBenchLevel) + " is below the first level, " +
           std::to_string(o.level);
  }
  if (o.range && (o.mode != Mode::kDecompress || o.raw)) {
    return "--range needs -d and the stream format";
  }
  // A part of the data must not take the name, or the place, of the whole.
  if (o.range && o.removeSource) {
    return "--range cannot be combined with --rm";
  }
  // Standard input passes without -c or -o because its output goes to standard output anyway (see
  // writesStdout).
  if (o.range && !o.toStdout && !o.output) {
    for (const std::string& input : o.inputs) {
      if (input != "-") {
        return "--range writes to standard output (-c) or to a file named with -o";
      }
    }
  }
  if (o.noBlockLimit && (!o.raw || o.mode == Mode::kCompress || o.mode == Mode::kBench)) {
    return "--no-block-limit goes with --raw and -d, -t or -l";
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
  ParsedCommandLine result;
  Options& o = result.options;
  ModeFlags flags;
  // argv may be empty, in which case there is no name to look at. This runs before the options are
  // read, so that "unquazel -z" still compresses.
  applyProgramName(argc > 0 ? argv[0] : "", flags, o);
  applyLevelFromEnvironment(o);
  if (const std::optional<std::string> level = badLevelArgument(argc, argv)) {
    result.exitStatus = usageError(invalidLevel(*level));
    return result;
  }
  const GetoptTables& tables = getoptTables();
  // getopt's own messages are turned off; the ':' and default cases below print them in the tool's
  // wording.
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c =
        getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), nullptr);
    if (c == -1) {
      break;
    }
    switch (c) {
      // -z and -d clear each other, so the last one given wins and resolveMode never sees both
      // set.
      case 'z':
        flags.compress = true;
        flags.decompress = false;
        break;
      case 'd':
        flags.decompress = true;
        flags.compress = false;
        break;
      case 't':
        selectSpecial(flags, Mode::kTest);
        break;
      case 'l':
        selectSpecial(flags, Mode::kList);
        break;
      case 'b':
      case 'e': {
        // -bN benchmarks at level N, -eM up to level M.
        const std::optional<int> level = optarg ? parseLevel(optarg) : std::optional<int>();
        if (optarg != nullptr && !level) {
          result.exitStatus = usageError(invalidLevel(optarg));
          return result;
        }
        // -e only records the upper level and does not select benchmarking; checkCombination
        // demands -b beside it. Without a value it stores 0, which means no upper level.
        if (c == 'e') {
          o.lastBenchLevel = level.value_or(0);
          break;
        }
        selectSpecial(flags, Mode::kBench);
        // A bare -b keeps the level set so far, so "-7 -b" benchmarks at level 7.
        o.level = level.value_or(o.level);
        break;
      }
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        o.level = c - '0';
        break;
      case kFast:
        o.level = quazel::MinEncodeLevel;
        break;
      case kBest:
        o.level = quazel::MaxEncodeLevel;
        break;
      case 'c':
        o.toStdout = true;
        break;
      case 'f':
        o.force = true;
        break;
      case 'k':
        o.removeSource = false;
        break;
      case kRm:
        o.removeSource = true;
        break;
      case kSync:
        o.sync = true;
        break;
      case 'r':
        o.recursive = true;
        break;
      case 'o':
        o.output = optarg;
        break;
      case 'T': {
        const std::optional<int> n = parseThreads(optarg);
        if (!n) {
          result.exitStatus = usageError(std::string("invalid thread count '") + optarg +
                                         "' (want 0 to " + std::to_string(kMaxThreads) + ")");
          return result;
        }
        o.threads = *n;
        break;
      }
      case kRaw:
        o.raw = true;
        break;
      case kNoBlockLimit:
        o.noBlockLimit = true;
        break;
      case kNoSeekTable:
        o.seekTable = false;
        break;
      case kRange:
        o.range = parseRange(optarg);
        if (!o.range) {
          result.exitStatus =
              usageError(std::string("invalid range '") + optarg + "' (want START:LENGTH)");
          return result;
        }
        break;
      case 'q':
        // Order matters: "-v -q" ends at 0, while "-q -v" counts up from 0 to 1.
        o.verbosity = 0;
        break;
      case 'v':
        ++o.verbosity;
        break;
      case kProgress:
        o.progress = ProgressMode::kOn;
        break;
      case kNoProgress:
        o.progress = ProgressMode::kOff;
        break;
      // Help and version return at once, so later options and the combination checks are not
      // looked at.
      case 'h':
        std::fputs(usageText().c_str(), stdout);
        result.exitStatus = flushedStdoutStatus();
        return result;
      case 'V':
        std::printf("quazel %s\n", QUAZEL_VERSION_STRING);
        result.exitStatus = flushedStdoutStatus();
        return result;
      case ':':
        result.exitStatus =
            usageError(std::string("option '") + argv[optind - 1] + "' needs an argument");
        return result;
      default: {
        // optopt names an unknown short option; for an unknown long one it
        // is 0, for a known one given a value it does not take, its value.
        const std::string_view word = argv[optind - 1];
        if (optopt >= 256 ||
            (word.starts_with("--") && word.find('=') != std::string_view::npos && optopt != 0)) {
          result.exitStatus = usageError("option '" + std::string(word.substr(0, word.find('='))) +
                                         "' takes no value");
          return result;
        }
        // For an unknown letter inside a cluster, such as "-kx", the message names "-x" alone and
        // not the whole word.
        const std::string name = optopt > 0 && optopt < 128
                                     ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(word);
        result.exitStatus = usageError("unknown option '" + name + "'");
        return result;
      }
    }
  }
  // GNU getopt_long moves the words that are not options to the end of argv, so the inputs start
  // at optind even when they were typed between options.
  for (int i = optind; i < argc; ++i) {
    o.inputs.emplace_back(argv[i]);
  }
  // Must come before checkCombination, whose --range test looks through the inputs for "-".
  if (o.inputs.empty()) {
    o.inputs.emplace_back("-");
  }
  if (auto problem = resolveMode(flags, o)) {
    result.exitStatus = usageError(*problem);
    return result;
  }
  if (auto problem = checkCombination(o)) {
    result.exitStatus = usageError(*problem);
  }
  return result;
}

}  // namespace cli
