#!/usr/bin/env python3
"""Tests of the quazel command-line tool: the runner.

Runs the tool as a user would, in a fresh directory per test, and checks its
output bytes (against stream_oracle, which makes the stream of one Write of
the whole input followed by Close), its messages, its exit status and what
it leaves on disk. Terminal cases run the tool on a pseudo-terminal. The
cases live in the cli_*.py modules beside this one, one concern each;
cli_support.py has what they share.

    cli_test.py --tool build/cmd/quazel/quazel --oracle build/test/cli/stream_oracle \
                --docs README.md --manual doc/quazel.1 \
                --completion cmd/quazel/quazel.bash-completion \
                --docgen build/cmd/quazel/quazel_docgen [--suite NAME] [unittest arguments]
"""

import argparse
import importlib
import os
import sys
import unittest

import cli_support

SUITES = ["roundtrip", "refusals", "failures", "output", "seek", "edges"]


def main():
    parser = argparse.ArgumentParser()
    for name in ("tool", "oracle", "docs", "manual", "completion", "docgen"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--suite", choices=SUITES, action="append")
    parser.add_argument("-k", dest="patterns", action="append",
                        help="only the tests whose names contain this")
    args = parser.parse_args()
    for name in ("tool", "oracle", "docs", "manual", "completion", "docgen"):
        setattr(cli_support, name.upper(), os.path.abspath(getattr(args, name)))
    # Imported once the paths are set: the modules take them by name.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    loader.testNamePatterns = ["*%s*" % p for p in args.patterns or []] or None
    for name in args.suite or SUITES:
        module = importlib.import_module("cli_" + name)
        suite.addTests(loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
