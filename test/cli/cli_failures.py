"""Failures lose nothing: damaged and cut inputs, full disks, interrupts,
end marks, syncing, and hostile inputs judged without their claims."""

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
            # Reading stops once more arrives than the encoder makes of the
            # claimed length, or with --no-block-limit than a valid block
            # could hold (six bytes for each byte it claims).
            (["-d", "--raw", "-c", "/dev/zero"], None,
             "quazel: /dev/zero: block longer than the encoder makes of the length it claims "
             "(--no-block-limit reads it)\n"),
            (["-d", "--raw", "--no-block-limit", "-c", "/dev/zero"], None,
             "quazel: /dev/zero: corrupt input\n"),
            (["-t", "--raw", "--no-block-limit"], r"{ printf '\xe8\x07'; cat /dev/zero; }",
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



class EndMarkTest(ToolTest):
    """The tool's streams end with an end chunk, so that any cut shows."""

    def test_every_cut_of_a_stream_fails(self):
        data = text_data(2 * CHUNK) + random_data(CHUNK + 7)
        # Without the seek table, which follows the end chunk (a cut after
        # the end chunk leaves a complete stream).
        good = oracle(data, table=False)
        at = chunk_offsets(good)
        # Cut right after the identifier, before the announcement, what is
        # left is a valid empty stream, but one no writer of the project
        # makes: the tool calls it truncated too (below).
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
        for args in (["-t"], ["-dc"], ["-l"]):
            with self.subTest(args=args):
                self.assert_fails(args + ["cut.qz"], "quazel: cut.qz: truncated (the stream ends "
                                  "right after its identifier, at offset 10)")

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
