/*
 * Holds the command line's options, exit statuses and environment variables as constant tables,
 * and derives from them the help text, the synopsis of an option and the flat list of option
 * names. For the help, usageText walks the tables in order: synopsisOf makes the left part of an
 * option's row, plain strips the markup from its help, and appendWrapped lays the result out in
 * the right-hand column. The span accessors hand the same rows to callers. The tables are
 * constexpr and the functions keep no state between calls, so they can be called in any order.
 */
#include "option_table.h"

#include <algorithm>
#include <cstring>

namespace cli {
namespace {

using enum Argument;

// Row order is the order of the help and of optionNames. Options with a letter use it as their id;
// the others have a named id and 0 as short name, and a null name means there is none. Adjacent
// literals are joined without a separator, so a text continued on the next line needs its space or
// newline at the end of the piece before. The functions here read the first help text only; the
// marked-up one after it and the last field reach callers through optionTable().
constexpr OptionSpec kOptions[] = {
    {'z', 'z', "compress", kNone, nullptr, nullptr, nullptr, "compress (the default)",
     "Compress (the default).", nullptr},
    {'d', 'd', "decompress", kNone, nullptr, "uncompress", nullptr, "decompress FILE.qz to FILE",
     "Decompress __FILE__.qz to __FILE__.\n"
     "A name without the **.qz** suffix is refused.",
     nullptr},
    {'t', 't', "test", kNone, nullptr, nullptr, nullptr,
     "check that each FILE is a complete valid stream (up to the end chunk that the tool's "
     "streams close with); write nothing",
     "Check that each __FILE__ is a complete, valid stream: every chunk is read, decoded and its "
     "checksum verified, up to the end chunk that the tool's streams close with.\n"
     "Nothing is written.\n"
     "A stream that ends right after its identifier is reported as truncated: the tool never "
     "writes one.",
     nullptr},
    {'l', 'l', "list", kNone, nullptr, nullptr, nullptr,
     "list chunks, compressed and uncompressed size and ratio",
     "For each __FILE__, print the number of data chunks, the compressed and uncompressed sizes "
     "and their ratio, after checking the stream's framing and end chunk; with several files, a "
     "last row gives the totals of those listed.\n"
     "With **-v**, list every chunk.",
     nullptr},
    {'b', 'b', "bench", kOptional, "N", nullptr, "-b, --bench[=N]",
     "benchmark compression and decompression of each FILE in memory (files of up to 256 MiB); "
     "-bN at level N, with -eM at every level from N to M",
     "Measure compression and decompression of each __FILE__ (of up to 256 MiB) in memory and "
     "print the speeds in MB/s and the ratio.\n"
     "**-b**__N__ measures at level __N__.",
     "-b --bench"},
    {'e', 'e', nullptr, kRequired, "M", nullptr, nullptr,
     "with -bN: benchmark every level from N to M",
     "With **-b**__N__: measure every level from __N__ to __M__, one line each.", nullptr},
    {'c', 'c', "stdout", kNone, nullptr, "to-stdout", nullptr, "write to standard output",
     "Write to standard output; the input files are left alone.", nullptr},
    {'o', 'o', nullptr, kRequired, "FILE", nullptr, nullptr, "write to FILE (one input only)",
     "Write to __FILE__ (one input only).", nullptr},
    {'f', 'f', "force", kNone, nullptr, nullptr, nullptr,
     "overwrite existing files, write into an existing device or fifo, read inputs that are "
     "not regular files; read or write compressed data on a terminal; with -dc, copy data that "
     "is not a stream unchanged",
     "Overwrite existing files, write into an existing device or fifo, and read inputs that are "
     "not regular files; read or write compressed data on a terminal.\n"
     "With **-dc**, pass input that is not a quazel stream through unchanged, as **gzip -dcf** "
     "does.",
     nullptr},
    {'k', 'k', "keep", kNone, nullptr, nullptr, nullptr, "keep the source file (the default)",
     "Keep the source file (the default).", nullptr},
    {kRm, 0, "rm", kNone, nullptr, nullptr, nullptr,
     "remove the source file after success (the output is synced to disk first)",
     "Remove the source file once its output has been written and synced to disk.\n"
     "Refused with **--range**, whose output is part of the data only.",
     nullptr},
    {kSync, 0, "sync", kNone, nullptr, nullptr, nullptr,
     "sync every output file to disk before renaming it into place",
     "Sync every output file to disk before renaming it into place, and its directory after.\n"
     "Without it, as with **gzip**, a crash soon after may lose a new file, never an old one.",
     nullptr},
    {'r', 'r', "recursive", kNone, nullptr, nullptr, nullptr,
     "handle the files in each directory FILE and below",
     "Operate on the regular files inside each directory named on the command line, and inside "
     "their subdirectories.\n"
     "Symbolic links and other kinds of files found there are skipped, with a warning.",
     nullptr},
    {'T', 'T', "threads", kRequired, "N", nullptr, nullptr,
     "use N threads (0: all cores; default 1); the output does not depend on N",
     "Use __N__ threads, 0 meaning one per core (default 1).\n"
     "The output does not depend on __N__.",
     nullptr},
    {kRaw, 0, "raw", kNone, nullptr, nullptr, nullptr,
     "read and write the block format (whole input in memory)",
     "Read and write the block format instead of the stream format: one block of the whole "
     "input, held in memory, with no checksum.",
     nullptr},
    {kNoBlockLimit, 0, "no-block-limit", kNone, nullptr, nullptr, nullptr,
     "with --raw -d or -t: read a block longer than any encoder makes of its length (up to 6 "
     "bytes per byte it claims)",
     "With **--raw -d** or **--raw -t**: read a block longer than the longest one this "
     "encoder makes at any level for the length its preamble claims.\n"
     "Without it such a block is refused as soon as that bound is passed, so that reading "
     "never holds more than about the claimed length; with it, the limit is 6 bytes for each "
     "byte claimed, what the format allows.",
     nullptr},
    {kLevelDigits, 0, nullptr, kNone, nullptr, nullptr, "-1 ... -9",
     "compression level: -1 fastest (the default), -9 smallest; the format is the same at "
     "every level",
     "The compression level: 1 (the default) is the fastest, 9 makes the smallest output, at a "
     "few MB/s.\n"
     "Levels outside 1 to 9, such as **-19** or **-0**, are refused.\n"
     "The format is the same at every level and decodes at least as fast as level 1's, and a "
     "stream's bytes do not depend on **-T**.",
     "-1 -2 -3 -4 -5 -6 -7 -8 -9"},
    {kFast, 0, "fast", kNone, nullptr, nullptr, nullptr, "level 1 (takes no value)",
     "Level 1; it takes no value (**--fast=**__N__ is refused).", nullptr},
    {kBest, 0, "best", kNone, nullptr, nullptr, nullptr, "level 9 (takes no value)",
     "Level 9; it takes no value.", nullptr},
    {kRange, 0, "range", kRequired, "START:LENGTH", nullptr, nullptr,
     "with -d: write only LENGTH bytes of the data from byte START on (fewer where the data "
     "ends first), to standard output or to the file named with -o; reads and checks only the "
     "chunks that hold them in a file",
     "With **-d**: write only __LENGTH__ bytes of the decompressed data, from byte __START__ on "
     "(fewer where the data ends first; a __START__ past the end is an error).\n"
     "The part goes to standard output (**-c**) or to the file named with **-o**, never to the "
     "name a whole decompression would use, and **--rm** is refused.\n"
     "From a file, only the chunks that hold the range are read, decoded and checked, found "
     "through the stream's seek table (two reads at the end of the file, however long it is) "
     "or, without one, an index of the chunk headers; from a pipe, the stream is decoded from "
     "its start up to the end of the range.",
     nullptr},
    {kNoSeekTable, 0, "no-seek-table", kNone, nullptr, nullptr, nullptr,
     "compress without the seek table at the end of the stream (about 4 bytes per 64 KiB "
     "chunk), which lets -d --range, -l and -d of a file into a file find every chunk at once",
     "Compress without the seek table that the tool otherwise puts at the end of each stream: a "
     "skippable chunk listing every data chunk's length, about 4 bytes per 64 KiB chunk (64 KiB "
     "per GiB of data).\n"
     "Every reader of the format skips it; with it, **-d --range** and **-l** find the chunks "
     "of a file in two reads at its end, and **-d** of a file into a file (or __/dev/null__) "
     "decodes its chunks on all **-T** threads at once, each writing its part of the output in "
     "place.\n"
     "Without it, those walk the chunk headers first.",
     nullptr},
    {'q', 'q', "quiet", kNone, nullptr, nullptr, nullptr, "print errors only", "Print errors only.",
     nullptr},
    {'v', 'v', "verbose", kNone, nullptr, nullptr, nullptr,
     "print a summary of each file; with -l, list every chunk",
     "Print a summary line for each file; with **-l**, list every chunk.", nullptr},
    {kProgress, 0, "progress", kNone, nullptr, nullptr, nullptr,
     "always show a progress line on standard error",
     "Always show a progress line on standard error, with a percentage when the input's size is "
     "known.",
     nullptr},
    {kNoProgress, 0, "no-progress", kNone, nullptr, nullptr, nullptr,
     "never show it (default: when standard error is a terminal)",
     "Never show it.\n"
     "By default it appears when standard error is a terminal and the work takes a while.",
     nullptr},
    {'h', 'h', "help", kNone, nullptr, nullptr, nullptr, "print this help and exit",
     "Print a summary of the options and exit.", nullptr},
    {'V', 'V', "version", kNone, nullptr, nullptr, nullptr, "print the version and exit",
     "Print the version and exit.", nullptr},
};

// The first two are what main returns. The last is no exit code of the tool's own: the handler in
// interrupt.cpp dies of the signal, and the shell reports 128 plus its number, so SIGINT (2) gives
// 130 and SIGTERM (15) gives 143.
constexpr ExitStatus kExitStatuses[] = {
    {"0", "success", "Every file was processed."},
    {"1", "something failed (each failure is reported)",
     "Something failed: a usage error, a file that could not be read or written, or input that "
     "is not a complete, valid stream.\n"
     "Each failure is reported on standard error with the name of its file; the other files "
     "are still processed."},
    {"128+N", "stopped by signal N (130 after Ctrl-C)",
     "The tool was stopped by signal __N__ (130 after Ctrl-C, 143 after **kill**); the "
     "temporary output file is removed."},
};

// usageText prints the middle text of these rows, and of the exit statuses, without passing it
// through plain, so it must hold no marks and no newlines; those belong in the last text.
constexpr EnvironmentVariable kEnvironment[] = {
    {"QUAZEL_CLEVEL", "the default level; options override it",
     "The default compression level, 1 to 9; options override it.\n"
     "Another value is reported and ignored."},
    {"QUAZEL_DISABLE_CPU", "faster code paths not to use (avx2, avx512, sse4.2, isal, all)",
     "A comma-separated list of the faster code paths the library must not use: **avx2**, "
     "**avx512**, **sse4.2** and **isal**, or **all** for the portable code only.\n"
     "The output is the same either way; the variable exists to test those paths."},
};

// The markup without its marks, for --help.
std::string plain(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Marks are dropped wherever two equal characters meet, without pairing an opening one with a
    // closing one: "__FILE__.qz" becomes "FILE.qz", and of three underscores the third stays.
    // Reading p[1] is within bounds because p[0] is not the terminator here.
    if ((p[0] == '*' && p[1] == '*') || (p[0] == '_' && p[1] == '_')) {
      // Steps over the first character of the mark; the loop's own increment steps over the
      // second.
      ++p;
      continue;
    }
    // appendWrapped breaks at spaces only and counts a newline as one more column, so a newline
    // left in would end a line early and lose the indent.
    out += *p == '\n' ? ' ' : *p;
  }
  return out;
}

// Appends `text` wrapped to 79 columns, the first line from column
// `column`, the others indented by `indent`.
void appendWrapped(std::string& out, const std::string& text, size_t column, size_t indent) {
  // Both `column` and `indent` must stay below this width: the subtraction for `room` is unsigned,
  // and a larger column would wrap round to a huge room and turn wrapping off.
  constexpr size_t kWidth = 79;
  size_t pos = 0;
  // An empty text appends nothing at all, not even the newline that ends every other row.
  while (pos < text.size()) {
    const size_t room = kWidth - column;
    size_t end = text.size();
    if (end - pos > room) {
      // The search starts one past the last character that fits, since the space at the break is
      // not printed. From column 22 there is room for 57 characters, and a space at pos + 57 still
      // gives a full line that ends at column 79.
      end = text.rfind(' ', pos + room);
      // No space after `pos` means that the first word alone is longer than the room. It is kept
      // whole and overruns the width up to the next space, or to the end of the text; breaking at
      // an earlier space would move `pos` backwards.
      if (end == std::string::npos || end <= pos) {
        end = text.find(' ', pos + room);
        if (end == std::string::npos) end = text.size();
      }
    }
    out.append(text, pos, end - pos);
    out += '\n';
    // Skips the one space the line was broken at, so that the next line starts with its word.
    pos = end < text.size() ? end + 1 : end;
    // The indent is written only when more text follows, so the output ends with the newline. From
    // the second line on, the room is counted from the indent rather than from the caller's
    // column.
    if (pos < text.size()) {
      out.append(indent, ' ');
      column = indent;
    }
  }
}

}  // namespace

