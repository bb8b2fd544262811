// quazel_docgen: writes the parts of the manual page and of the bash
// completion that the option table describes, so that --help, the manual
// and the completion cannot drift apart.
//
//   quazel_docgen check MANUAL COMPLETION   exit 1 when a file differs
//   quazel_docgen update MANUAL COMPLETION  rewrite them
//   quazel_docgen names                     every option name, one a line
//
// In the manual, the lines between the two marker lines below are the
// OPTIONS, EXIT STATUS and ENVIRONMENT sections, and the version in the .TH
// line is the library's; in the completion, the lines between its markers
// set the word list. Everything else is kept as written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "option_table.h"
#include "quazel/version.h"

namespace {

// Concatenation by appending (GCC 12 misjudges chains of operator+ on
// temporaries as overlapping copies).
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

constexpr std::string_view kManualBegin =
    ".\\\" -- generated from cmd/quazel/option_table.cpp (cmake --build build --target "
    "quazel_docs): begin";
constexpr std::string_view kManualEnd = ".\\\" -- generated: end";
constexpr std::string_view kCompletionBegin =
    "  # -- generated from cmd/quazel/option_table.cpp (cmake --build build --target "
    "quazel_docs): begin";
constexpr std::string_view kCompletionEnd = "  # -- generated: end";

// The table's markup as roff: **bold**, __italic__, dashes and backslashes
// escaped, a line that would start with a control character guarded.
std::string roff(std::string_view text) {
  std::string out;
  bool bold = false;
  bool italic = false;
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (text.substr(i, 2) == "**") {
      out += (bold = !bold) ? "\\fB" : "\\fR";
      ++i;
      continue;
    }
    if (text.substr(i, 2) == "__") {
      out += (italic = !italic) ? "\\fI" : "\\fR";
      ++i;
      continue;
    }
    if (lineStart && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    lineStart = c == '\n';
    if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool isArgChar(char c) { return (c >= 'A' && c <= 'Z') || c == ':'; }

// A synopsis such as "-T, --threads=N" as a roff tag: names in bold,
// arguments in italic.
std::string roffTag(std::string_view synopsis) {
  std::string out;
  for (size_t i = 0; i < synopsis.size();) {
    size_t j = i;
    if (synopsis[i] == '-') {
      while (j < synopsis.size() && isNameChar(synopsis[j])) ++j;
      out += join("\\fB", roff(synopsis.substr(i, j - i)), "\\fR");
    } else if (isArgChar(synopsis[i])) {
      while (j < synopsis.size() && isArgChar(synopsis[j])) ++j;
      out += join("\\fI", roff(synopsis.substr(i, j - i)), "\\fR");
    } else {
      out += synopsis[i];
      j = i + 1;
    }
    i = j;
  }
  return out;
}

std::string manualSections() {
  std::string out = ".SH OPTIONS\n";
  for (const cli::OptionSpec& o : cli::optionTable()) {
    out += join(".TP\n", roffTag(cli::synopsisOf(o)), "\n",
                roff(o.manual != nullptr ? o.manual : o.help), "\n");
  }
  out += ".SH EXIT STATUS\n";
  for (const cli::ExitStatus& e : cli::exitStatuses()) {
    out += join(".TP\n.B ", roff(e.value), "\n", roff(e.meaning), "\n");
  }
  out += ".SH ENVIRONMENT\n";
  for (const cli::EnvironmentVariable& e : cli::environmentVariables()) {
    out += join(".TP\n.B ", roff(e.name), "\n", roff(e.meaning), "\n");
  }
  return out;
}

std::string completionWords() {
  std::string words;
  for (const cli::OptionSpec& o : cli::optionTable()) {
    if (o.words != nullptr) {
      words += join(" ", o.words);
      continue;
    }
    if (o.shortName != 0) words += join(" -", std::string(1, o.shortName));
    for (const char* name : {o.longName, o.alias}) {
      if (name != nullptr) {
        words += join(" --", name, o.argument == cli::Argument::kRequired ? "=" : "");
      }
    }
  }
  // Wrapped, as a shell assignment.
  std::string out = "  local options='";
  size_t column = out.size();
  for (size_t i = 1; i < words.size();) {
    size_t end = words.find(' ', i);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(i, end - i);
    if (column + word.size() + 1 > 96) {
      out += "\n   ";
      column = 3;
    }
    out += join(out.back() == '\'' ? "" : " ", word);
    column += word.size() + 1;
    i = end + 1;
  }
  return out + "'\n";
}

// `text` with the lines between `begin` and `end` replaced by `body`; false
// when the markers are missing.
bool replaceBetween(std::string& text, std::string_view begin, std::string_view end,
                    const std::string& body) {
  const size_t b = text.find(join(begin, "\n"));
  const size_t e = b == std::string::npos ? b : text.find(join(end, "\n"), b);
  if (e == std::string::npos) {
    return false;
  }
  const size_t from = b + begin.size() + 1;
  text.replace(from, e - from, body);
  return true;
}

// The version in the manual's .TH line: "quazel X.Y.Z".
bool setManualVersion(std::string& text) {
  const size_t th = text.find("\n.TH QUAZEL 1 ");
  if (th == std::string::npos) return false;
  const size_t lineEnd = text.find('\n', th + 1);
  const size_t q = text.find("\"quazel ", th);
  if (q == std::string::npos || q > lineEnd) return false;
  const size_t close = text.find('"', q + 1);
  text.replace(q, close + 1 - q, join("\"quazel ", QUAZEL_VERSION_STRING, "\""));
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return static_cast<bool>(in);
}

// Checks or rewrites one file; true when it is current (or was rewritten).
bool handle(bool update, const std::string& path, std::string (*generate)(const std::string&)) {
  std::string text;
  if (!readFile(path, text)) {
    std::cerr << "quazel_docgen: cannot read " << path << "\n";
    return false;
  }
  const std::string want = generate(text);
  if (want.empty()) {
    std::cerr << "quazel_docgen: " << path << ": the markers of the generated part are missing\n";
    return false;
  }
  if (want == text) {
    return true;
  }
  if (!update) {
    std::cerr << "quazel_docgen: " << path
              << " differs from the option table (cmd/quazel/option_table.cpp); run "
                 "cmake --build build --target quazel_docs\n";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << want;
  return static_cast<bool>(out.flush());
}

std::string generateManual(const std::string& text) {
  std::string out = text;
  if (!replaceBetween(out, kManualBegin, kManualEnd, manualSections()) || !setManualVersion(out)) {
    return "";
  }
  return out;
}

std::string generateCompletion(const std::string& text) {
  std::string out = text;
  return replaceBetween(out, kCompletionBegin, kCompletionEnd, completionWords()) ? out : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "names" && argc == 2) {
    for (const std::string& name : cli::optionNames()) std::cout << name << "\n";
    return 0;
  }
  if ((command != "check" && command != "update") || argc != 4) {
    std::cerr << "usage: quazel_docgen check|update MANUAL COMPLETION | names\n";
    return 2;
  }
  const bool update = command == "update";
  const bool manualOk = handle(update, argv[2], generateManual);
  const bool completionOk = handle(update, argv[3], generateCompletion);
  return manualOk && completionOk ? 0 : 1;
}
