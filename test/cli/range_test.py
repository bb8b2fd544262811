#!/usr/bin/env python3
"""Tests of `quazel -d --range START:LENGTH`: the slice of the decoded data
it writes, from a file (read through its chunk index) and from a pipe
(decoded from the start), and its failures.

    range_test.py --tool build/cmd/quazel/quazel [unittest arguments]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import unittest

TOOL = ""
CHUNK = 65536


def data_of(size, seed=3):
    rng = random.Random(seed)
    words = [b"range ", b"chunk ", b"index ", b"quazel ", b"\n"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) if rng.random() < 0.9 else bytes([rng.randrange(256)]) * 3
    return bytes(out[:size])


class RangeTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quazel-range-")
        self.dir = self._dir.name
        self.data = data_of(5 * CHUNK + 1234)
        with open(self.path("d"), "wb") as f:
            f.write(self.data)
        self.run_tool("-k", "d")
        with open(self.path("d.qz"), "rb") as f:
            self.stream = f.read()

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args, input=None, ok=True):
        p = subprocess.run([TOOL, *args], cwd=self.dir, input=input, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        if ok:
            self.assertEqual(p.returncode, 0, f"quazel {args}: {p.stderr.decode()}")
        return p

    def test_ranges_equal_slices_of_the_data(self):
        n = len(self.data)
        cases = [(0, n), (0, 1), (CHUNK - 1, 2), (CHUNK, CHUNK), (3 * CHUNK + 5, 70000),
                 (n - 1, 1), (n - 10, 100), (n, 5), (17, 0), (0, 2 ** 64 - 1)]
        for start, length in cases:
            want = self.data[start:start + length]
            arg = f"--range={start}:{length}"
            from_file = self.run_tool("-d", "-c", arg, "d.qz").stdout
            self.assertEqual(from_file, want, f"file {arg}")
            from_pipe = self.run_tool("-d", "-c", arg, input=self.stream).stdout
            self.assertEqual(from_pipe, want, f"pipe {arg}")
        # Into a file only by name: never over the whole data's file.
        p = self.run_tool("-d", "-f", "--range", "100:50", "d.qz", ok=False)
        self.assertEqual(p.returncode, 1)
        with open(self.path("d"), "rb") as f:
            self.assertEqual(f.read(), self.data)
        self.run_tool("-d", "-f", "--range", "100:50", "-o", "part", "d.qz")
        with open(self.path("part"), "rb") as f:
            self.assertEqual(f.read(), self.data[100:150])

    def test_a_start_past_the_end_fails(self):
        n = len(self.data)
        for args, stdin, name in ((["d.qz"], None, "d.qz"), ([], self.stream, "stdin")):
            p = self.run_tool("-d", "-o", "out", f"--range={n + 1}:1", *args, input=stdin,
                              ok=False)
            self.assertEqual(p.returncode, 1)
            self.assertIn(f"{name}: range starts past the end of the data ({n} bytes)",
                          p.stderr.decode())
            self.assertFalse(os.path.exists(self.path("out")))

    def data_chunks(self):
        """(offset, body length) of each data chunk of the stream."""
        chunks, pos = [], 0
        while pos < len(self.stream):
            kind = self.stream[pos]
            length = int.from_bytes(self.stream[pos + 1:pos + 4], "little")
            if kind in (0x00, 0x01):
                chunks.append((pos, length))
            pos += 4 + length
        return chunks

    def test_only_chunks_in_the_range_are_checked_in_a_file(self):
        broken = bytearray(self.stream)
        offset, length = self.data_chunks()[-1]
        broken[offset + 4 + length - 1] ^= 0x10  # the last byte of the last data chunk
        with open(self.path("b.qz"), "wb") as f:
            f.write(broken)
        ok = self.run_tool("-d", "-c", "--range=0:1000", "b.qz")
        self.assertEqual(ok.stdout, self.data[:1000])
        bad = self.run_tool("-d", "-c", f"--range={len(self.data) - 5}:5", "b.qz", ok=False)
        self.assertEqual(bad.returncode, 1)
        self.assertRegex(bad.stderr.decode(), r"b\.qz: (quazel: )?corrupt input")

    def test_usage_errors(self):
        for args in (["-d", "--range=1"], ["-d", "--range=a:1"], ["-d", "--range=1:-2"],
                     ["-d", "--range=:5"], ["--range=0:1"], ["-t", "--range=0:1"],
                     ["-d", "--raw", "--range=0:1"]):
            p = self.run_tool(*args, "d.qz", ok=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn("Try 'quazel --help'", p.stderr.decode(), args)


def main():
    global TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