// Builds the names as the help shows them, short name first, then the long name and the alias:
// "-c, --stdout, --to-stdout". A synopsis given in the table replaces all of this, which is how
// -b, --bench[=N] and -1 ... -9 get forms that the rules below cannot make.
std::string synopsisOf(const OptionSpec& o) {
  if (o.synopsis != nullptr) {
    return o.synopsis;
  }
  std::string s;
  if (o.shortName != 0) {
    s += '-';
    s += o.shortName;
  }
  for (const char* name : {o.longName, o.alias}) {
    if (name != nullptr) {
      // The separator is needed only after an earlier name, so a long-only option starts with its
      // dashes: "--rm".
      s += s.empty() ? "--" : ", --";
      s += name;
    }
  }
  // Only a required argument is shown. An option with an optional one needs its own synopsis in
  // the table, or the help would not mention the argument.
  if (o.argument == Argument::kRequired && o.argName != nullptr) {
    // The argument comes once, after the last name, joined in the style of the long form when
    // there is one: "-T, --threads=N", but "-o FILE".
    s += o.longName != nullptr ? "=" : " ";
    s += o.argName;
  }
  return s;
}

// The spans refer to the static tables themselves, so they stay valid for the whole run and
// nothing is copied.
std::span<const OptionSpec> optionTable() { return kOptions; }
std::span<const ExitStatus> exitStatuses() { return kExitStatuses; }
std::span<const EnvironmentVariable> environmentVariables() { return kEnvironment; }

