"""The edges where habits from other tools meet this one: a range that must
not replace its source, closed standard descriptors, levels typed as for
other compressors, -l against -t, the completion's suffixes, and the one
source of --help, the manual and the completion."""

import os
import re
import shlex
import shutil
import subprocess
import unittest

from cli_support import *  # noqa: F401,F403 (the paths, helpers and ToolTest)


class RangeOutputTest(ToolTest):
    """A range is part of the data: never under the name of the whole."""

    def setUp(self):
        super().setUp()
        self.data = text_data(3 * CHUNK + 100)
        self.write("d.qz", oracle(self.data))

    def test_range_refuses_rm_and_made_up_names(self):
        self.write("d", b"the whole file, kept")
        for args, message in (
            (["-d", "--range=0:10", "--rm", "d.qz"], "--range cannot be combined with --rm"),
            (["-d", "--range=0:10", "-c", "--rm", "d.qz"], "--range cannot be combined with --rm"),
            (["-d", "--range=0:10", "d.qz"],
             "--range writes to standard output (-c) or to a file named with -o"),
            (["-d", "-f", "--range=0:10", "d.qz"],
             "--range writes to standard output (-c) or to a file named with -o"),
        ):
            with self.subTest(args=args):
                self.assert_fails(args, message)
                self.assertEqual(self.read("d.qz"), oracle(self.data))
                self.assertEqual(self.read("d"), b"the whole file, kept")
        out, _ = self.assert_ok("-d", "--range=5:10", "-c", "d.qz")
        self.assertEqual(out, self.data[5:15])
        self.assert_ok("-d", "--range=5:10", "-o", "part", "d.qz")
        self.assertEqual(self.read("part"), self.data[5:15])
        out, _ = self.assert_ok("-d", "--range=5:10", input=oracle(self.data))
        self.assertEqual(out, self.data[5:15])

    def test_empty_range_of_a_pipe_checks_the_stream_as_of_a_file(self):
        self.write("junk", b"junk\n")
        for args, message in ((["-dc", "--range=0:0"], "corrupt input"),
                              (["-dc", "--range=0:1"], "corrupt input")):
            with self.subTest(args=args):
                self.assert_fails(args + ["junk"], "quazel: junk: " + message)
                self.assert_fails(args, "quazel: stdin: " + message, input=b"junk\n")
        self.write("empty.qz", b"")
        self.assert_fails(["-dc", "--range=0:0", "empty.qz"], "empty.qz: not a quazel stream")
        self.assert_fails(["-dc", "--range=0:0"], "stdin: not a quazel stream")
        out, _ = self.assert_ok("-dc", "--range=0:0", input=oracle(self.data))
        self.assertEqual(out, b"")


class ClosedDescriptorTest(ToolTest):
    """What cannot be read or written fails, as with gzip, lz4 and zstd."""

    def shell(self, command):
        p = subprocess.run(["bash", "-c", command], cwd=self.dir, capture_output=True, timeout=60)
        return p.returncode, p.stdout, p.stderr.decode()

    def test_closed_stdout_and_stdin_fail(self):
        self.write("notes.txt", text_data(5000))
        self.write("notes.txt.qz", oracle(text_data(5000)))
        tool = shlex.quote(TOOL)
        for command, message in (
            (f"{tool} -c notes.txt >&-", "quazel: stdout: Bad file descriptor"),
            (f"{tool} -dc notes.txt.qz >&-", "quazel: stdout: Bad file descriptor"),
            (f"{tool} < notes.txt >&-", "quazel: stdout: Bad file descriptor"),
            (f"{tool} <&- > in.qz", "quazel: stdin: Bad file descriptor"),
            (f"{tool} -d <&- > out", "quazel: stdin: Bad file descriptor"),
            (f"{tool} -t <&-", "quazel: stdin: Bad file descriptor"),
            (f"{tool} --help >&-", "quazel: stdout: Bad file descriptor"),
            (f"{tool} -l notes.txt.qz >&-", "quazel: stdout: Bad file descriptor"),
        ):
            with self.subTest(command=command):
                rc, _, err = self.shell(command)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        self.assertEqual(os.path.getsize(self.path("in.qz")), 0)
        # Files named on the command line still work with stdin closed.
        rc, _, err = self.shell(f"{tool} -f notes.txt <&-")
        self.assertEqual(rc, 0, err)


