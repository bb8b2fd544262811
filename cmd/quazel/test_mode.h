// -t: checks that an input is a complete, valid stream (or block).
#ifndef QUAZEL_CMD_QUAZEL_TEST_MODE_H_
#define QUAZEL_CMD_QUAZEL_TEST_MODE_H_

#include "files.h"
#include "options.h"

namespace cli {

// Decodes `in` whole, writing nothing; reports a failure, and with -v a
// summary. Notes a valid stream that announced no end chunk (a cut between
// chunks would not have shown).
[[nodiscard]] bool testInput(const Options& o, Input& in);

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_TEST_MODE_H_
