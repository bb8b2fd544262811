// Encode compared byte for byte with the reference encoder, a separate
// program ("cmd/quazeltool/quazeltool -e") run as a child for every input.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "checks.h"
#include "corpus.h"
#include "harness/format.h"
#include "quazel/block.h"
#include "subprocess.h"
#include "test_util.h"

namespace quazel_test {
namespace {

// Relative to the runner's working directory, the build directory.
const std::string quazeltoolPath = "cmd/quazeltool/quazeltool";

// A build that makes the reference encoder defines QUAZEL_REFERENCE_TOOL_BUILT;
// there a missing one is a broken build, not a reason to skip.
#ifdef QUAZEL_REFERENCE_TOOL_BUILT
constexpr bool referenceToolBuilt = true;
#else
constexpr bool referenceToolBuilt = false;
#endif

}  // namespace

// Why the comparison checks cannot run, or "" when the reference encoder is
// there. Only its existence is looked at: a file that cannot be run fails
// every comparison instead.
std::string skipTestSameEncodingAsCpp() {
  struct stat st;
  if (stat(quazeltoolPath.c_str(), &st) != 0) {
    return harness::Format("could not find quazeltool: stat %s: %s", quazeltoolPath,
                           errnoText(errno));
  }
  return "";
}

namespace {

// Ends `t` when the reference encoder is missing: failed in a build that
// makes it, skipped in one that does not.
void requireReferenceTool(CheckContext& t) {
  const std::string why = skipTestSameEncodingAsCpp();
  if (why.empty()) {
    return;
  }
  if (referenceToolBuilt) {
    t.ReportFatal("%s; this build makes it: cmake --build with the quazeltool target", why);
  }
  t.SkipCheck("%s", why);
}

}  // namespace

// Encodes `src` with Encode and with the reference encoder and compares:
// "got" is this library's output, "want" the reference encoder's.
quazel::Error runTestSameEncodingAsCpp(std::span<const uint8_t> src) {
  quazel::Bytes got = quazel::Encode({}, src);
  ProcessResult want = runProcess(quazeltoolPath, {"-e"}, src);
  if (want.err) {
    return harness::Errorf("could not run quazeltool: %v", want.err);
  }
  return cmp(got, want.output);
}

void TestSameEncodingAsCppShortCopies(CheckContext& t) {
  requireReferenceTool(t);
  const std::vector<uint8_t> src(20, 'a');
  for (size_t i = 0; i <= src.size(); i++) {
    if (quazel::Error err = runTestSameEncodingAsCpp(std::span(src).first(i))) {
      t.ReportError("i=%d: %v", i, err);
    }
  }
}

void TestSameEncodingAsCppLongFiles(CheckContext& t) {
  requireReferenceTool(t);
  bool failed = false;
  for (size_t i = 0; i < std::size(testFiles); i++) {
    const TestFile& tf = testFiles[i];
    if (quazel::Error err = downloadBenchmarkFiles(t, tf.filename)) {
      t.ReportFatal("failed to download testdata: %s", err);
    }
    std::vector<uint8_t> data = readFile(t, joinPath(corpusDir, tf.filename));
    if (tf.sizeLimit > 0 && static_cast<uint64_t>(tf.sizeLimit) < data.size()) {
      data.resize(static_cast<size_t>(tf.sizeLimit));
    }
    if (quazel::Error err = runTestSameEncodingAsCpp(data)) {
      t.ReportError("i=%d: %v", i, err);
      failed = true;
    }
  }
  if (failed) {
    t.ReportError(
        "is cmd/quazeltool/quazeltool built from the current revision of cmd/quazeltool/? "
        "rebuild it with cmake --build");
  }
}

}  // namespace quazel_test