// The fixed paragraphs are broken into lines by hand, as they do not go through appendWrapped;
// only the table rows are wrapped.
std::string usageText() {
  std::string out =
      "Usage: quazel [OPTION]... [FILE]...\n"
      "Compress each FILE to FILE.qz in the quazel stream format, or decompress.\n"
      "With no FILE, or when FILE is -, read standard input and write standard output.\n"
      "\n";
  constexpr size_t kHelpColumn = 22;
  for (const OptionSpec& o : kOptions) {
    // Long-only names line up with the long names after a short one.
    std::string left = o.shortName == 0 && o.synopsis == nullptr ? "      " : "  ";
    // In "  -z, --compress" the long name starts at column 6, hence the six spaces before "--rm".
    // A row with its own synopsis, such as "-1 ... -9", starts at column 2 even without a short
    // name.
    left += synopsisOf(o);
    out += left;
    size_t column = left.size();
    // At least two spaces separate the names from the help. "  -z, --compress" is 16 wide and is
    // padded to 22; "  -d, --decompress, --uncompress" is 32 wide, so its help starts at column 34
    // and only the following lines return to 22.
    if (column + 2 > kHelpColumn) {
      out += "  ";
      column += 2;
    } else {
      out.append(kHelpColumn - column, ' ');
      column = kHelpColumn;
    }
    appendWrapped(out, plain(o.help), column, kHelpColumn);
  }
  out +=
      "\n"
      "Output files are written beside the target and renamed into place once complete.\n"
      "As unquazel, the program decompresses (-d); as quazelcat, it decompresses to\n"
      "standard output (-dc).\n"
      "Memory: streams take under 5 MiB with one thread and at most about 1.3 MiB\n"
      "more per added thread, whatever their length; --raw holds the whole input and\n"
      "its block.\n"
      "\n";
  // Lays out a name and its text as the option rows are laid out; the 22 here has to follow
  // kHelpColumn for the sections to line up. "  QUAZEL_DISABLE_CPU" is 20 wide and with its two
  // spaces just reaches that column; a longer name would push its first line to the right.
  const auto row = [&out](const char* name, const char* text) {
    std::string left = "  ";
    left += name;
    left.resize(std::max<size_t>(left.size() + 2, 22), ' ');
    out += left;
    appendWrapped(out, text, left.size(), 22);
  };
  out += "Environment:\n";
  for (const EnvironmentVariable& e : kEnvironment) {
    row(e.name, e.help);
  }
  out += "Exit status:\n";
  for (const ExitStatus& e : kExitStatuses) {
    row(e.value, e.help);
  }
  return out;
}

// Lists every spelling with its dashes but without arguments, in table order: -c gives "-c",
// "--stdout" and "--to-stdout".
std::vector<std::string> optionNames() {
  std::vector<std::string> names;
  for (const OptionSpec& o : kOptions) {
    // The level row stands for nine options and has neither a short nor a long name, so the
    // general code below would add nothing for it.
    if (o.id == kLevelDigits) {
      for (char c = '1'; c <= '9'; ++c) names.push_back({'-', c});
      continue;
    }
    // The braces make a string of these two characters. With parentheses, std::string('-', c)
    // would take the dash as a count and repeat the letter.
    if (o.shortName != 0) names.push_back({'-', o.shortName});
    for (const char* name : {o.longName, o.alias}) {
      if (name != nullptr) {
        std::string n = "--";
        n += name;
        names.push_back(n);
      }
    }
  }
  return names;
}

}  // namespace cli
