// The corpus helpers against a real HTTP server on the loopback interface.
#include "corpus.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "flags.h"
#include "harness/harness.h"
#include "loopback.h"
#include "scratch_dir.h"
#include "test_util.h"

namespace quazel_test {
namespace {

namespace fs = std::filesystem;

// Serves fixed files under /files/ on 127.0.0.1 and counts the requests.
// A file's status defaults to 200; other statuses come with a short body.
class FileServer {
 public:
  // Returns only after the listen loop is running, so a test can use baseURL() as soon as the
  // object exists. The handler runs on httplib's own threads, so it and the test thread share the
  // maps only under mu_.
  FileServer() {
    server_.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string name = req.matches[1];
      // Counted before any lookup, so requests answered with a fixed status or with 404 count as
      // well.
      requests_[name]++;
      // A fixed status wins over a file registered under the same name.
      if (auto it = statuses_.find(name); it != statuses_.end()) {
        res.status = it->second;
        // The target lies under the same route, so a client that followed the redirect would show
        // up in the count for "moved-here".
        if (res.status == 301) {
          res.set_header("Location", "/files/moved-here");
        }
        res.set_content("not the file", "text/plain");
        return;
      }
      if (auto it = files_.find(name); it != files_.end()) {
        res.set_content(it->second, "application/octet-stream");
        return;
      }
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // The port is bound here rather than on the thread, so port_ is set before anyone can read it.
    // Only the blocking listen loop moves to the thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A server destroyed right after construction would otherwise risk calling stop() before the
    // loop had started, and the join would then wait for a loop that nobody stops.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // stop() makes listen_after_bind return. Joining first would block forever.
  ~FileServer() {
    server_.stop();
    thread_.join();
  }

  void addFile(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = content;
  }
  void addStatus(const std::string& name, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_[name] = status;
  }
  // Looking up a name that was never requested inserts a zero and returns it, which is why the
  // method is not const.
  int requests(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_[name];
  }
  // Ends in a slash, so the tests can append a file name directly when they build the expected
  // messages.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/files/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> statuses_;
  std::map<std::string, int> requests_;
};

// Answers one request with a Content-Length larger than the body it sends,
// then closes the connection.
class ShortBodyServer {
 public:
  ShortBodyServer() : listenFd_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { serveOne(); });
  }
  // serveOne blocks in accept until a client connects, so a test must make one request or the join
  // does not return. The listening socket is closed only after the join because the thread uses
  // it.
  ~ShortBodyServer() {
    thread_.join();
    ::close(listenFd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serveOne() {
    if (listenFd_ < 0) {
      return;
    }
    const int conn = ::accept(listenFd_, nullptr, nullptr);
    if (conn < 0) {
      return;
    }
    std::string request;
    char buf[1024];
    // The header may arrive in several reads, so the search covers all the text gathered so far
    // and not just the last piece. Reading up to the blank line also matters for the close:
    // closing a socket with unread input can reset the connection, and the client might then lose
    // the reply.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      request.append(buf, static_cast<size_t>(n));
    }
    // The header promises 1000 bytes and the body has 10, so the client sees a good status first
    // and then finds 990 bytes missing when the connection closes.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly ten b";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  }

  // Members are initialized in declaration order. port_ must stay above listenFd_, or its
  // initializer would set it back to 0 after listenOnLoopback had been given it.
  int port_ = 0;
  int listenFd_;
  std::thread thread_;
};

// Fixture for the download tests. It pins the process-wide settings that the download depends on
// (flag, umask and environment) and puts the flag and the umask back afterwards, so the tests can
// run in any order.
class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDownload_ = FLAGS_download;
    // A fixed umask makes the permission checks independent of the shell that started the test.
    // The call returns the old mask, which TearDown restores.
    savedUmask_ = ::umask(022);
    // Loopback servers must be reached directly even where a proxy is set.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::unsetenv("QUAZEL_CORPUS_URL");
  }
  void TearDown() override {
    FLAGS_download = savedDownload_;
    ::umask(savedUmask_);
    ::unsetenv("QUAZEL_CORPUS_URL");
  }

  static void useServer(const std::string& baseURL) {
    ::setenv("QUAZEL_CORPUS_URL", baseURL.c_str(), 1);
  }

  // Runs downloadBenchmarkFiles and returns its error message ("<nil>" for
  // none); a skip shows as "skipped: " and the skip message.
  static std::string download(harness::RunContext& ctx, const std::string& basename) {
    try {
      return std::string(downloadBenchmarkFiles(ctx, basename).message());
    } catch (const harness::EndOfCheck&) {
      // The context leaves the check by throwing EndOfCheck, and the reason is the last message it
      // recorded.
      return "skipped: " + (ctx.messages().empty() ? std::string() : ctx.messages().back());
    }
  }
  // Uses a new context for each call, so messages from an earlier call cannot appear in the
  // result. It is a benchmark context, which is why the skip texts expected from this overload say
  // "benchmark".
  static std::string download(const std::string& basename) {
    harness::BenchContext b(1);
    return download(b, basename);
  }

