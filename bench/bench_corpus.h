// The benchmark corpus as the comparison programs load it: the whole files
// named in the corpus table (corpus_files.h), looked up under
// "testdata" in the working directory (the repository root, or the build
// directory, which links it), else in the source tree the program was built
// from.
#ifndef QUAZEL_BENCH_BENCH_CORPUS_H_
#define QUAZEL_BENCH_BENCH_CORPUS_H_

#include <algorithm>
#include <cstdlib>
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

// The files the benchmarks read: the corpus files and the golden text; or,
// when the environment variable QUAZEL_BENCH_CORPUS names a directory,
// every regular file in it, in name order (such as the corpora the
// scripts/make_*corpus*.sh scripts build).
inline std::vector<std::filesystem::path> benchmarkFiles() {
  std::vector<std::filesystem::path> paths;
  if (const char* dir = std::getenv("QUAZEL_BENCH_CORPUS"); dir != nullptr && *dir != '\0') {
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        paths.push_back(entry.path());
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  paths = corpusFiles();
  paths.push_back(testdataDir() / "Quillfeather.txt");
  return paths;
}

}  // namespace bench_corpus

#endif  // QUAZEL_BENCH_BENCH_CORPUS_H_
