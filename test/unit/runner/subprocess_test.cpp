/*
 * Runs real child processes through runProcess and checks what comes back: the output it collected
 * and an error whose text tells how the child ended, or why it never started. Most inputs are
 * either far larger than a pipe or empty, so feeding and draining have to overlap and end of file
 * has to be delivered. The fixture enters a new directory for the cases about relative paths and
 * goes back afterwards, because the working directory belongs to the whole process.
 */
#include "subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quazel_test {
namespace {

// The fixed seed gives the same bytes on every run; each byte is the low 8 bits of one generator
// value.
std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) {
    b = static_cast<uint8_t>(rng());
  }
  return out;
}

std::string message(const ProcessResult& r) { return std::string(r.err.message()); }

ProcessResult sh(const std::string& script, std::span<const uint8_t> input = {}) {
  return runProcess("/bin/sh", {"-c", script}, input);
}

TEST(RunProcess, FeedsAndDrainsMegabytesBothWays) {
  // Far more than a pipe holds: feeding everything before reading anything
  // would leave both processes waiting.
  const std::vector<uint8_t> input = randomBytes(6 << 20);
  ProcessResult r = runProcess("/bin/cat", {}, input);
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_TRUE(r.output == input) << "got " << r.output.size() << " bytes";
}

TEST(RunProcess, EmptyInputGivesEndOfFileAtOnce) {
  // cat exits only at end of file, so an input pipe left open would hang this test, not fail it.
  ProcessResult r = runProcess("/bin/cat", {}, {});
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_TRUE(r.output.empty());
}

TEST(RunProcess, ChildThatWritesWithoutReading) {
  const std::vector<uint8_t> input = randomBytes(1 << 20);
  // The child never reads, so the feed stalls once the pipe is full. Output must still be drained
  // meanwhile, and the unsent input must not count as an error.
  ProcessResult r = sh("head -c 5000000 /dev/zero", input);
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_EQ(r.output.size(), 5000000u);
}

TEST(RunProcess, ChildThatStopsReadingDoesNotEndTheCaller) {
  // Writing to the closed pipe fails with EPIPE; the exit status decides.
  const std::vector<uint8_t> input = randomBytes(4 << 20);
  ProcessResult r = sh("head -c 10 >/dev/null; printf done", input);
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "done");

  // SIGPIPE is neither left blocked nor left pending.
  sigset_t mask, pending;
  // With a null new set the call changes nothing and only reads the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunProcess, PassesArgumentsAndHidesStandardError) {
  // The "sh" after the script becomes $0, so "$@" starts at "a b". printf repeats its format for
  // each argument, and "a b|c|" shows that the space did not split one.
  ProcessResult r =
      runProcess("/bin/sh", {"-c", "echo oops >&2; printf '%s|' \"$@\"", "sh", "a b", "c"}, {});
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "a b|c|");
}

TEST(RunProcess, ReportsHowTheChildEnded) {
  // $$ is the shell's own process id, so the signal ends the direct child, whose status is the one
  // reported.
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"exit 0", "<nil>"},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(sh(c.script)), c.want) << c.script;
  }
}

TEST(RunProcess, OutputIsKeptWhenTheStatusIsBad) {
  const std::vector<uint8_t> input = {'h', 'i'};
  ProcessResult r = sh("cat; exit 4", input);
  EXPECT_EQ(message(r), "exit status 4");
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "hi");
}

class RunProcessInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/subprocess_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // An empty oldCwd_ means SetUp stopped before changing directory, so there is nothing to go
    // back to.
    if (!oldCwd_.empty()) {
      EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  static void writeFile(const std::string& name, const std::string& content, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(name) << content;
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
  }

  std::string dir_;
  std::string oldCwd_;
};

TEST_F(RunProcessInTempDir, RelativePathIsTakenFromTheWorkingDirectory) {
  ASSERT_EQ(mkdir("tools", 0777), 0);
  writeFile("tools/upper", "#!/bin/sh\ntr a-z A-Z\n", 0755);
  const std::vector<uint8_t> input = {'a', 'b', 'c'};
  ProcessResult r = runProcess("tools/upper", {}, input);
  EXPECT_FALSE(r.err) << message(r);
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "ABC");
}

TEST_F(RunProcessInTempDir, StartFailures) {
  writeFile("not-executable", "#!/bin/sh\ncat\n", 0644);
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"not-executable", "start not-executable: permission denied"},
      {"missing/tool", "start missing/tool: no such file or directory"},
      // No search path: "cat" is a file in the working directory, not /bin/cat.
      {"cat", "start cat: no such file or directory"},
  };
  // No child ever reads this megabyte: a failed start has to return without waiting to feed it.
  const std::vector<uint8_t> input = randomBytes(1 << 20);
  for (const auto& c : cases) {
    ProcessResult r = runProcess(c.path, {"-e"}, input);
    EXPECT_EQ(message(r), c.want);
    EXPECT_TRUE(r.output.empty());
  }
}

}  // namespace
}  // namespace quazel_test