class LevelHabitTest(ToolTest):
    def test_levels_outside_one_to_nine_are_refused(self):
        self.write("f", b"abc")
        for args, level in ((["-19", "f"], "-19"), (["-99", "f"], "-99"), (["-12", "f"], "-12"),
                            (["-10", "f"], "-10"), (["-0", "f"], "-0"), (["-d19", "f"], "-19"),
                            (["-c", "-k", "-22", "f"], "-22")):
            with self.subTest(args=args):
                self.assert_fails(args, f"quazel: invalid compression level '{level}': "
                                        "levels go from 1 to 9")
                self.assertFalse(os.path.exists(self.path("f.qz")))
        for args, message in ((["--fast=3", "f"], "option '--fast' takes no value"),
                              (["--best=1", "f"], "option '--best' takes no value"),
                              (["--rm=yes", "f"], "option '--rm' takes no value"),
                              (["--compress=1", "f"], "option '--compress' takes no value")):
            with self.subTest(args=args):
                self.assert_fails(args, "quazel: " + message)
        # Digits that are an option's argument are not levels.
        out, _ = self.assert_ok("-cT10", "f")
        self.assertEqual(out, oracle(b"abc"))
        out, _ = self.assert_ok("-c", "-T", "12", "-9", "f")
        self.assertGreater(len(out), 0)
        self.assert_ok("-o", "-12", "f")
        self.assertTrue(os.path.exists(self.path("-12")))