  // Tests both plant files at this path and look for results there, so it has to agree with the
  // path that downloadBenchmarkFiles uses.
  static std::string localPath(const std::string& basename) {
    return joinPath(corpusDir, basename);
  }

  ScratchDir dir_;

 private:
  bool savedDownload_ = false;
  mode_t savedUmask_ = 0;
};

// The request count is the evidence here. Three calls succeed, yet the count stays at 1, and the
// last call runs with the flag off, so a file already present needs neither the server nor the
// flag.
TEST_F(CorpusTest, FetchesMissingFileOnceThenFindsItPresent) {
  FileServer server;
  server.addFile("photo.jpeg", "\xff\xd8 not quite a jpeg");
  useServer(server.baseURL());
  FLAGS_download = true;

  EXPECT_EQ(download("photo.jpeg"), "<nil>");
  EXPECT_EQ(readTextFile(localPath("photo.jpeg")), "\xff\xd8 not quite a jpeg");
  EXPECT_EQ(server.requests("photo.jpeg"), 1);

  // A second row naming the same file, with and without -download.
  EXPECT_EQ(download("photo.jpeg"), "<nil>");
  FLAGS_download = false;
  EXPECT_EQ(download("photo.jpeg"), "<nil>");
  EXPECT_EQ(server.requests("photo.jpeg"), 1);
}

TEST_F(CorpusTest, CreatesCorpusDirWithParentsAndPermissionBits) {
  FileServer server;
  server.addFile("records.pb", "pb");
  useServer(server.baseURL());
  FLAGS_download = true;
  ASSERT_FALSE(fs::exists("testdata"));

  EXPECT_EQ(download("records.pb"), "<nil>");
  struct stat st {};
  ASSERT_EQ(::stat("testdata", &st), 0);
  // The mask drops the file type from st_mode but keeps the set-id and sticky bits, so the
  // comparison also shows that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0777 less the umask 022
  ASSERT_EQ(::stat(std::string(corpusDir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(localPath("records.pb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask 022

  // An existing directory is no error.
  EXPECT_EQ(download("urllist.txt"),
            "downloading " + server.baseURL() + "urllist.txt: HTTP status code 404 (Not Found)");
}

TEST_F(CorpusTest, NonOKStatusLeavesNoFile) {
  FileServer server;
  server.addStatus("gone.bin", 410);
  // 299 lies in the success range without being 200, so it shows that only 200 is accepted. It has
  // no standard reason phrase, hence the empty parentheses in the expected text.
  server.addStatus("odd.bin", 299);
  server.addStatus("moved.bin", 301);
  useServer(server.baseURL());
  FLAGS_download = true;

  struct Case {
    std::string basename;
    std::string want;  // after "downloading <url>: "
  };
  // missing.html is registered nowhere and gets the server's own 404; the other three have fixed
  // statuses.
  const Case cases[] = {
      {"missing.html", "HTTP status code 404 (Not Found)"},
      {"gone.bin", "HTTP status code 410 (Gone)"},
      {"odd.bin", "HTTP status code 299 ()"},
      {"moved.bin", "HTTP status code 301 (Moved Permanently)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basename);
    EXPECT_EQ(download(c.basename), "downloading " + server.baseURL() + c.basename + ": " + c.want);
    // The server sends a body with each of these statuses, so a client that stored the body
    // without looking at the status would leave a file here.
    EXPECT_FALSE(fs::exists(localPath(c.basename)));
  }
  // Redirects are not followed.
  EXPECT_EQ(server.requests("moved-here"), 0);
}

TEST_F(CorpusTest, RefusedConnectionLeavesNoFile) {
  const int port = refusedLoopbackPort();
  // A port of 0 means that there is no port to test with, and the rest of the test would prove
  // nothing.
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  useServer(base);
  FLAGS_download = true;

  const std::string prefix = "failed to download " + base + "prose1.txt: ";
  const std::string got = download("prose1.txt");
  // Only the prefix is compared, because the text after it describes the transfer error and its
  // wording is not fixed here. The next check requires just that some text follows.
  EXPECT_EQ(got.substr(0, prefix.size()), prefix);
  EXPECT_GT(got.size(), prefix.size()) << "no transfer error text";
  EXPECT_FALSE(fs::exists(localPath("prose1.txt")));
}

TEST_F(CorpusTest, BodyCutShortLeavesNoFile) {
  ShortBodyServer server;
  useServer(server.baseURL());
  FLAGS_download = true;

  // Unlike the message for a refused connection, this one names the destination as well, since the
  // failure comes while the body is being transferred.
  const std::string prefix =
      "failed to download " + server.baseURL() + "prose2.txt to testdata/bench/prose2.txt: ";
  const std::string got = download("prose2.txt");
  EXPECT_EQ(got.substr(0, prefix.size()), prefix);
  EXPECT_GT(got.size(), prefix.size()) << "no transfer error text";
  // The ten bytes that did arrive must not stay behind: a later call could take the partial file
  // for a finished download.
  EXPECT_FALSE(fs::exists(localPath("prose2.txt")));
}

TEST_F(CorpusTest, WriteFailureLeavesNoFile) {
  FileServer server;
  server.addFile("prose3.txt", "some text that cannot be stored");
  useServer(server.baseURL());
  FLAGS_download = true;
  // A device that is empty to look at and fails every write.
  fs::create_directories(corpusDir);
  // The link stands where the download will be written. Opening it succeeds and leads to the
  // device, so the failure comes from the write, with ENOSPC.
  fs::create_symlink("/dev/full", localPath("prose3.txt"));

  EXPECT_EQ(download("prose3.txt"),
            "failed to download " + server.baseURL() +
                "prose3.txt to testdata/bench/prose3.txt: " + errnoText(ENOSPC));
  // symlink_status examines the link itself. A plain exists() would follow it to /dev/full and
  // report true even if the link had been left in place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(localPath("prose3.txt"))));
}

TEST_F(CorpusTest, CreateFailures) {
  FLAGS_download = true;
  useServer("http://127.0.0.1:9/");  // never reached

  // A plain file in place of the parent makes creating testdata/bench fail with ENOTDIR. It is
  // removed again below so that the second half can create the real directory.
  writeTextFile("testdata", "a file where the directory should be");
  EXPECT_EQ(download("prose4.txt"), "failed to create testdata/bench: " + errnoText(ENOTDIR));
  fs::remove("testdata");

  fs::create_directories(corpusDir);
  // The directory now exists, but the link leads to a target whose parent does not, so creating
  // the file fails with ENOENT. In both halves the message is about creating and not about
  // downloading, so the local side is prepared before the server is contacted.
  fs::create_symlink("no/such/dir/file", localPath("prose4.txt"));
  EXPECT_EQ(download("prose4.txt"),
            "failed to create testdata/bench/prose4.txt: " + errnoText(ENOENT));
}

TEST_F(CorpusTest, EmptyFileCountsAsMissing) {
  FileServer server;
  server.addFile("webpage.html", "<html></html>");
  useServer(server.baseURL());
  writeTextFile(localPath("webpage.html"), "");

  // The two calls differ only in the flag: the first is skipped and the second fetches. The final
  // count of 1 covers both, so the skipped call sent no request.
  FLAGS_download = false;
  EXPECT_EQ(download("webpage.html"),
            "skipped: test data not found; skipping benchmark without the -download flag");
  FLAGS_download = true;
  EXPECT_EQ(download("webpage.html"), "<nil>");
  EXPECT_EQ(readTextFile(localPath("webpage.html")), "<html></html>");
  EXPECT_EQ(server.requests("webpage.html"), 1);
}

// The same missing file is requested through both kinds of context, because the word after
// "skipping" depends on the kind. A skip must not mark the context as failed.
TEST_F(CorpusTest, MissingFileWithoutDownloadSkipsNamingTheRunKind) {
  FLAGS_download = false;
  harness::BenchContext bench(1);
  EXPECT_EQ(download(bench, "bigpage.html"),
            "skipped: test data not found; skipping benchmark without the -download flag");
  EXPECT_TRUE(bench.skipped());
  EXPECT_FALSE(bench.failed());

  harness::CheckContext check;
  EXPECT_EQ(download(check, "bigpage.html"),
            "skipped: test data not found; skipping test without the -download flag");
  EXPECT_TRUE(check.skipped());
  // Nothing is created before fetching is allowed.
  EXPECT_FALSE(fs::exists("testdata"));
}

// Runs readFile and returns its content, or "skipped: "/"failed: " and the
// message it ended the caller with.
std::string readFileOutcome(harness::RunContext& ctx, const std::string& filename) {
  try {
    const std::vector<uint8_t> data = readFile(ctx, filename);
    return std::string(data.begin(), data.end());
  } catch (const harness::EndOfCheck&) {
    const std::string msg = ctx.messages().empty() ? "" : ctx.messages().back();
    // The skip is tested first, so a context that has both failed and skipped reads as "skipped:
    // ". "ended: " remains for a context that stopped without being either.
    return (ctx.skipped() ? "skipped: " : ctx.failed() ? "failed: " : "ended: ") + msg;
  }
}

TEST(ReadFileTest, ReadsSkipsOrFails) {
  ScratchDir dir;
  writeTextFile("full.txt", "content\n");
  writeTextFile("empty.txt", "");
  // The system's text for the error is looked up rather than written out, so the expectations do
  // not depend on the C library's wording.
  const std::string noEntry = errnoText(ENOENT);

  // Each case gets its own context, because the outcome is read from the context's last message
  // and its skipped and failed states, which would otherwise carry over.
  harness::CheckContext c1;
  EXPECT_EQ(readFileOutcome(c1, "full.txt"), "content\n");
  harness::CheckContext c2;
  EXPECT_EQ(readFileOutcome(c2, "nofile.txt"),
            "skipped: skipping test: open nofile.txt: " + noEntry);
  harness::BenchContext b1(1);
  EXPECT_EQ(readFileOutcome(b1, "nofile.txt"),
            "skipped: skipping benchmark: open nofile.txt: " + noEntry);
  harness::CheckContext c3;
  EXPECT_EQ(readFileOutcome(c3, "empty.txt"), "failed: empty.txt has zero length");
}

TEST(ExpandTest, RepeatsAndCuts) {
  struct Case {
    std::string src;
    size_t n;
    std::string want;
  };
  // For "abcd" to 9, two whole copies give 8 bytes and the cut adds one more, "a". For "abc" to 2,
  // the cut falls inside the first copy.
  const Case cases[] = {
      {"abc", 10, "abcabcabca"}, {"abc", 0, ""},    {"abc", 3, "abc"},
      {"abc", 2, "ab"},          {"x", 5, "xxxxx"}, {"abcd", 9, "abcdabcda"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> got = expand(bytesOf(c.src), c.n);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.src << " to " << c.n;
  }
  // No number of copies of an empty source can fill 4 bytes, so that is an error, while a length
  // of 0 is satisfied without copying anything.
  EXPECT_THROW((void)expand({}, 4), std::invalid_argument);
  EXPECT_TRUE(expand({}, 0).empty());
}

TEST(ExpandTest, LongOutputHoldsTheSourceAtEveryPeriod) {
  const std::string src = "0123456";  // odd length: doubling must stay aligned
  // 100003 is 14286 periods of 7 plus one byte, so the output ends in the middle of a period and
  // its last byte must be '0'.
  const std::vector<uint8_t> got = expand(bytesOf(src), 100003);
  ASSERT_EQ(got.size(), 100003u);
  for (size_t k = 0; k < got.size(); k++) {
    // ASSERT stops at the first wrong byte; EXPECT could report up to 100003 failures for one
    // misplaced copy.
    ASSERT_EQ(got[k], src[k % src.size()]) << "byte " << k;
  }
}

// The variable changes between calls within one process, so the test also requires that
// corpusBaseURL reads it anew each time. With or without a trailing slash in the variable, the
// result has exactly one. This test does not use the fixture, so it clears the variable itself.
TEST(CorpusBaseURLTest, FromEnvironmentOrDefault) {
  ::unsetenv("QUAZEL_CORPUS_URL");
  EXPECT_EQ(corpusBaseURL(), defaultCorpusBaseURL);
  EXPECT_EQ(corpusBaseURL().back(), '/');
  ::setenv("QUAZEL_CORPUS_URL", "http://127.0.0.1:8000/bench/", 1);
  EXPECT_EQ(corpusBaseURL(), "http://127.0.0.1:8000/bench/");
  ::setenv("QUAZEL_CORPUS_URL", "http://127.0.0.1:8000/bench", 1);
  EXPECT_EQ(corpusBaseURL(), "http://127.0.0.1:8000/bench/");
  ::setenv("QUAZEL_CORPUS_URL", "", 1);
  EXPECT_EQ(corpusBaseURL(), defaultCorpusBaseURL);
  ::unsetenv("QUAZEL_CORPUS_URL");
}

TEST(JoinPathTest, OneSlashBetween) {
  EXPECT_EQ(joinPath(corpusDir, "photo.jpeg"), "testdata/bench/photo.jpeg");
  EXPECT_EQ(joinPath("testdata/bench/", "photo.jpeg"), "testdata/bench/photo.jpeg");
  // The second part is appended even though it starts with a slash. The / operator of
  // std::filesystem::path would instead discard "testdata" and return "/bench".
  EXPECT_EQ(joinPath("testdata", "/bench"), "testdata/bench");
  EXPECT_EQ(joinPath("", "photo.jpeg"), "photo.jpeg");
  EXPECT_EQ(joinPath("testdata", ""), "testdata");
  EXPECT_EQ(joinPath("/", "etc"), "/etc");
}

}  // namespace
}  // namespace quazel_test
