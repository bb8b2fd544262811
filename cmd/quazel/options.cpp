#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "quazel/quazel.h"

namespace cli {
namespace {

constexpr char kUsage[] =
    "Usage: quazel [OPTION]... [FILE]...\n"
    "Compress each FILE to FILE.qz in the quazel stream format, or decompress.\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -z, --compress      compress (the default)\n"
    "  -d, --decompress    decompress FILE.qz to FILE\n"
    "  -t, --test          check that each FILE is a complete valid stream (up to the\n"
    "                      end chunk that the tool's streams close with); write nothing\n"
    "  -l, --list          list chunks, compressed and uncompressed size and ratio\n"
    "  -b, --bench         benchmark compression and decompression of each FILE in memory\n"
    "                      (files of up to 256 MiB)\n"
    "  -bN                 benchmark at level N; with -eM, at every level from N to M\n"
    "  -c, --stdout        write to standard output\n"
    "  -o FILE             write to FILE (one input only)\n"
    "  -f, --force         overwrite existing files, write into an existing device or\n"
    "                      fifo, read inputs that are not regular files; read or\n"
    "                      write compressed data on a terminal; with -dc, copy data\n"
    "                      that is not a stream unchanged\n"
    "  -k, --keep          keep the source file (the default)\n"
    "      --rm            remove the source file after success (the output is\n"
    "                      synced to disk first)\n"
    "      --sync          sync every output file to disk before renaming it into place\n"
    "  -r, --recursive     handle the files in each directory FILE and below\n"
    "  -T, --threads=N     use N threads (0: all cores; default 1); the output does\n"
    "                      not depend on N\n"
    "      --raw           read and write the block format (whole input in memory)\n"
    "  -1 ... -9           compression level: -1 fastest (the default), -9 smallest;\n"
    "                      the format is the same at every level\n"
    "      --fast          level 1\n"
    "      --best          level 9\n"
    "      --range=START:LENGTH  with -d: write only LENGTH bytes of the data from\n"
    "                      byte START on (fewer where the data ends first); reads\n"
    "                      and checks only the chunks that hold them in a file\n"
    "      --no-seek-table  compress without the seek table at the end of the stream\n"
    "                      (about 4 bytes per 64 KiB chunk), which lets -d --range,\n"
    "                      -l and -d of a file into a file find every chunk at once\n"
    "  -q, --quiet         print errors only\n"
    "  -v, --verbose       print a summary of each file; with -l, list every chunk\n"
    "      --progress      always show a progress line on standard error\n"
    "      --no-progress   never show it (default: when standard error is a terminal)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "Output files are written beside the target and renamed into place once complete.\n"
    "They are synced to disk only with --sync or before --rm removes the source, as\n"
    "gzip does: a crash soon after may lose a new file, never an old one.\n"
    "As unquazel, the program decompresses (-d); as quazelcat, it decompresses to\n"
    "standard output (-dc).\n"
    "The environment variable QUAZEL_CLEVEL sets the default level; options override it.\n"
    "\n"
    "Exit status: 0 on success, 1 if anything failed, 128+N after signal N (130\n"
    "after Ctrl-C).\n";

enum LongOnly {
  kRm = 256,
  kRaw,
  kProgress,
  kNoProgress,
  kSync,
  kFast,
  kBest,
  kRange,
  kNoSeekTable
};

constexpr option kLongOptions[] = {
    {"compress", no_argument, nullptr, 'z'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},
    {"bench", optional_argument, nullptr, 'b'},
    {"stdout", no_argument, nullptr, 'c'},
    {"force", no_argument, nullptr, 'f'},
    {"keep", no_argument, nullptr, 'k'},
    {"rm", no_argument, nullptr, kRm},
    {"sync", no_argument, nullptr, kSync},
    {"recursive", no_argument, nullptr, 'r'},
    {"threads", required_argument, nullptr, 'T'},
    {"raw", no_argument, nullptr, kRaw},
    {"fast", no_argument, nullptr, kFast},
    {"best", no_argument, nullptr, kBest},
    {"range", required_argument, nullptr, kRange},
    {"no-seek-table", no_argument, nullptr, kNoSeekTable},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// 0 once what was printed on standard output reached it, else 1 (after a
// message): --help and --version into a full disk fail.
int flushedStdoutStatus() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("quazel: stdout: write error\n", stderr);
    return 1;
  }
  return 0;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "quazel: %s\nTry 'quazel --help' for more information.\n", message.c_str());
  return 1;
}

std::optional<int> parseThreads(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxThreads) {
    return std::nullopt;
  }
  return n;
}

std::optional<int> parseLevel(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || !quazel::IsValidEncodeLevel(n)) {
    return std::nullopt;
  }
  return n;
}

std::string invalidLevel(std::string_view text) {
  return "invalid compression level '" + std::string(text) + "' (want " +
         std::to_string(quazel::MinEncodeLevel) + " to " + std::to_string(quazel::MaxEncodeLevel) +
         ")";
}

// QUAZEL_CLEVEL, when set, replaces the default level; an unusable value
// is reported and ignored, so that a stray setting does not stop scripts.
void applyLevelFromEnvironment(Options& o) {
  const char* text = std::getenv("QUAZEL_CLEVEL");
  if (text == nullptr) {
    return;
  }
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

void selectSpecial(ModeFlags& flags, Mode mode) {
  if (flags.special == 0 || flags.specialMode != mode) {
    ++flags.special;
  }
  flags.specialMode = mode;
}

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
  if (o.lastBenchLevel != 0 && o.lastBenchLevel < o.level) {
    return "-e" + std::to_string(o.lastBenchLevel) + " is below the first level, " +
           std::to_string(o.level);
  }
  if (o.range && (o.mode != Mode::kDecompress || o.raw)) {
    return "--range needs -d and the stream format";
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, char** argv) {
  ParsedCommandLine result;
  Options& o = result.options;
  ModeFlags flags;
  applyProgramName(argc > 0 ? argv[0] : "", flags, o);
  applyLevelFromEnvironment(o);
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, ":zdtlb::e:cfkro:T:qvhV123456789", kLongOptions, nullptr);
    if (c == -1) {
      break;
    }
    switch (c) {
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
        if (c == 'e') {
          o.lastBenchLevel = level.value_or(0);
          break;
        }
        selectSpecial(flags, Mode::kBench);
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
      case 'h':
        std::fputs(kUsage, stdout);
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
        if (optopt == '0') {
          // -10 and the like: one digit after another.
          result.exitStatus = usageError(invalidLevel("0"));
          return result;
        }
        // optopt names an unknown short option; for a long one it is 0.
        const std::string name =
            optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        result.exitStatus = usageError("unknown option '" + name + "'");
        return result;
      }
    }
  }
  for (int i = optind; i < argc; ++i) {
    o.inputs.emplace_back(argv[i]);
  }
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