class ListLikeTestTest(ToolTest):
    """-l judges a file as -t does, in few reads."""

    def test_list_and_test_say_the_same(self):
        data = text_data(3 * CHUNK + 10)
        good = oracle(data)
        at = chunk_offsets(good)
        self.write("notes.txt", b"plain text\n" * 100)
        self.write("cut.qz", good[:at[4] + 7])
        self.write("ident.qz", good[:10])
        for name, message in (("notes.txt", "not a quazel stream"),
                              ("cut.qz", f"truncated (the input ends inside chunk 4 at offset "
                                         f"{at[4]})"),
                              ("ident.qz", "truncated (the stream ends right after its "
                                           "identifier, at offset 10)")):
            for mode in ("-t", "-l"):
                with self.subTest(name=name, mode=mode):
                    self.assert_fails([mode, name], f"quazel: {name}: {message}\n")

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_list_reads_in_large_pieces(self):
        # 4000 chunks: two reads each before.
        self.write("many.qz", oracle(b"x") * 1000)
        log = self.path("strace.log")
        asan = os.environ.get("ASAN_OPTIONS")
        env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
        for args in (["-l"], ["-l", "-v"]):
            with self.subTest(args=args):
                p = subprocess.run(["strace", "-qq", "-e", "trace=openat,read", "-o", log, TOOL,
                                    *args, "many.qz"], cwd=self.dir, capture_output=True,
                                   timeout=60, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(log) as f:
                    calls = f.read()
                # The reads of the descriptor the file was opened on (a
                # sanitizer reads files of its own).
                opened = re.search(r'^openat\(.*"many\.qz".*\) = (\d+)$', calls, re.M)
                reads = re.findall(rf"^read\({opened.group(1)},", calls[opened.end():], re.M)
                self.assertLess(len(reads), 20, f"{len(reads)} reads")


class CompletionTest(ToolTest):
    """The completion offers what the tool takes."""

    def complete(self, line):
        """The words bash-completion offers for `line` (the cursor at its end)."""
        words = line.split(" ")
        script = (
            "source /usr/share/bash-completion/bash_completion\n"
            f"source {shlex.quote(COMPLETION)}\n"
            f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
            f"COMP_CWORD={len(words) - 1}\n"
            f"COMP_LINE={shlex.quote(line)}\n"
            f"COMP_POINT={len(line)}\n"
            "_quazel quazel\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        p = subprocess.run(["bash", "-c", script], cwd=self.dir, capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return sorted(w for w in p.stdout.decode().split("\n") if w)

    @unittest.skipUnless(os.path.exists("/usr/share/bash-completion/bash_completion"),
                         "needs bash-completion")
    def test_decompression_offers_the_suffix_the_tool_takes(self):
        for name in ("a.qz", "UP.QZ", "b.Qz", "plain"):
            self.write(name, b"")
        os.mkdir(self.path("dir"))
        self.assertEqual(self.complete("quazel -d "), ["a.qz", "dir"])
        self.assertEqual(self.complete("quazel -t "), ["a.qz", "dir"])
        self.assertEqual(self.complete("quazel "), ["UP.QZ", "a.qz", "b.Qz", "dir", "plain"])
        self.assertIn("--no-block-limit", self.complete("quazel --no"))


class OneSourceTest(ToolTest):
    """--help, the manual and the completion name every option."""

    def names(self):
        p = subprocess.run([DOCGEN, "names"], capture_output=True, check=True)
        names = p.stdout.decode().split()
        self.assertIn("--sync", names)
        self.assertIn("-9", names)
        return names

    def test_every_option_is_in_help_manual_and_completion(self):
        help_text, _ = self.assert_ok("--help")
        help_text = help_text.decode()
        with open(MANUAL) as f:
            manual = f.read().replace("\\-", "-").replace("\\fB", "").replace("\\fR", "")
        with open(COMPLETION) as f:
            completion = f.read()
        words = set(re.search(r"local options='([^']*)'", completion).group(1).split())
        for name in self.names():
            with self.subTest(name=name):
                shown = name if name not in {f"-{d}" for d in "2345678"} else "-1 ... -9"
                self.assertRegex(help_text, r"(^|[\s,])" + re.escape(shown) + r"([\s,=\[]|$)")
                self.assertRegex(manual, r"(^|[\s,])" + re.escape(shown) + r"([\s,=\[]|$)")
                self.assertTrue(name in words or name + "=" in words, name)
                # And the tool takes it: unknown names are refused as such.
                _, _, err = self.run_tool(name, "--help")
                self.assertNotIn("unknown option", err)
        for status in ("0", "1", "128+N"):
            self.assertIn(status, help_text)
            self.assertIn(f".B {status}\n", manual.replace("128+N", "128+N"))

    def test_version_matches_the_changelog_and_the_manual(self):
        out, _ = self.assert_ok("-V")
        version = re.fullmatch(r"quazel (\d+\.\d+\.\d+)\n", out.decode()).group(1)
        changelog = os.path.join(os.path.dirname(DOCS), "CHANGELOG.md")
        with open(changelog) as f:
            released = re.findall(r"^## (\d+\.\d+\.\d+) ", f.read(), re.M)
        self.assertEqual(released[0], version, "the newest section of CHANGELOG.md")
        with open(MANUAL) as f:
            self.assertIn(f'"quazel {version}"', f.read())


class BlockBoundTest(ToolTest):
    """--raw -d holds about the claimed length, not six times it."""

    def test_reading_a_block_stops_at_the_encoders_bound(self):
        # A preamble that claims 16 MiB, then 100 MiB of zeros.
        feed = r"{ printf '\x80\x80\x80\x08'; head -c 104857600 /dev/zero; }"
        rc, err, peak = self.run_measured("-d", "--raw", "-c", feed=feed)
        self.assertEqual(rc, 1, err)
        self.assertIn("quazel: stdin: block longer than the encoder makes of the length it "
                      "claims (--no-block-limit reads it)\n", err)
        # The format's own limit is six bytes per byte claimed.
        rc, err, unlimited = self.run_measured("-d", "--raw", "--no-block-limit", "-c", feed=feed)
        self.assertEqual(rc, 1, err)
        self.assertIn("quazel: stdin: corrupt input\n", err)
        # Measured against each other, as a sanitizer's shadow memory grows
        # both: the bound keeps well under half of what the format's limit
        # lets in (about a quarter in a plain build).
        self.assertLess(peak, unlimited / 2, f"peak memory {peak:.0f} against {unlimited:.0f} MiB")
        self.assert_fails(["--raw", "--no-block-limit", "f"], "--no-block-limit goes with --raw "
                          "and -d, -t or -l")
