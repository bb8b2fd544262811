// -l: the chunks, sizes and ratio of each input, and their totals.
#ifndef QUAZEL_CMD_QUAZEL_LIST_H_
#define QUAZEL_CMD_QUAZEL_LIST_H_

#include <cstdint>
#include <string>

#include "files.h"
#include "options.h"

namespace cli {

class Lister {
 public:
  explicit Lister(const Options& o) : o_(o) {}

  // The column headings.
  static void printHeader();
  // One line for `in` (after its chunk lines, with -v), once the stream's
  // framing and end marks have been checked as -t checks them; a failure
  // is reported as -t reports it.
  bool list(Input& in);
  // An input that failed before it could be listed (it did not open).
  void countFailure() { ++failed_; }
  // With more than one input, a last line of the totals of those listed.
  void printTotals() const;

 private:
  [[nodiscard]] quazel::Error walkStream(Input& in, uint64_t& chunks, uint64_t& uncompressed) const;

  const Options& o_;
  uint64_t files_ = 0;
  uint64_t failed_ = 0;
  uint64_t chunks_ = 0;
  uint64_t compressed_ = 0;
  uint64_t uncompressed_ = 0;
};

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_LIST_H_
