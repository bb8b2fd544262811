// The benchmark corpus: the one list of its files. The runner's corpus
// functions (corpus.h), the comparison benchmarks (bench/) and
// scripts/make_corpus.sh, which checks that it made every file named here,
// all take the names from this table.
#ifndef QUAZEL_BENCH_CORPUS_FILES_H_
#define QUAZEL_BENCH_CORPUS_FILES_H_

#include <cstdint>
#include <string_view>

namespace quazel_test {

struct TestFile {
  const char* label;     // the kind of content
  const char* filename;  // the name inside corpusDir and on the server
  int64_t sizeLimit;     // > 0: use at most this many leading bytes; 0: all
};

// Rows 2 and 3 name the same file; row 3 uses its first 200 bytes. Every
// other row uses a whole file of its own, so the corpus has 11 files.
// scripts/make_corpus.sh reads the file names from the lines below, one
// row per line.
// clang-format off
inline constexpr TestFile testFiles[] = {
    {"html", "webpage.html", 0},
    {"urls", "urllist.txt", 0},
    {"jpg", "photo.jpeg", 0},
    {"jpg_200", "photo.jpeg", 200},
    {"pdf", "document.pdf", 0},
    {"html4", "bigpage.html", 0},
    {"txt1", "prose1.txt", 0},
    {"txt2", "prose2.txt", 0},
    {"txt3", "prose3.txt", 0},
    {"txt4", "prose4.txt", 0},
    {"pb", "records.pb", 0},
    {"table", "lookup-table.bin", 0},
};
// clang-format on

// Where the corpus lives, relative to the working directory.
inline constexpr std::string_view corpusDir = "testdata/bench";

}  // namespace quazel_test

#endif  // QUAZEL_BENCH_CORPUS_FILES_H_
