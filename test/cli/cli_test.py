#!/usr/bin/env python3
"""Tests of the quazel command-line tool.

Runs the tool as a user would, in a fresh directory per test, and checks its
output bytes (against stream_oracle, which makes the stream of one Write of
the whole input followed by Close), its messages, its exit status and what
it leaves on disk. Terminal cases run the tool on a pseudo-terminal.

    cli_test.py --tool build/cmd/quazel/quazel --oracle build/test/cli/stream_oracle \
                --docs README.md [unittest arguments]
"""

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

TOOL = ""
ORACLE = ""
DOCS = ""

CHUNK = 65536
# A block that claims 4294967295 bytes in five.
CLAIMS_4G = b"\xff\xff\xff\xff\x0f"


def text_data(size, seed=1):
    """Compressible data: words drawn from a small vocabulary."""
    rng = random.Random(seed)
    words = [b"quazel", b"stream", b"chunk", b"block", b"copy", b"literal", b"the",
             b"of", b"and", b"a", b"\n", b"data", b"ring", b"fixed"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


def random_data(size, seed=2):
    return random.Random(seed).randbytes(size)


def oracle(data, raw=False, plain=False, table=True):
    """What the tool must write for `data`: the stream of one Write of all of
    it into a Writer with an end mark and a seek table, then Close. `table`
    False: without the table (as with --no-seek-table). `plain`: the same
    from a Writer without options (a stream of another writer, announcing
    nothing); `raw`: the block."""
    mode = "endmark" if table else "endmark-only"
    args = [ORACLE] + (["raw"] if raw else [] if plain else [mode])
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def chunk_offsets(stream):
    """The offset of each chunk's header in `stream`, in order."""
    return [offset for offset, _ in chunks_of(stream)]


def chunks_of(stream):
    """(offset, type) of each chunk of `stream`, in order."""
    found, pos = [], 0
    while pos < len(stream):
        found.append((pos, stream[pos]))
        pos += 4 + int.from_bytes(stream[pos + 1:pos + 4], "little")
    return found


END_CHUNK = 0xfe


# Inputs whose lengths sit around the chunk size, where a tool that hands
# its input on in the wrong pieces would differ.
SIZES = [0, 1, 100, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK, 3 * CHUNK + 12345]


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quazel-cli-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    # -- helpers ---------------------------------------------------------

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.dir))

    def run_tool(self, *args, input=b"", stdin=None, stdout=subprocess.PIPE):
        """Runs the tool in the test directory; returns (status, stdout, stderr)."""
        kwargs = {"stdin": stdin} if stdin is not None else {"input": input}
        p = subprocess.run([TOOL, *args], cwd=self.dir, stdout=stdout,
                           stderr=subprocess.PIPE, timeout=120, **kwargs)
        return p.returncode, p.stdout, p.stderr.decode()

    def assert_ok(self, *args, input=b""):
        rc, out, err = self.run_tool(*args, input=input)
        self.assertEqual(rc, 0, f"quazel {shlex.join(args)}: {err}")
        return out, err

    def assert_fails(self, args, message, input=b""):
        rc, out, err = self.run_tool(*args, input=input)
        self.assertEqual(rc, 1, f"quazel {shlex.join(args)}: status {rc}, stderr {err!r}")
        self.assertIn(message, err, f"quazel {shlex.join(args)}")
        return out, err

    def run_measured(self, *args, input=b"", feed=None):
        """Runs the tool, its standard input `input` or the output of the shell
        command `feed`; returns (status, stderr, peak resident memory in MiB
        of the processes run)."""
        command = [TOOL, *args]
        if feed is not None:
            command = ["bash", "-c", f"{feed} | {shlex.join(command)}"]
        with tempfile.TemporaryFile() as stdin:
            stdin.write(input)
            stdin.seek(0)
            p = subprocess.Popen(command, cwd=self.dir, stdin=stdin,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            err = p.stderr.read().decode()
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
        return p.returncode, err, usage.ru_maxrss / 1024

    def assert_no_temporary_files(self):
        leftovers = [n for n in self.listing() if n.startswith(".")]
        self.assertEqual(leftovers, [], "temporary files left behind")

    def run_on_pty(self, args, tty_stdin=False, tty_stdout=False, tty_stderr=False,
                   typed=b"", stdin_data=None):
        """Runs the tool with some of its standard streams on a pseudo-terminal.

        `typed` is what a user types on the terminal. Returns (status,
        terminal output, stderr when that is not the terminal)."""
        master, slave = pty.openpty()
        stdin = slave if tty_stdin else subprocess.PIPE
        p = subprocess.Popen([TOOL, *args], cwd=self.dir, stdin=stdin,
                             stdout=slave if tty_stdout else subprocess.PIPE,
                             stderr=slave if tty_stderr else subprocess.PIPE)
        os.close(slave)
        if typed:
            os.write(master, typed)
        if not tty_stdin:
            # Feed and close the pipe from a thread: the tool may need the
            # terminal drained before it reads all of its input.
            def feed():
                try:
                    p.stdin.write(stdin_data or b"")
                    p.stdin.close()
                except BrokenPipeError:
                    pass
            threading.Thread(target=feed, daemon=True).start()
        terminal = bytearray()
        captured = {}

        def drain(name, stream):
            captured[name] = stream.read()

        threads = []
        for name, stream in (("stdout", p.stdout), ("stderr", p.stderr)):
            if stream is not None:
                t = threading.Thread(target=drain, args=(name, stream), daemon=True)
                t.start()
                threads.append(t)
        deadline = time.time() + 60
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed with the process
                    break
                if not chunk:
                    break
                terminal += chunk
            elif p.poll() is not None:
                break
        rc = p.wait(timeout=60)
        for t in threads:
            t.join(timeout=60)
        for stream in (p.stdin, p.stdout, p.stderr):
            if stream is not None:
                stream.close()
        os.close(master)
        return rc, bytes(terminal), captured.get("stderr", b"").decode()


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


class FailureTest(ToolTest):
    """Nothing is lost: a failure leaves no output, the source untouched."""

    def corrupt_inputs(self):
        """(name, bytes, message) of damaged streams, with the message a
        plain Reader's failure gets: what went wrong and where."""
        data = text_data(3 * CHUNK + 500)
        good = oracle(data, table=False)
        at = chunk_offsets(good)
        # Chunks 0 and 1 are the identifier and the announcement of the end
        # chunk; 2 to 5 carry data, 6 is the end chunk.
        self.assertEqual([t for _, t in chunks_of(good)], [0xff, 0xfd, 0, 0, 0, 0, END_CHUNK])
        checksum = bytearray(good)
        checksum[at[3] + 4] ^= 0x01  # the checksum of chunk 3
        block = bytearray(good)
        block[at[2] + 8] = 0xff  # a preamble that claims too much
        end = bytearray(good)
        end[-1] ^= 0x01  # the length the end chunk holds
        where = lambda n: f"chunk {n} at offset {at[n]}"
        return data, good, [
            ("checksum", bytes(checksum), f"corrupt (checksum mismatch in {where(3)})"),
            ("block", bytes(block), f"corrupt (a block that does not decode in {where(2)})"),
            ("cut_in_chunk", good[:len(good) - 100],
             f"truncated (the input ends inside {where(5)})"),
            ("cut_at_boundary", good[:at[4]],
             f"truncated (the input ends at offset {at[4]}, before the end chunk"),
            ("no_end_chunk", good[:at[6]],
             f"truncated (the input ends at offset {at[6]}, before the end chunk"),
            ("end_altered", bytes(end), f"end chunk does not match the stream ({where(6)})"),
            ("data_after_end", good + good[at[2]:at[3]],
             f"corrupt (data after the end chunk, in chunk 7 at offset {len(good)})"),
            ("cut_in_header", good[:12], "truncated (the input ends inside chunk 1 at offset 10)"),
            ("cut_in_identifier", good[:7], "truncated (the input ends inside chunk 0 at offset 0)"),
            ("no_identifier", good[10:], "not a quazel stream"),
            ("not_a_stream", data, "not a quazel stream"),
        ]

    def test_corrupt_and_truncated_inputs(self):
        _, _, inputs = self.corrupt_inputs()
        for name, body, message in inputs:
            with self.subTest(name=name):
                self.write(name + ".qz", body)
                before = self.listing()
                self.assert_fails(["-d", name + ".qz"], f"quazel: {name}.qz: {message}")
                self.assertEqual(self.listing(), before, "partial output left")
                self.assertEqual(self.read(name + ".qz"), body, "source changed")
                self.assert_fails(["-t", name + ".qz"], f"quazel: {name}.qz: {message}")
                self.assert_fails(["-dc"], f"quazel: stdin: {message}", input=body)
                # A parallel Reader reads ahead of the chunk it fails on: the
                # place is still named, what was wrong with it not always.
                rc, _, err = self.run_tool("-t", "-T", "3", name + ".qz")
                self.assertEqual(rc, 1)
                pattern = re.escape(f"quazel: {name}.qz: {message}")
                self.assertRegex(err, re.sub(r"\\\(.*\\ in\\ chunk", r"\\((.* in )?chunk", pattern))

    def test_test_mode_writes_nothing_and_checks_everything(self):
        data, good, inputs = self.corrupt_inputs()
        self.write("good.qz", good)
        before = self.listing()
        out, err = self.assert_ok("-t", "good.qz")
        self.assertEqual((out, err), (b"", ""))
        self.assertEqual(self.listing(), before)
        _, err = self.assert_ok("-t", "-v", "good.qz")
        self.assertIn(f"good.qz: {len(good)} -> {len(data)} bytes", err)
        self.assertIn(", ok", err)
        for name, body, _ in inputs:
            self.write(name + ".qz", body)
        # Every file is checked; the status tells whether any failed.
        _, err = self.assert_fails(["-t", "good.qz"] + [n + ".qz" for n, _, _ in inputs],
                                   "corrupt")
        self.assertEqual(len(err.splitlines()), len(inputs), err)
        # -t on a file that is not a stream at all.
        self.write("text", b"hello, this is plain text\n")
        self.assert_fails(["-t", "text"], "quazel: text: not a quazel stream")
        # An unsupported chunk is reported as such, with its place.
        self.write("reserved.qz", good[:10] + b"\x02\x00\x00\x00")
        self.assert_fails(["-t", "reserved.qz"],
                          "quazel: reserved.qz: unsupported input (chunk 1 at offset 10)\n")

    def test_full_disk(self):
        data = text_data(3 * CHUNK)
        self.write("f", data)
        self.write("f.qz", oracle(data))
        for args in (["-c", "f"], ["-dc", "f.qz"], ["--raw", "-c", "f"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    rc, _, err = self.run_tool(*args, stdout=full)
                self.assertEqual(rc, 1)
                self.assertIn(f"quazel: {args[-1]}: write: No space left on device", err)
        # A device named with -o is written in place, never replaced.
        self.assert_fails(["-o", "/dev/full", "f"], "No space left on device")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        self.assertEqual(self.listing(), ["f", "f.qz"])

    def test_unreadable_inputs(self):
        os.mkdir(self.path("dir"))
        self.write("good", b"good")
        cases = [("missing", "quazel: missing: No such file or directory"),
                 ("dir", "quazel: dir: Is a directory")]
        if os.geteuid() != 0:  # root reads anything
            self.write("locked", b"secret")
            os.chmod(self.path("locked"), 0)
            cases.append(("locked", "quazel: locked: Permission denied"))
        for name, message in cases:
            with self.subTest(name=name):
                _, err = self.assert_fails([name, "good"], message)
                self.assertTrue(os.path.exists(self.path("good.qz")), "later file skipped")
                self.assertFalse(os.path.exists(self.path(name + ".qz")))
                os.remove(self.path("good.qz"))

    def test_files_that_report_no_size(self):
        # /proc files are regular files of size 0 that hold data.
        out, _ = self.assert_ok("-c", "/proc/self/status")
        back, _ = self.assert_ok("-d", input=out)
        self.assertIn(b"Name:", back)

    def test_interrupt_removes_the_partial_output(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([TOOL, "-o", "out.qz"], cwd=self.dir, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(text_data(4 * CHUNK))
                p.stdin.flush()
                # Wait for the temporary file, then interrupt the unfinished work.
                deadline = time.time() + 30
                while not any(n.startswith(".out.qz.") for n in self.listing()):
                    self.assertLess(time.time(), deadline, "no temporary file appeared")
                    time.sleep(0.01)
                p.send_signal(sig)
                with p:
                    rc = p.wait(timeout=30)
                    err = p.stderr.read().decode()
                # It dies of the signal, so a shell sees 128+n and stops.
                self.assertEqual(rc, -sig, err)
                self.assertIn("quazel: stdin: interrupted", err)
                self.assertEqual(self.listing(), [], "partial output left")
        # (A background job of a shell script ignores SIGINT, and keeps ignoring it.)
        p = subprocess.run(["bash", "-c", f"for f in 1 2; do {shlex.quote(TOOL)} -c /dev/zero"
                            f" >/dev/null & sleep 0.5; kill -TERM $!; wait $! || exit $?; done"],
                           cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 128 + signal.SIGTERM, p.stderr)
        self.assertLessEqual(p.stderr.decode().count("interrupted"), 1, "the loop went on")

    def test_signals_ignored_at_start_stay_ignored(self):
        # nohup: a hang-up does not stop the work.
        p = subprocess.Popen([TOOL, "-o", "out.qz"], cwd=self.dir, stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        data = text_data(4 * CHUNK)
        p.stdin.write(data)
        p.stdin.flush()
        deadline = time.time() + 30
        while not any(n.startswith(".out.qz.") for n in self.listing()):
            self.assertLess(time.time(), deadline, "no temporary file appeared")
            time.sleep(0.01)
        p.send_signal(signal.SIGHUP)
        p.stdin.write(data)
        p.stdin.close()
        with p:
            self.assertEqual(p.wait(timeout=30), 0, p.stderr.read())
        self.assertEqual(self.read("out.qz"), oracle(data + data))

    def test_file_size_limit_is_a_write_error(self):
        self.write("f", random_data(4 * CHUNK))
        p = subprocess.run(["bash", "-c", f"ulimit -f 64; exec {shlex.quote(TOOL)} f"],
                           cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("quazel: f: write: File too large", p.stderr.decode())
        self.assertEqual(self.listing(), ["f"], "temporary file left")

    def test_closed_standard_descriptors(self):
        # Standard input and error closed: the input takes descriptor 0 and
        # the temporary output would take 2, where the progress line goes.
        os.mkfifo(self.path("in"))
        p = subprocess.Popen([TOOL, "--progress", "-o", "out.qz", "in"], cwd=self.dir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=lambda: (os.close(0), os.close(2)))
        piece = text_data(CHUNK)
        with open(self.path("in"), "wb") as fifo:
            for _ in range(10):
                fifo.write(piece)
                fifo.flush()
                time.sleep(0.1)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(self.read("out.qz"), oracle(piece * 10))

    def test_standard_input_positioned_inside_its_file(self):
        data = text_data(3 * CHUNK + 99)
        self.write("f", data)
        for skip in (0, 1000, CHUNK, len(data)):
            with self.subTest(skip=skip):
                with open(self.path("f"), "rb") as f:
                    f.seek(skip)
                    rc, out, err = self.run_tool("-c", stdin=f)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, oracle(data[skip:]))

    def test_source_truncated_while_being_read(self):
        self.write("big", random_data(16 << 20))
        p = subprocess.Popen([TOOL, "-c", "big"], cwd=self.dir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = p.stdout.read(1)  # the tool is now blocked on the full pipe
        os.truncate(self.path("big"), 1 << 20)
        with p:
            rest = p.stdout.read()
            rc = p.wait(timeout=60)
            err = p.stderr.read().decode()
        self.assertEqual(first, b"\xff")
        self.assertGreater(len(rest), 0)
        self.assertEqual(rc, 1, err)
        self.assertIn("quazel: big: file changed size while being read", err)


class DurabilityTest(ToolTest):
    def syncs(self, *args):
        """The fsync and fdatasync calls of one run of the tool, from strace."""
        log = self.path("strace.log")
        # A leak checker cannot work under ptrace; the other tests run it.
        asan = os.environ.get("ASAN_OPTIONS")
        env = dict(os.environ, ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,sync_file_range",
                            "-o", log, TOOL, *args], cwd=self.dir, capture_output=True,
                           timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(log) as f:
            calls = [line for line in f if "sync" in line]
        os.remove(log)
        return len(calls)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_sync_only_before_removing_the_source_or_when_asked(self):
        self.write("f", text_data(5000))
        self.assertEqual(self.syncs("f"), 0)
        self.assertEqual(self.syncs("-d", "-f", "f.qz"), 0)
        self.assertGreaterEqual(self.syncs("-f", "--sync", "f"), 2)  # the file and its directory
        self.assertGreaterEqual(self.syncs("--rm", "-d", "-f", "f.qz"), 2)
        self.assertEqual(self.listing(), ["f"])


class BoundsTest(ToolTest):
    """Hostile inputs are judged without the memory or time they claim."""

    def test_block_claims_are_judged_before_allocating(self):
        self.write("4g.qz", CLAIMS_4G)
        self.write("4g3.qz", CLAIMS_4G + b"\x03")
        cases = [
            (["-d", "--raw", "-c", "4g.qz"], None, "quazel: 4g.qz: corrupt input\n"),
            (["-t", "--raw", "4g.qz"], None, "quazel: 4g.qz: corrupt input\n"),
            (["-t", "--raw", "4g3.qz"], None, "quazel: 4g3.qz: unsupported COPY_4 tag\n"),
            (["-d", "--raw", "-c", "4g3.qz"], None, "quazel: 4g3.qz: unsupported COPY_4 tag\n"),
            # Reading stops once more arrives than a valid block of the
            # claimed length could hold (six bytes for each byte it claims).
            (["-d", "--raw", "-c", "/dev/zero"], None, "quazel: /dev/zero: corrupt input\n"),
            (["-t", "--raw"], r"{ printf '\xe8\x07'; cat /dev/zero; }",
             "quazel: stdin: corrupt input\n"),
        ]
        for args, feed, message in cases:
            with self.subTest(args=args):
                rc, err, peak = self.run_measured(*args, feed=feed)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertLess(peak, 64, f"peak memory {peak:.0f} MiB")

    def test_raw_compression_refuses_a_file_beyond_the_limit_at_once(self):
        limit = 3681400511
        with open(self.path("big"), "wb") as f:
            f.truncate(limit + 1)  # sparse: no disk space used
        rc, err, peak = self.run_measured("--raw", "big")
        self.assertEqual(rc, 1)
        self.assertEqual(err, f"quazel: big: too large for the block format "
                              f"({limit + 1} bytes; at most {limit})\n")
        self.assertLess(peak, 64, f"peak memory {peak:.0f} MiB")
        self.assertEqual(self.listing(), ["big"])

    def test_bench_input_is_capped(self):
        cap = 1 << 28
        with open(self.path("big"), "wb") as f:
            f.truncate(cap + 1)  # sparse; refused from its size
        # Reading /dev/zero holds the cap, and a sanitizer's shadow memory too.
        for name, most in (("big", 64), ("/dev/zero", 1600)):
            with self.subTest(name=name):
                rc, err, peak = self.run_measured("-b", name)
                self.assertEqual(rc, 1)
                self.assertEqual(err, f"quazel: {name}: too large for -b (at most {cap} bytes)\n")
                self.assertLess(peak, most, f"peak memory {peak:.0f} MiB")


class OutputTest(ToolTest):
    def test_list(self):
        data = text_data(3 * CHUNK + 10)
        compressed = oracle(data, plain=True)
        self.write("f.qz", compressed)
        self.write("e.qz", b"")
        out, _ = self.assert_ok("-l", "f.qz", "e.qz")
        lines = out.decode().splitlines()
        self.assertEqual(lines[0].split(), ["Chunks", "Compressed", "Uncompressed", "Ratio", "File"])
        ratio = f"{len(data) / len(compressed):.3f}"
        self.assertEqual(lines[1].split(), ["4", str(len(compressed)), str(len(data)), ratio, "f.qz"])
        self.assertEqual(lines[2].split(), ["0", "0", "0", "-", "e.qz"])
        # Several files end with a row of totals.
        self.assertEqual(lines[3].split(), ["4", str(len(compressed)), str(len(data)), ratio,
                                            "(2", "files)"])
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
        self.assert_fails(["-l", "cut.qz"], "quazel: cut.qz: corrupt input")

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
        self.assert_fails(["-l", "cut.qz"], "quazel: cut.qz: truncated stream")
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
        for args, message in ((["-b0", "f"], "invalid compression level '0' (want 1 to 9)"),
                              (["-b10", "f"], "invalid compression level '10' (want 1 to 9)"),
                              (["-bx", "f"], "invalid compression level 'x'"),
                              (["-b", "-e0", "f"], "invalid compression level '0'"),
                              (["-10", "f"], "invalid compression level"),
                              (["-e3", "f"], "-e goes with -b"),
                              (["-b5", "-e3", "f"], "-e3 is below the first level, 5")):
            with self.subTest(args=args):
                self.assert_fails(args, "quazel: " + message)

class EndMarkTest(ToolTest):
    """The tool's streams end with an end chunk, so that any cut shows."""

    def test_every_cut_of_a_stream_fails(self):
        data = text_data(2 * CHUNK) + random_data(CHUNK + 7)
        # Without the seek table, which follows the end chunk (a cut after
        # the end chunk leaves a complete stream).
        good = oracle(data, table=False)
        at = chunk_offsets(good)
        # Cut right after the identifier, before the announcement, the rest
        # is a valid empty stream of another writer: -t says so (below).
        cuts = sorted(set(at[2:] + [o + d for o in at for d in (1, 3, 5, 9)] +
                          [len(good) - 1]) - {len(good)})
        for cut in cuts:
            with self.subTest(cut=cut):
                self.write("cut.qz", good[:cut])
                rc, out, err = self.run_tool("-t", "cut.qz")
                self.assertEqual(rc, 1, f"cut at {cut} passed")
                self.assertRegex(err, r"^quazel: cut\.qz: truncated \(the input ends ")
                rc, out, err = self.run_tool("-dc", "cut.qz")
                self.assertEqual(rc, 1)
                self.assertIn("quazel: cut.qz: truncated", err)
        self.write("cut.qz", good[:at[1]])
        _, err = self.assert_ok("-t", "cut.qz")
        self.assertIn("quazel: cut.qz: note: no end chunk announced", err)

    def test_concatenated_streams_check_each_part(self):
        a, b = oracle(text_data(CHUNK + 5, 1)), oracle(text_data(3000, 2))
        self.write("ab.qz", a + b)
        out, err = self.assert_ok("-dc", "ab.qz")
        self.assertEqual(out, text_data(CHUNK + 5, 1) + text_data(3000, 2))
        _, err = self.assert_ok("-t", "ab.qz")
        self.assertEqual(err, "")
        # The first part cut at a chunk boundary, the second whole.
        cut = a[:chunk_offsets(a)[3]]
        self.write("cutb.qz", cut + b)
        self.assert_fails(["-t", "cutb.qz"], "quazel: cutb.qz: ")

    def test_streams_of_other_writers(self):
        """A stream that announces nothing decodes as before; -t notes that
        a cut would not have shown."""
        data = text_data(2 * CHUNK + 1)
        plain = oracle(data, plain=True)
        self.write("plain.qz", plain)
        out, err = self.assert_ok("-dc", "plain.qz")
        self.assertEqual((out, err), (data, ""))
        _, err = self.assert_ok("-t", "plain.qz")
        self.assertEqual(err, "quazel: plain.qz: note: no end chunk announced; a stream cut "
                              "between chunks could not be told from a whole one\n")
        _, err = self.assert_ok("-t", "-q", "plain.qz")
        self.assertEqual(err, "")
        # Cut at a chunk boundary it still passes: nothing tells it apart.
        self.write("cut.qz", plain[:chunk_offsets(plain)[2]])
        self.assert_ok("-t", "-q", "cut.qz")


class SeekTableTest(ToolTest):
    """The tool's streams close with a seek table, which -d, -d --range and -l
    of a file use; --no-seek-table leaves it out."""

    SEEK_TABLE = 0xfc

    def test_written_by_default_and_left_out_on_request(self):
        data = text_data(3 * CHUNK + 99) + random_data(CHUNK)
        self.write("f", data)
        self.assert_ok("-k", "f")
        with_table = self.read("f.qz")
        self.assertEqual(with_table, oracle(data))
        self.assertEqual(chunks_of(with_table)[-1][1], self.SEEK_TABLE)
        self.assertEqual(with_table[-4:], b"qzST")
        out, _ = self.assert_ok("--no-seek-table", "-c", "f")
        self.assertEqual(out, oracle(data, table=False))
        self.assertEqual(with_table[:len(out)], out)
        # 5 data chunks: a few bytes each, 44 for the footer and the chunk.
        self.assertLessEqual(len(with_table) - len(out), 5 * 4 + 3 + 44)
        rc, out, err = self.run_tool("--help")
        self.assertIn("--no-seek-table", out.decode())

    def test_file_to_file_decodes_on_every_thread_count(self):
        data = (text_data(5 * CHUNK) + random_data(2 * CHUNK + 3)) * 3
        for table in (True, False):
            self.write("f.qz", oracle(data, table=table))
            for threads in ("1", "2", "3", "8", "0"):
                with self.subTest(table=table, threads=threads):
                    self.assert_ok("-d", "-f", "-T", threads, "f.qz", "-o", "out")
                    self.assertEqual(self.read("out"), data)
                    self.assert_ok("-d", "-T", threads, "f.qz", "-o", "/dev/null")
                    # Standard output into a file, after what it holds.
                    with open(self.path("sout"), "wb") as f:
                        f.write(b"head")
                        f.flush()
                        rc, _, err = self.run_tool("-dc", "-T", threads, "f.qz", stdout=f)
                        self.assertEqual(rc, 0, err)
                    self.assertEqual(self.read("sout"), b"head" + data)
                    with open(self.path("sout"), "ab") as f:
                        rc, _, err = self.run_tool("-dc", "-T", threads, "f.qz", stdout=f)
                        self.assertEqual(rc, 0, err)
                    self.assertEqual(self.read("sout"), b"head" + data + data)

    def test_a_damaged_chunk_leaves_no_output(self):
        data = text_data(8 * CHUNK + 5)
        good = oracle(data)
        at = chunk_offsets(good)
        # Chunks 0 and 1: identifier and announcement; 2 to 10 carry data.
        for chunk, byte, message in ((6, 4, "corrupt (checksum mismatch in chunk 6"),
                                     (3, 40, "in chunk 3 at offset")):
            bad = bytearray(good)
            bad[at[chunk] + byte] ^= 0x21
            self.write("bad.qz", bytes(bad))
            for threads in ("1", "4"):
                with self.subTest(chunk=chunk, threads=threads):
                    before = self.listing()
                    self.assert_fails(["-d", "-T", threads, "bad.qz"], message)
                    self.assertEqual(self.listing(), before, "partial output left")
                    self.assertEqual(self.read("bad.qz"), bytes(bad))

    def test_file_size_limit_and_decoding_by_ranges(self):
        # The output's blocks are reserved before it is decoded into: a
        # limit (or a full disk) fails there, leaving nothing behind.
        self.write("f.qz", oracle(random_data(4 * CHUNK)))
        for threads in ("1", "4"):
            p = subprocess.run(["bash", "-c", f"ulimit -f 64; exec {shlex.quote(TOOL)} -d -T {threads} f.qz"],
                               cwd=self.dir, capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("quazel: f.qz: ", p.stderr.decode())
            self.assertIn("File too large", p.stderr.decode())
            self.assertEqual(self.listing(), ["f.qz"], "temporary file left")

    def test_range_and_list_read_the_table(self):
        data = text_data(6 * CHUNK) + random_data(CHUNK + 1)
        good = oracle(data)
        self.write("f.qz", good)
        self.write("plain.qz", oracle(data, table=False))
        for start, length in ((0, 10), (CHUNK - 3, 7), (len(data) - 4096, 4096), (5, 10**9)):
            out, _ = self.assert_ok("-dc", f"--range={start}:{length}", "f.qz")
            self.assertEqual(out, data[start:start + length])
        listed, _ = self.assert_ok("-l", "f.qz", "plain.qz")
        lines = listed.decode().splitlines()
        self.assertEqual(lines[1].split()[0], "8")
        self.assertEqual(lines[1].split()[2], str(len(data)))
        self.assertEqual(lines[1].split()[0], lines[2].split()[0])
        # A table that does not match its stream (one byte of an entry
        # changed, its checksum made right) never gives other bytes.
        ts = good.rfind(bytes([self.SEEK_TABLE]), 0, len(good) - 40)
        self.assertEqual(chunks_of(good)[-1][0], ts)
        for delta in (1, 2, 0x40):
            bad = bytearray(good)
            bad[ts + 8 + 2] ^= delta
            body = bytes(bad[ts + 8:])
            bad[ts + 4:ts + 8] = masked_crc32c(body).to_bytes(4, "little")
            self.write("t.qz", bytes(bad))
            rc, out, err = self.run_tool("-dc", f"--range={len(data) - 4096}:4096", "t.qz")
            if rc == 0:
                self.assertEqual(out, data[-4096:])
            rc, out, err = self.run_tool("-d", "-T", "4", "-f", "t.qz", "-o", "t")
            self.assertEqual(rc, 0, err)  # the table does not hold up: the chunks are walked
            self.assertEqual(self.read("t"), data)


def masked_crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    crc ^= 0xFFFFFFFF
    return (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF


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
        self.assertEqual(len(err.splitlines()), 4, err)  # the three new files and z.qz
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


def main():
    global TOOL, ORACLE, DOCS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--oracle", required=True)
    parser.add_argument("--docs", required=True)
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    ORACLE = os.path.abspath(args.oracle)
    DOCS = os.path.abspath(args.docs)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
