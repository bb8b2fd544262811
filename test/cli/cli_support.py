"""What the tests of the quazel tool share: the paths of the programs under
test, data makers, the oracle, and ToolTest, the base class that runs the
tool in a fresh directory. cli_test.py sets the paths before the test
modules import them."""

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
MANUAL = ""
COMPLETION = ""
DOCGEN = ""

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
