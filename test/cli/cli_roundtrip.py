"""Round trips of files and pipes, thread counts, concatenation, the block
format, and compression levels."""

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


class RoundTripTest(ToolTest):
    def test_file_round_trip_is_the_one_write_stream(self):
        for size in SIZES:
            for kind, data in (("text", text_data(size)), ("random", random_data(size))):
                with self.subTest(size=size, kind=kind):
                    name = f"{kind}{size}"
                    self.write(name, data)
                    self.assert_ok(name)
                    self.assertEqual(self.read(name + ".qz"), oracle(data))
                    self.assertEqual(self.read(name), data, "source changed")
                    os.remove(self.path(name))
                    self.assert_ok("-d", name + ".qz")
                    self.assertEqual(self.read(name), data)
                    self.assertTrue(os.path.exists(self.path(name + ".qz")), "source removed")
        self.assert_no_temporary_files()

    def test_pipe_round_trip(self):
        for size in SIZES:
            data = text_data(size, seed=size)
            with self.subTest(size=size):
                compressed, _ = self.assert_ok(input=data)
                self.assertEqual(compressed, oracle(data))
                decompressed, _ = self.assert_ok("-d", input=compressed)
                self.assertEqual(decompressed, data)
                # "-" names standard input among files as well.
                out, _ = self.assert_ok("-c", "-", input=data)
                self.assertEqual(out, compressed)

    def test_short_reads_from_a_pipe_give_the_same_stream(self):
        data = text_data(5 * CHUNK + 777) + random_data(CHUNK)
        p = subprocess.Popen([TOOL], cwd=self.dir, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        result = {}
        reader = threading.Thread(target=lambda: result.update(out=p.stdout.read()))
        reader.start()
        rng = random.Random(7)
        pos = 0
        while pos < len(data):
            n = rng.choice([1, 7, 1000, 4096, CHUNK - 3, CHUNK + 5])
            p.stdin.write(data[pos:pos + n])
            p.stdin.flush()
            pos += n
            if rng.random() < 0.2:
                time.sleep(0.001)
        p.stdin.close()
        reader.join()
        with p:
            self.assertEqual(p.wait(), 0, p.stderr.read())
        self.assertEqual(result["out"], oracle(data))

    def test_thread_counts_give_identical_output(self):
        data = text_data(20 * CHUNK + 5) + random_data(3 * CHUNK)
        self.write("f", data)
        expected, _ = self.assert_ok("-c", "-T", "1", "f")
        self.assertEqual(expected, oracle(data))
        for threads in ("0", "2", "3", "8"):
            with self.subTest(threads=threads):
                out, _ = self.assert_ok("-c", "-T", threads, "f")
                self.assertEqual(out, expected)
                back, _ = self.assert_ok("-d", "-T", threads, input=out)
                self.assertEqual(back, data)
        self.assert_fails(["-T", "-1", "f"], "invalid thread count")
        self.assert_fails(["-T", "x", "f"], "invalid thread count")

    def test_concatenated_streams_decode_as_one(self):
        a, b = text_data(100000, 3), random_data(70000, 4)
        self.write("ab.qz", oracle(a) + oracle(b))
        self.assert_ok("-t", "ab.qz")
        self.assert_ok("-d", "ab.qz")
        self.assertEqual(self.read("ab"), a + b)
        listed, _ = self.assert_ok("-l", "ab.qz")
        self.assertIn(f"{4:8d} {len(oracle(a)) + len(oracle(b)):13d} {len(a) + len(b):13d}",
                      listed.decode())

    def test_several_files_to_stdout_concatenate(self):
        a, b = text_data(1000, 5), text_data(2000, 6)
        self.write("a", a)
        self.write("b", b)
        out, _ = self.assert_ok("-c", "a", "b")
        self.assertEqual(out, oracle(a) + oracle(b))
        back, _ = self.assert_ok("-dc", input=out)
        self.assertEqual(back, a + b)

    def test_output_name_and_attributes(self):
        data = text_data(5000)
        self.write("f", data)
        os.chmod(self.path("f"), 0o640)
        os.utime(self.path("f"), (1_000_000_000, 1_200_000_000))
        self.assert_ok("-o", "named.out", "f")
        st = os.stat(self.path("named.out"))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        self.assertEqual(int(st.st_mtime), 1_200_000_000)
        self.assertEqual(self.read("named.out"), oracle(data))
        out, _ = self.assert_ok("-d", "-o", "-", "named.out")
        self.assertEqual(out, data)
        self.assert_ok("-d", "-o", "plain", "named.out")
        self.assertEqual(self.read("plain"), data)

    def test_raw_block_format(self):
        for size in (0, 1, 1000, 3 * CHUNK + 1):
            data = text_data(size, seed=size)
            with self.subTest(size=size):
                self.write("r", data)
                self.assert_ok("--raw", "-f", "r")
                self.assertEqual(self.read("r.qz"), oracle(data, raw=True))
                self.assert_ok("--raw", "-t", "r.qz")
                out, _ = self.assert_ok("--raw", "-dc", "r.qz")
                self.assertEqual(out, data)
        # A stream is not a block that decodes to its preamble's length.
        self.write("s.qz", oracle(text_data(1000)))
        self.assert_fails(["--raw", "-t", "s.qz"], "quazel: s.qz: corrupt input")

    def test_rm_removes_the_source_only_after_success(self):
        data = text_data(10000)
        self.write("f", data)
        self.assert_ok("--rm", "f")
        self.assertEqual(self.listing(), ["f.qz"])
        self.assert_ok("--rm", "-d", "f.qz")
        self.assertEqual(self.listing(), ["f"])
        self.assertEqual(self.read("f"), data)
        # Kept on failure, with -c and with -t.
        self.write("bad.qz", oracle(data)[:-5])
        self.assert_fails(["--rm", "-d", "bad.qz"], "truncated")
        self.assertEqual(self.listing(), ["bad.qz", "f"])
        self.assert_ok("--rm", "-c", "f")
        self.write("f.qz", oracle(data))
        self.assert_ok("--rm", "-t", "f.qz")
        self.assertEqual(self.listing(), ["bad.qz", "f", "f.qz"])
        # An output that is not a regular file is no reason to remove the source.
        self.assert_ok("--rm", "-o", "/dev/null", "f")
        self.assertTrue(os.path.exists(self.path("f")))

    def test_empty_input(self):
        # An empty input makes a stream of the identifier and the end mark,
        # which decodes to nothing; an empty file is not a stream.
        self.write("e", b"")
        self.assert_ok("e")
        self.assertEqual(self.read("e.qz"), oracle(b""))
        self.assertGreater(len(oracle(b"")), 10)
        self.assert_ok("-t", "e.qz")
        os.remove(self.path("e"))
        self.assert_ok("-d", "e.qz")
        self.assertEqual(self.read("e"), b"")
        self.write("empty.qz", b"")
        for args in (["-t", "empty.qz"], ["-d", "empty.qz"], ["-dc", "empty.qz"], ["-t"]):
            with self.subTest(args=args):
                self.assert_fails(args, ("stdin" if args == ["-t"] else "empty.qz") +
                                  ": not a quazel stream")
        self.assertFalse(os.path.exists(self.path("empty")))



class LevelTest(ToolTest):
    """Compression levels: -1 ... -9, --fast, --best, QUAZEL_CLEVEL, -bN -eM."""

    def run_env(self, env_level, *args, input=b""):
        env = dict(os.environ)
        env.pop("QUAZEL_CLEVEL", None)
        if env_level is not None:
            env["QUAZEL_CLEVEL"] = env_level
        p = subprocess.run([TOOL, *args], cwd=self.dir, input=input, env=env,
                           capture_output=True, timeout=120)
        return p.returncode, p.stdout, p.stderr.decode()

    def test_every_level_round_trips_and_level_one_is_the_default(self):
        data = text_data(3 * CHUNK + 500) + random_data(CHUNK) + text_data(CHUNK, 5)
        self.write("f", data)
        plain = oracle(data, raw=True)
        sizes = {}
        for flags in (["-1"], ["-2"], ["-3"], ["-4"], ["-5"], ["-6"], ["-7"], ["-8"], ["-9"],
                      ["--fast"], ["--best"], ["-9", "-2"], ["--best", "-1"]):
            with self.subTest(flags=flags):
                block, _ = self.assert_ok("--raw", "-c", *flags, "f")
                back, _ = self.assert_ok("-d", "--raw", "-c", input=block)
                self.assertEqual(back, data)
                sizes[" ".join(flags)] = len(block)
                if flags in (["-1"], ["--fast"], ["--best", "-1"]):
                    self.assertEqual(block, plain)
        self.assertEqual(sizes["--best"], sizes["-9"])
        self.assertEqual(sizes["-9 -2"], sizes["-2"])
        self.assertLess(sizes["-9"], sizes["-5"])
        self.assertLess(sizes["-5"], sizes["-1"])

    def test_stream_levels_are_the_same_for_any_thread_count(self):
        data = text_data(3 * CHUNK + 500) + random_data(CHUNK)
        self.write("f", data)
        fast, _ = self.assert_ok("-c", "-1", "f")
        for level in ("-2", "-9"):
            with self.subTest(level=level):
                one, _ = self.assert_ok("-c", level, "-T", "1", "f")
                four, _ = self.assert_ok("-c", level, "-T", "4", "f")
                self.assertEqual(one, four)
                self.assertLess(len(one), len(fast))
                back, _ = self.assert_ok("-dc", input=one)
                self.assertEqual(back, data)

    def test_environment_level(self):
        data = text_data(100000)
        self.write("f", data)
        best, _ = self.assert_ok("--raw", "-c", "-9", "f")
        rc, out, err = self.run_env("9", "--raw", "-c", "f")
        self.assertEqual((rc, out, err), (0, best, ""))
        # Options override the environment.
        rc, out, _ = self.run_env("9", "--raw", "-c", "-1", "f")
        self.assertEqual((rc, out), (0, oracle(data, raw=True)))
        # An unusable value is reported and ignored.
        for value in ("0", "10", "x", ""):
            with self.subTest(value=value):
                rc, out, err = self.run_env(value, "--raw", "-c", "f")
                self.assertEqual((rc, out), (0, oracle(data, raw=True)))
                self.assertIn("quazel: QUAZEL_CLEVEL ignored: invalid compression level", err)

    def test_bench_level_range(self):
        self.write("f", text_data(50000))
        out, _ = self.assert_ok("--raw", "-b2", "-e4", "f")
        lines = out.decode().splitlines()
        self.assertEqual([line.split(":")[0] for line in lines], ["f -2", "f -3", "f -4"])
        out, _ = self.assert_ok("--raw", "-b7", "f")
        self.assertRegex(out.decode(), r"^f -7: 50000 -> \d+ bytes, ratio ")

    def test_invalid_levels(self):
        self.write("f", b"abc")
        for args, message in ((["-b0", "f"], "invalid compression level '0': levels go from 1 to 9"),
                              (["-b10", "f"], "invalid compression level '10': levels go from 1 to 9"),
                              (["-bx", "f"], "invalid compression level 'x'"),
                              (["-b", "-e0", "f"], "invalid compression level '0'"),
                              (["-10", "f"], "invalid compression level"),
                              (["-e3", "f"], "-e goes with -b"),
                              (["-b5", "-e3", "f"], "-e3 is below the first level, 5")):
            with self.subTest(args=args):
                self.assert_fails(args, "quazel: " + message)
