// The check runner started from directories other than its own: it finds
// its data and the reference encoder beside itself, and a reference encoder
// missing from a build that makes it fails the comparison checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/format.h"
#include "scratch_dir.h"
#include "subprocess.h"

namespace quazel_test {
namespace {

namespace fs = std::filesystem;

// The runner's standard output and error status for a run of the checks
// that read the golden files, the corpus and the reference encoder.
ProcessResult runDataChecks(const std::string& runner) {
  return runProcess(runner, {"-v", "-run", "^(TestDecodeGoldenInput|TestSameEncodingAs.*)$"}, {});
}

std::string text(const ProcessResult& r) { return std::string(r.output.begin(), r.output.end()); }

TEST(RunnerLocation, FindsItsDataFromAnyWorkingDirectory) {
  const ScratchDir elsewhere;  // the working directory: empty
  const ProcessResult r = runDataChecks(QUAZEL_RUNNER);
  EXPECT_FALSE(r.err) << r.err.message() << "\n" << text(r);
  EXPECT_NE(text(r).find("3 passed, 0 failed, 0 skipped"), std::string::npos) << text(r);
}

#ifdef QUAZEL_REFERENCE_TOOL_BUILT
TEST(RunnerLocation, MissingReferenceEncoderFailsWhereTheBuildMakesIt) {
  const ScratchDir dir;
  // A copy of the runner with its golden files but without the encoder.
  fs::copy_file(QUAZEL_RUNNER, dir.path() / "quazel_test");
  fs::create_directory_symlink(fs::path(QUAZEL_RUNNER).parent_path() / "testdata",
                               dir.path() / "testdata");
  const ProcessResult r = runDataChecks((dir.path() / "quazel_test").string());
  EXPECT_TRUE(r.err) << text(r);
  EXPECT_NE(text(r).find("1 passed, 2 failed, 0 skipped"), std::string::npos) << text(r);
  EXPECT_NE(text(r).find("could not find quazeltool"), std::string::npos) << text(r);
}
#endif

}  // namespace
}  // namespace quazel_test
