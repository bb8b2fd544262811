// The benchmark corpus as the comparison programs load it: the whole files
// named in the corpus table (corpus_files.h), looked up under
// "testdata" in the working directory (the repository root, or the build
// directory, which links it), else in the source tree the program was built
// from.
#ifndef QUAZEL_BENCH_BENCH_CORPUS_H_
#define QUAZEL_BENCH_BENCH_CORPUS_H_

#include <filesystem>
#include <string>
#include <vector>

#include "corpus_files.h"

namespace bench_corpus {

// The directory that holds the corpus ("bench/") and the golden text.
inline std::filesystem::path testdataDir() {
  namespace fs = std::filesystem;
  for (const fs::path& dir : {fs::path("testdata"), fs::path(QUAZEL_SOURCE_DIR) / "testdata"}) {
    if (fs::is_directory(dir / "bench")) {
      return dir;
    }
  }
  return "testdata";
}

// The corpus files, each once, in table order: the rows that use a whole
// file (the 200-byte row only repeats the start of another).
inline std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const quazel_test::TestFile& f : quazel_test::testFiles) {
    if (f.sizeLimit == 0) {
      files.push_back(testdataDir() / "bench" / f.filename);
    }
  }
  return files;
}

}  // namespace bench_corpus

#endif  // QUAZEL_BENCH_BENCH_CORPUS_H_
