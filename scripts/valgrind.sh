#!/usr/bin/env bash
# Runs the check runner's checks (build/quazel_test) and the unit tests
# (build/test/quazel_unit) under valgrind's memcheck, on the Release build,
# and fails on any error it reports: an invalid read or write, a use of an
# uninitialised value, or a definite leak.
#
#   scripts/valgrind.sh
#
# One unit test is left out: the one that starts programs that cannot be
# started. valgrind runs posix_spawn's child as a plain fork, so a failed
# exec shows as exit status 127 instead of the error the test expects.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release

memcheck=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
          --show-leak-kinds=definite --quiet)

cd build
echo "valgrind: quazel_test"
"${memcheck[@]}" ./quazel_test
echo "valgrind: quazel_unit"
"${memcheck[@]}" ./test/quazel_unit --gtest_brief=1 --gtest_filter=-RunProcessInTempDir.StartFailures
echo "valgrind: no errors"
