#include "corpus.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "flags.h"
#include "harness/format.h"
#include "test_util.h"

namespace quazel_test {

std::string corpusBaseURL() {
  const char* env = std::getenv("QUAZEL_CORPUS_URL");
  if (env == nullptr || *env == '\0') {
    return std::string(defaultCorpusBaseURL);
  }
  std::string url(env);
  // File URLs are formed by plain concatenation, so the directory URL
  // must end in "/".
  if (url.back() != '/') {
    url += '/';
  }
  return url;
}

std::string joinPath(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.back() == '/') {
    a.remove_suffix(1);
  }
  while (!b.empty() && b.front() == '/') {
    b.remove_prefix(1);
  }
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  std::string out(a);
  if (out.back() != '/') {
    out += '/';
  }
  out += b;
  return out;
}

namespace {

// "benchmark" or "test", for the skip messages.
const char* runKind(const harness::RunContext& b) { return b.IsBenchmark() ? "benchmark" : "test"; }

// Present means: exists and is not empty. Anything that cannot be looked
// up counts as missing.
bool isPresent(const std::string& filename) {
  struct stat st {};
  return ::stat(filename.c_str(), &st) == 0 && st.st_size != 0;
}

// The standard reason phrase of an HTTP status code; empty when it has none.
std::string_view reasonPhrase(long code) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : phrases) {
    if (p.code == code) {
      return p.text;
    }
  }
  return {};
}

// libcurl's process-wide set-up, done once on first use (a function-local
// static is initialised exactly once, even if two threads got here).
CURLcode curlGlobalInit() {
  struct Global {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    ~Global() {
      if (code == CURLE_OK) {
        curl_global_cleanup();
      }
    }
  };
  static const Global global;
  return global.code;
}

// One GET whose body goes straight into an open file as it arrives.
struct Transfer {
  CURL* curl;
  int fd;
  bool statusChecked = false;
  int writeErrno = 0;
};

bool writeAll(int fd, const char* p, size_t n, int& err) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// libcurl's write callback. Returning fewer bytes than given aborts the
// transfer. The status line has been parsed by the time the first body
// bytes arrive, so a response other than 200 is stopped here unread.
size_t writeBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  if (!t->statusChecked) {
    t->statusChecked = true;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      return 0;
    }
  }
  if (!writeAll(t->fd, data, n, t->writeErrno)) {
    return 0;
  }
  return n;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Fetches `url` into `fd`. The transfer, and with it the response body, is
// closed before this returns.
quazel::Error fetchInto(int fd, const std::string& url, const std::string& filename) {
  if (const CURLcode code = curlGlobalInit(); code != CURLE_OK) {
    return harness::Errorf("failed to download %s: %s", url, curl_easy_strerror(code));
  }
  const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    return harness::Errorf("failed to download %s: %s", url, "cannot start an HTTP session");
  }
  Transfer t{curl.get(), fd};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quazel_test");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode res = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string curlText = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(res);
  if (status == 0) {
    // No response at all: connection, name lookup, TLS, bad URL.
    return harness::Errorf("failed to download %s: %s", url,
                           res != CURLE_OK ? curlText : "no HTTP response");
  }
  if (status != 200) {
    return harness::Errorf("downloading %s: HTTP status code %d (%s)", url, status,
                           reasonPhrase(status));
  }
  if (t.writeErrno != 0) {
    return harness::Errorf("failed to download %s to %s: %s", url, filename,
                           errnoText(t.writeErrno));
  }
  if (res != CURLE_OK) {
    // The body was cut short or could not be read.
    return harness::Errorf("failed to download %s to %s: %s", url, filename, curlText);
  }
  return {};
}

}  // namespace

quazel::Error downloadBenchmarkFiles(harness::RunContext& b, std::string_view basename) {
  const std::string filename = joinPath(corpusDir, basename);
  if (isPresent(filename)) {
    return {};
  }
  if (!FLAGS_download) {
    b.SkipCheck("test data not found; skipping %s without the -download flag", runKind(b));
  }

  // create_directories makes each missing directory with permission bits
  // 0777 (less the umask) and is no error when the directory exists.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(corpusDir), ec);
  if (ec) {
    return harness::Errorf("failed to create %s: %s", corpusDir, errnoText(ec.value()));
  }

  const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return harness::Errorf("failed to create %s: %s", filename, errnoText(errno));
  }
  const std::string url = corpusBaseURL() + std::string(basename);
  quazel::Error err = fetchInto(fd, url, filename);
  // The response is closed by now; a failed fetch leaves no partial file.
  if (err) {
    ::unlink(filename.c_str());
  }
  ::close(fd);
  return err;
}

std::vector<uint8_t> readFile(harness::RunContext& b, const std::string& filename) {
  std::vector<uint8_t> data;
  if (quazel::Error err = readWholeFile(filename, data)) {
    b.SkipCheck("skipping %s: %v", runKind(b), err);
  }
  if (data.empty()) {
    b.ReportFatal("%s has zero length", filename);
  }
  return data;
}

std::vector<uint8_t> expand(std::span<const uint8_t> src, size_t n) {
  std::vector<uint8_t> dst(n);
  if (n == 0) {
    return dst;
  }
  if (src.empty()) {
    throw std::invalid_argument("expand: empty source");
  }
  size_t filled = std::min(src.size(), n);
  std::memcpy(dst.data(), src.data(), filled);
  // dst[0, filled) always holds whole copies of src, so doubling it keeps
  // the pattern aligned; the last round copies only what still fits.
  while (filled < n) {
    const size_t chunk = std::min(filled, n - filled);
    std::memcpy(dst.data() + filled, dst.data(), chunk);
    filled += chunk;
  }
  return dst;
}

}  // namespace quazel_test
