"""What the tool refuses to do: overwrite without -f, compressed data on a
terminal, non-regular files, the same file in and out, bad command lines."""

import argparse
import os
import pty
import random
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cli_support import *  # noqa: F401,F403 (the paths, helpers and ToolTest)


class RefusalTest(ToolTest):
    def test_existing_output_is_not_overwritten_without_force(self):
        self.write("f", b"new data")
        self.write("f.qz", b"precious")
        self.assert_fails(["f"], "quazel: f.qz: already exists (use -f to overwrite)")
        self.assertEqual(self.read("f.qz"), b"precious")
        self.assert_ok("-f", "f")
        self.assertEqual(self.read("f.qz"), oracle(b"new data"))
        self.write("f", b"precious too")
        self.assert_fails(["-d", "f.qz"], "quazel: f: already exists")
        self.assertEqual(self.read("f"), b"precious too")
        self.assert_no_temporary_files()

    def test_prompt_on_a_terminal(self):
        self.write("f", b"new data")
        for answer, replaced in ((b"n\n", False), (b"\n", False), (b"y\n", True)):
            with self.subTest(answer=answer):
                self.write("f.qz", b"precious")
                rc, _, err = self.run_on_pty(["f"], tty_stdin=True, typed=answer)
                self.assertIn("quazel: f.qz already exists; overwrite (y/N)? ", err)
                self.assertEqual(rc, 0 if replaced else 1, err)
                self.assertEqual(self.read("f.qz"),
                                 oracle(b"new data") if replaced else b"precious")
                if not replaced:
                    self.assertIn("quazel: f.qz: not overwritten", err)

    def test_compressed_data_and_the_terminal(self):
        self.write("f", b"some data")
        self.write("f.qz", oracle(b"some data"))
        cases = [
            # args, stdin, stdout, status, message
            (["-c", "f"], False, True, 1, "stdout is a terminal; not writing compressed data"),
            ([], False, True, 1, "stdout is a terminal; not writing compressed data"),
            (["--raw", "-c", "f"], False, True, 1, "stdout is a terminal"),
            (["-d"], True, False, 1, "stdin is a terminal; not reading compressed data"),
            (["-t"], True, False, 1, "stdin is a terminal; not reading compressed data"),
            (["-l"], True, False, 1, "stdin is a terminal; not reading compressed data"),
            (["-dc", "f.qz"], False, True, 0, ""),  # decompressed data may go there
        ]
        for args, tty_in, tty_out, status, message in cases:
            with self.subTest(args=args):
                rc, terminal, err = self.run_on_pty(args, tty_stdin=tty_in, tty_stdout=tty_out,
                                                    typed=b"\x04" if tty_in else b"")
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                if status == 1:
                    self.assertEqual(terminal.strip(b"\r\n^D"), b"")
        # -f overrides both refusals.
        rc, terminal, err = self.run_on_pty(["-f", "-c", "f"], tty_stdout=True)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"qUaZeL", terminal)
        rc, _, err = self.run_on_pty(["-f", "-d"], tty_stdin=True, typed=b"\x04")
        self.assertEqual(rc, 0, err)

    def test_dcf_passes_other_data_through(self):
        plain = b"plain text, not a stream\n"
        self.write("plain.txt", plain)
        self.write("good.qz", oracle(b"good"))
        self.write("empty", b"")
        out, _ = self.assert_ok("-dcf", "plain.txt", "good.qz", "empty")
        self.assertEqual(out, plain + b"good")
        out, _ = self.assert_ok("-dcf", input=plain)
        self.assertEqual(out, plain)
        # Not without -f, nor into a file, nor for -t.
        self.assert_fails(["-dc", "plain.txt"], "quazel: plain.txt: not a quazel stream")
        self.assert_fails(["-tf", "plain.txt"], "quazel: plain.txt: not a quazel stream")
        self.assert_fails(["-df", "-o", "out", "plain.txt"], "not a quazel stream")
        self.assertFalse(os.path.exists(self.path("out")))

    def test_existing_non_regular_output(self):
        """A device or fifo found at an output name is written only when named
        with -o or with -f; elsewhere it may have been planted to get the data."""
        self.write("f", b"secret data")
        self.write("g.qz", oracle(b"secret data"))
        os.symlink("/dev/full", self.path("f.qz"))
        os.mkfifo(self.path("g"))
        reader = os.open(self.path("g"), os.O_RDONLY | os.O_NONBLOCK)
        try:
            for args in (["f"], ["-d", "g.qz"]):
                with self.subTest(args=args):
                    self.assert_fails(args, "already exists (use -f to overwrite)")
                    self.assertEqual(os.read(reader, 100), b"", "data arrived")
            self.assert_fails(["-f", "f"], "quazel: f: write: No space left on device")
            self.assert_fails(["-o", "f.qz", "f"], "quazel: f: write: No space left on device")
            self.assert_ok("-d", "-o", "g", "g.qz")
            self.assertEqual(os.read(reader, 100), b"secret data")
        finally:
            os.close(reader)
        self.assertTrue(os.path.islink(self.path("f.qz")))
        self.assert_no_temporary_files()

    def test_non_regular_inputs_need_c_o_or_f(self):
        os.symlink("/dev/null", self.path("null"))
        os.mkfifo(self.path("fifo"))
        for name in ("null", "fifo"):
            for args in ([name], ["-v", name]):
                with self.subTest(args=args):
                    self.assert_fails(args, f"quazel: {name}: not a regular file (use -c, -o or -f)")
        self.assertEqual(self.listing(), ["fifo", "null"])
        out, _ = self.assert_ok("-c", "null")
        self.assertEqual(out, oracle(b""))
        self.assert_ok("-o", "n.qz", "null")
        self.assert_ok("-f", "null")
        self.assertEqual(self.read("null.qz"), oracle(b""))
        # Reading only is fine.
        self.assert_fails(["-t", "null"], "quazel: null: not a quazel stream")

    def test_help_and_version_check_their_output(self):
        for args in (["--help"], ["-V"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    rc, _, err = self.run_tool(*args, stdout=full)
                self.assertEqual(rc, 1)
                self.assertIn("quazel: stdout: write error", err)

    def test_missing_suffix_fails_for_that_file_only(self):
        self.write("good.qz", oracle(b"good"))
        self.write("plain", b"not a stream name")
        _, err = self.assert_fails(["-d", "plain", "good.qz"],
                                   "quazel: plain: unknown suffix (expected .qz)")
        self.assertEqual(self.read("good"), b"good")

    def test_input_and_output_the_same_file(self):
        self.write("f.qz", oracle(b"data"))
        self.assert_fails(["-d", "-f", "f.qz", "-o", "f.qz"],
                          "quazel: f.qz: input and output are the same file")
        self.assertEqual(self.read("f.qz"), oracle(b"data"))
        with open(self.path("f.qz"), "ab") as append:
            rc, _, err = self.run_tool("-dc", "f.qz", stdout=append)
        self.assertEqual(rc, 1)
        self.assertIn("quazel: stdout: input and output are the same file", err)
        self.assertEqual(self.read("f.qz"), oracle(b"data"))

    def test_usage_errors(self):
        self.write("a", b"a")
        self.write("b", b"b")
        for args, message in (
            (["-o", "x", "a", "b"], "-o takes a single input file"),
            (["-c", "-o", "x", "a"], "-c and -o exclude each other"),
            (["-t", "-o", "x", "a"], "-o cannot be combined with -t, -l or -b"),
            (["-t", "-l", "a"], "-t, -l and -b exclude each other"),
            (["-z", "-t", "a"], "-z cannot be combined"),
            (["--bogus"], "unknown option '--bogus'"),
            (["-x"], "unknown option '-x'"),
            (["-o"], "needs an argument"),
        ):
            with self.subTest(args=args):
                self.assert_fails(args, message)
        self.assertEqual(self.listing(), ["a", "b"])
        out, _ = self.assert_ok("--help")
        self.assertIn(b"Usage: quazel", out)
        out, _ = self.assert_ok("--version")
        self.assertRegex(out.decode(), r"^quazel \d+\.\d+\.\d+\n$")
