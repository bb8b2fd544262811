"""What the tool prints: -l, -b, -v and the progress line; the conventions
it follows (-r, program names); the README's command-line examples."""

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


class OutputTest(ToolTest):
    def test_list(self):
        data = text_data(3 * CHUNK + 10)
        compressed = oracle(data, plain=True)
        self.write("f.qz", compressed)
        self.write("e.qz", b"")
        # An empty file is no stream, for -l as for -t and -d; the totals
        # count the files listed and those that failed.
        rc, out, err = self.run_tool("-l", "f.qz", "e.qz", "f.qz", "missing.qz")
        self.assertEqual(rc, 1)
        self.assertIn("quazel: e.qz: not a quazel stream", err)
        self.assertEqual(out.decode().splitlines()[-1].split()[-4:],
                         ["(2", "files,", "2", "failed)"])
        out, _ = self.assert_ok("-l", "f.qz", "f.qz")
        lines = out.decode().splitlines()
        self.assertEqual(lines[0].split(), ["Chunks", "Compressed", "Uncompressed", "Ratio", "File"])
        ratio = f"{len(data) / len(compressed):.3f}"
        self.assertEqual(lines[1].split(), ["4", str(len(compressed)), str(len(data)), ratio, "f.qz"])
        # Several files end with a row of totals.
        self.assertEqual(lines[3].split(), ["8", str(2 * len(compressed)), str(2 * len(data)),
                                            ratio, "(2", "files)"])
        # -v prints each chunk as it meets it, then the file's line; each
        # chunk shows the uncompressed offset of its data.
        out, _ = self.assert_ok("-l", "-v", "f.qz")
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 7)
        chunks = [line.split() for line in lines[1:-1]]
        self.assertEqual(lines[-1].split()[-1], "f.qz")
        self.assertEqual([c[0] for c in chunks], ["0", "1", "2", "3", "4"])
        self.assertEqual(chunks[0][1:], ["10", "-", "-", "identifier", "@0"])
        self.assertEqual([c[2] for c in chunks[1:]], ["65536", "65536", "65536", "10"])
        self.assertEqual([c[5] for c in chunks[1:]],
                         ["@0", f"@{CHUNK}", f"@{2 * CHUNK}", f"@{3 * CHUNK}"])
        self.assertEqual(sum(int(c[1]) for c in chunks), len(compressed))
        self.assert_fails(["-l", "f"], "quazel: f: No such file or directory")
        self.write("cut.qz", compressed[:-3])
        self.assert_fails(["-l", "cut.qz"], "quazel: cut.qz: truncated (the input ends inside "
                          "chunk 4 at offset")

    def test_list_checks_end_marks(self):
        data = text_data(2 * CHUNK + 10)
        marked = oracle(data, table=False)
        self.write("m.qz", marked)
        out, _ = self.assert_ok("-l", "-v", "m.qz")
        kinds = [line.split()[4] for line in out.decode().splitlines()[1:-1]]
        self.assertEqual(kinds, ["identifier", "announcement", "compressed", "compressed",
                                 "stored", "end"])
        self.assertEqual(out.decode().splitlines()[-1].split()[:3],
                         ["3", str(len(marked)), str(len(data))])
        # Cut at the chunk boundary before the end chunk: truncated.
        self.write("cut.qz", marked[:-24])
        self.assert_fails(["-l", "cut.qz"], "quazel: cut.qz: truncated (the input ends at offset "
                          f"{len(marked) - 24}, before the end chunk the stream announced)")
        # An end chunk that disagrees.
        altered = bytearray(marked)
        altered[-16] ^= 1
        self.write("alt.qz", bytes(altered))
        self.assert_fails(["-l", "alt.qz"],
                          "quazel: alt.qz: end chunk does not match the stream")

    def test_bench(self):
        self.write("f", text_data(100000))
        out, _ = self.assert_ok("-b", "f")
        self.assertRegex(out.decode(), r"^f: 100000 -> \d+ bytes, ratio \d+\.\d{3}, "
                                       r"compress \d+\.\d MB/s, decompress \d+\.\d MB/s\n$")
        out, _ = self.assert_ok("-b", "--raw", "f")
        self.assertIn(b"f: 100000 -> ", out)
        self.assert_fails(["-b", "missing"], "quazel: missing: No such file or directory")

    def test_verbosity(self):
        data = text_data(10000)
        self.write("f", data)
        out, err = self.assert_ok("-v", "f")
        self.assertEqual(out, b"")
        size = len(oracle(data))
        self.assertEqual(err, f"f: 10000 -> {size} bytes, ratio {10000 / size:.3f}\n")
        _, err = self.assert_ok("-q", "-f", "--rm", "-c", "f")
        self.assertEqual(err, "")
        _, err = self.assert_ok("--rm", "-c", "f")
        self.assertIn("--rm is ignored with standard output", err)

    def slow_input(self, pieces=12, delay=0.1):
        """A shell pipeline that produces its data slowly, for long work."""
        self.write("piece", text_data(CHUNK))
        return f"for i in $(seq {pieces}); do cat piece; sleep {delay}; done"

    def test_progress_line(self):
        producer = self.slow_input()
        tool = shlex.quote(TOOL)
        p = subprocess.run(f"{producer} | {tool} --progress -o out.qz", shell=True, cwd=self.dir,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.returncode, 0)
        err = p.stderr.decode()
        self.assertRegex(err, r"\rstdin: \d+\.\d\d MB -> \d+\.\d\d MB, ratio \d+\.\d{3}, "
                              r"\d+\.\d MB/s")
        self.assertTrue(err.endswith("\r"), "line not cleared at the end")
        self.assertEqual(self.read("out.qz"), oracle(text_data(CHUNK) * 12))
        # Only when standard error is a terminal, unless forced; short work shows none.
        for args, shown in ((["--no-progress"], False), ([], True)):
            with self.subTest(args=args):
                master, slave = pty.openpty()
                p = subprocess.Popen(f"{producer} | {tool} {' '.join(args)} -f -o out.qz",
                                     shell=True, cwd=self.dir, stderr=slave)
                os.close(slave)
                seen = bytearray()
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    seen += chunk
                os.close(master)
                self.assertEqual(p.wait(timeout=60), 0)
                self.assertEqual(b"MB/s" in seen, shown, seen)
        _, err = self.assert_ok("--progress", "-f", "piece")
        self.assertEqual(err, "")



