"""The seek table the tool's streams close with: written by default, left
out with --no-seek-table, and used by -d, -d --range and -l of a file."""

import os
import subprocess

from cli_support import *  # noqa: F401,F403 (the paths, helpers and ToolTest)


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