class ConventionsTest(ToolTest):
    def tree(self):
        os.makedirs(self.path("d/sub/deeper"))
        os.mkdir(self.path("d/empty"))
        files = {"d/a": text_data(3000, 1), "d/sub/b": text_data(100, 2),
                 "d/sub/deeper/c": random_data(CHUNK + 1), "d/z.qz": oracle(b"already")}
        for name, data in files.items():
            self.write(name, data)
        os.symlink("a", self.path("d/link"))  # links are not followed
        os.mkfifo(self.path("d/fifo"))
        return files

    def walk(self):
        found = []
        for root, dirs, names in os.walk(self.path("d")):
            found += [os.path.relpath(os.path.join(root, n), self.dir) for n in names]
        return sorted(found)

    def test_recursive(self):
        files = self.tree()
        self.assert_ok("-r", "d")
        plain = ["d/a", "d/sub/b", "d/sub/deeper/c"]
        self.assertEqual(self.walk(), sorted(["d/fifo", "d/link", "d/z.qz"] + plain +
                                             [n + ".qz" for n in plain]))
        for name in plain:
            self.assertEqual(self.read(name + ".qz"), oracle(files[name]))
        _, err = self.assert_ok("-r", "-t", "-v", "d")
        # The three new files and z.qz, after the two that are skipped.
        self.assertEqual(err.splitlines()[:2], ["quazel: d/fifo: not a regular file; skipped",
                                                "quazel: d/link: not a regular file; skipped"])
        self.assertEqual(len(err.splitlines()), 6, err)
        _, err = self.assert_ok("-r", "-t", "-q", "d")
        self.assertEqual(err, "")
        out, _ = self.assert_ok("-r", "-dc", "d")  # in the order of the sorted paths
        self.assertEqual(out, files["d/a"] + files["d/sub/b"] + files["d/sub/deeper/c"] +
                         b"already")
        for name in plain:
            os.remove(self.path(name))
        self.assert_ok("-dr", "--rm", "d")
        self.assertEqual(self.walk(), sorted(["d/fifo", "d/link", "d/z"] + plain))
        for name in plain:
            self.assertEqual(self.read(name), files[name])
        # Without -r a directory is an error; -o names one file only.
        self.assert_fails(["d"], "quazel: d: Is a directory")
        self.assert_fails(["-r", "-o", "x", "d"], "-o cannot be combined with -r")
        self.assert_fails(["-r", "missing"], "quazel: missing: No such file or directory")

    def test_program_names(self):
        os.mkdir(self.path("bin"))
        for name in ("unquazel", "quazelcat"):
            os.symlink(TOOL, self.path("bin/" + name))
        data = text_data(5000)
        self.write("f.qz", oracle(data))
        p = subprocess.run([self.path("bin/quazelcat"), "f.qz"], cwd=self.dir,
                           capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (0, data), p.stderr)
        p = subprocess.run([self.path("bin/unquazel"), "f.qz"], cwd=self.dir,
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read("f"), data)
        p = subprocess.run([self.path("bin/unquazel"), "-t", "f.qz"], cwd=self.dir,
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_progress_shows_a_percentage_for_a_file(self):
        data = random_data(3 << 20)
        self.write("f", data)
        p = subprocess.Popen([TOOL, "--progress", "-c", "f"], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = bytearray()
        while True:  # a slow reader keeps the tool waiting on its output
            piece = p.stdout.read(1 << 18)
            if not piece:
                break
            out += piece
            time.sleep(0.1)
        with p:
            self.assertEqual(p.wait(timeout=60), 0)
            err = p.stderr.read().decode()
        self.assertEqual(bytes(out), oracle(data))
        self.assertRegex(err, r"\rf: +\d+% \d+\.\d\d MB -> \d+\.\d\d MB, ratio")
        percents = [int(x) for x in re.findall(r"(\d+)% ", err)]
        self.assertEqual(percents, sorted(percents))
        self.assertTrue(all(0 <= x <= 100 for x in percents))


class DocsTest(ToolTest):
    def test_command_line_examples(self):
        """Runs every shell block of the "Command line" section of the docs."""
        with open(DOCS) as f:
            docs = f.read()
        section = docs.split("## Command line", 1)[1].split("\n## ", 1)[0]
        blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
        self.assertGreater(len(blocks), 0)
        self.write("notes.txt", text_data(200000))
        self.write("report.csv", text_data(50000, 9))
        os.mkdir(self.path("bin"))
        os.symlink(TOOL, self.path("bin/quazel"))
        env = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"])
        for block in blocks:
            with self.subTest(block=block):
                p = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=self.dir,
                                   env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=120)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
