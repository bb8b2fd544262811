"""quazel.open: round trips through names and file objects, text modes,
the stdlib's users of file objects, files shared with the quazel tool, and
hostile streams."""

import errno
import io
import os
import shutil
import subprocess
import tarfile

import pytest

import quazel
from conftest import corpus_files, sample

IDENTIFIER = bytes.fromhex("ff060000715561 5a654c".replace(" ", ""))
THREADS = [1, 2, 0]


def written(data, threads=1, pieces=None, end_mark=True):
    """The stream quazel.open writes for data, in one write or in pieces."""
    out = io.BytesIO()
    with quazel.open(out, "wb", threads=threads, end_mark=end_mark) as f:
        for piece in pieces or [data]:
            f.write(piece)
    return out.getvalue()


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("size", [0, 1, 65535, 65536, 65537, 1_000_000])
def test_round_trip_file_object(size, threads):
    data = sample("text", size)
    for end_mark in (True, False):
        stream = written(data, threads, end_mark=end_mark)
        # Without an end mark, no data makes no stream at all.
        assert (size == 0 and not end_mark) == (stream == b"")
        with quazel.open(io.BytesIO(stream), "rb", threads=threads) as f:
            assert f.read() == data


@pytest.mark.parametrize("threads", THREADS)
def test_round_trip_file_name(tmp_path, threads):
    path = tmp_path / "data.qz"
    data = b"".join(p.read_bytes() for p in corpus_files())
    with quazel.open(path, "wb", threads=threads) as f:
        assert f.write(data) == len(data)
        assert f.tell() == len(data)
    assert path.stat().st_size < len(data)
    with quazel.open(str(path), threads=threads) as f:
        assert f.read() == data


def test_output_does_not_depend_on_threads():
    data = sample("runs", 700_000)
    assert written(data, 1) == written(data, 3) == written(data, 0)


def test_small_writes_are_gathered_into_full_chunks():
    data = sample("text", 300_000)
    pieces = [data[i:i + 100] for i in range(0, len(data), 100)]
    assert written(data, pieces=pieces) == written(data, pieces=[data[:65536 * 4], data[65536 * 4:]])


@pytest.mark.parametrize("threads", THREADS)
def test_reads_in_every_style(threads):
    data = b"".join(b"line %d of the file\n" % i for i in range(20_000))
    stream = written(data)
    with quazel.open(io.BytesIO(stream), threads=threads) as f:
        assert f.read(5) == data[:5]
        assert f.read1(100) == data[5:105]
        assert f.peek(1)[:1] == data[105:106]
        buf = bytearray(1000)
        assert f.readinto(buf) == 1000 and buf == data[105:1105]
        assert f.readline() == data[1105:data.index(b"\n", 1105) + 1]
        rest_start = data.index(b"\n", 1105) + 1
        assert list(f)[:2] == data[rest_start:].splitlines(keepends=True)[:2]
    with quazel.open(io.BytesIO(stream), threads=threads) as f:
        assert b"".join(iter(lambda: f.read(7777), b"")) == data


@pytest.mark.parametrize("threads", [1, 3])
def test_seek_and_tell_forward_and_back(tmp_path, threads):
    data = sample("text", 500_000)
    path = tmp_path / "s.qz"
    path.write_bytes(written(data))
    for target in (path, io.BytesIO(path.read_bytes())):
        with quazel.open(target, threads=threads) as f:
            assert f.seekable()
            assert f.seek(300_000) == 300_000
            assert f.read(10) == data[300_000:300_010]
            assert f.tell() == 300_010
            assert f.seek(1000) == 1000
            assert f.read(10) == data[1000:1010]
            assert f.seek(-5, io.SEEK_END) == len(data) - 5
            assert f.read() == data[-5:]
            f.seek(-10, io.SEEK_CUR)
            assert f.read() == data[-10:]


def test_text_modes(tmp_path):
    path = tmp_path / "t.qz"
    text = "".join(f"Zeile {i}: grüße, ça va\n" for i in range(5000))
    with quazel.open(path, "wt", encoding="utf-8") as f:
        f.write(text)
    with quazel.open(path, "rt", encoding="utf-8") as f:
        assert isinstance(f, io.TextIOWrapper)
        assert f.readline() == "Zeile 0: grüße, ça va\n"
        assert f.read() == text[len("Zeile 0: grüße, ça va\n"):]
    with quazel.open(path, "rb") as f:
        assert f.read() == text.encode("utf-8")


def test_exclusive_and_append_modes(tmp_path):
    path = tmp_path / "a.qz"
    with quazel.open(path, "xb") as f:
        f.write(b"first ")
    with pytest.raises(FileExistsError):
        quazel.open(path, "x")
    with quazel.open(path, "ab") as f:
        f.write(b"second")
    with quazel.open(path) as f:
        assert f.read() == b"first second"


@pytest.mark.parametrize("mode", ["rw", "r+", "wbt", "", "U"])
def test_rejects_bad_modes(mode):
    with pytest.raises(ValueError):
        quazel.open(io.BytesIO(), mode)


def test_rejects_text_options_in_binary_mode():
    with pytest.raises(ValueError):
        quazel.open(io.BytesIO(), "wb", encoding="utf-8")


def test_is_a_buffered_io_and_refuses_misuse():
    f = quazel.open(io.BytesIO(), "wb")
    assert isinstance(f, io.BufferedIOBase)
    assert f.writable() and not f.readable() and not f.seekable()
    with pytest.raises(io.UnsupportedOperation):
        f.read()
    f.close()
    f.close()
    assert f.closed
    for call in (lambda: f.write(b"x"), f.flush, f.tell):
        with pytest.raises(ValueError):
            call()
    r = quazel.open(io.BytesIO(written(b"abc")))
    with pytest.raises(io.UnsupportedOperation):
        r.write(b"x")
    r.close()
    with pytest.raises(ValueError):
        r.read()


def test_shutil_copyfileobj_both_ways(tmp_path):
    data = sample("runs", 400_000)
    packed = io.BytesIO()
    with quazel.open(packed, "wb", threads=2) as f:
        shutil.copyfileobj(io.BytesIO(data), f)
    packed.seek(0)
    out = io.BytesIO()
    with quazel.open(packed, "rb", threads=2) as f:
        shutil.copyfileobj(f, out)
    assert out.getvalue() == data


@pytest.mark.parametrize("read_mode", ["r|", "r:"])
def test_tarfile_through_quazel(tmp_path, read_mode):
    members = {"a.txt": sample("text", 70_000), "b.bin": sample("random", 1234)}
    path = tmp_path / "archive.tar.qz"
    with quazel.open(path, "wb") as raw, tarfile.open(fileobj=raw, mode="w|") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    with quazel.open(path) as raw, tarfile.open(fileobj=raw, mode=read_mode) as tar:
        got = {m.name: tar.extractfile(m).read() for m in tar}
    assert got == members


def test_flush_emits_gathered_data_as_a_chunk(tmp_path):
    sink = io.BytesIO()
    f = quazel.open(sink, "wb")
    f.write(b"abcd" * 10)
    assert sink.getvalue() == b""
    f.flush()
    after_flush = sink.getvalue()
    assert after_flush.startswith(IDENTIFIER)
    # Flushed but not closed: the end chunk is still to come.
    assert quazel.open(io.BytesIO(after_flush), end_mark=False).read() == b"abcd" * 10
    with pytest.raises(quazel.CorruptError, match="truncated"):
        quazel.open(io.BytesIO(after_flush)).read()
    f.close()
    # Close adds the end chunk only.
    assert sink.getvalue().startswith(after_flush)
    assert quazel.open(io.BytesIO(sink.getvalue())).read() == b"abcd" * 10
    # Without end marks, there is nothing left to write at close.
    sink = io.BytesIO()
    f = quazel.open(sink, "wb", end_mark=False)
    f.write(b"abcd" * 10)
    f.flush()
    after_flush = sink.getvalue()
    f.close()
    assert sink.getvalue() == after_flush


def test_concatenated_streams_read_as_one():
    stream = written(b"one ") + written(b"two ") + written(b"three")
    assert quazel.open(io.BytesIO(stream)).read() == b"one two three"


# Files shared with the quazel tool


@pytest.mark.parametrize("threads", [1, 4])
def test_tool_reads_what_python_writes(tool, tmp_path, threads):
    data = b"".join(p.read_bytes() for p in corpus_files()[:4])
    path = tmp_path / "py.qz"
    with quazel.open(path, "wb", threads=threads) as f:
        f.write(data)
    subprocess.run([tool, "-t", str(path)], check=True)
    out = subprocess.run([tool, "-dc", str(path)], check=True, capture_output=True).stdout
    assert out == data


@pytest.mark.parametrize("threads", [1, 4])
def test_python_reads_what_the_tool_writes(tool, tmp_path, threads):
    data = b"".join(p.read_bytes() for p in corpus_files()[-4:])
    src = tmp_path / "tool-input"
    src.write_bytes(data)
    subprocess.run([tool, "-q", str(src)], check=True)
    with quazel.open(tmp_path / "tool-input.qz", threads=threads) as f:
        assert f.read() == data
    # The same stream bytes from both writers.
    assert (tmp_path / "tool-input.qz").read_bytes() == written(data)


@pytest.mark.parametrize("level", [1, 4, 9])
def test_tool_raw_mode_and_block_functions_agree(tool, tmp_path, level):
    data = sample("text", 100_000)
    src = tmp_path / "raw-input"
    src.write_bytes(data)
    block = subprocess.run([tool, f"-{level}", "--raw", "-c", str(src)], check=True,
                           capture_output=True).stdout
    assert block == quazel.block.compress(data, level=level)
    assert quazel.block.decompress(block) == data


@pytest.mark.parametrize("level", [2, 9])
def test_tool_and_python_write_the_same_stream_at_a_level(tool, tmp_path, level):
    data = b"".join(p.read_bytes() for p in corpus_files()[:3])
    src = tmp_path / "input"
    src.write_bytes(data)
    from_tool = subprocess.run([tool, f"-{level}", "-c", str(src)], check=True,
                               capture_output=True).stdout
    out = io.BytesIO()
    with quazel.open(out, "wb", level=level, threads=2) as f:
        f.write(data)
    assert out.getvalue() == from_tool
    assert len(from_tool) < len(written(data))  # smaller than level 1's


# Hostile streams and failing files


def chunk(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "little") + body


def stream_with_one_chunk():
    stream = written(sample("text", 5000), end_mark=False)
    assert stream[10] == 0x00  # one compressed chunk after the identifier
    return stream


def corrupted(edit):
    data = bytearray(stream_with_one_chunk())
    edit(data)
    return bytes(data)


def set_byte(i, value):
    def edit(data):
        data[i] = value
    return edit


HOSTILE_STREAMS = {
    "checksum flipped": (corrupted(lambda d: d.__setitem__(14, d[14] ^ 1)), quazel.CorruptError),
    "block byte flipped": (corrupted(lambda d: d.__setitem__(30, d[30] ^ 0x40)), quazel.CorruptError),
    "cut inside a chunk": (stream_with_one_chunk()[:-3], quazel.CorruptError),
    "cut inside a header": (stream_with_one_chunk() + b"\x00\x10", quazel.CorruptError),
    "no identifier": (stream_with_one_chunk()[10:], quazel.CorruptError),
    "bad identifier": (b"\xff\x06\x00\x00qUaZeX", quazel.CorruptError),
    "reserved chunk type": (corrupted(set_byte(10, 0x02)), quazel.UnsupportedError),
    "chunk too long": (IDENTIFIER + chunk(0x80, b"\x00" * 76495), quazel.UnsupportedError),
    "not a stream": (b"plain text, not compressed", quazel.CorruptError),
    "end chunk missing": (written(sample("text", 200_000))[:-20], quazel.CorruptError),
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("stream,error", HOSTILE_STREAMS.values(), ids=HOSTILE_STREAMS.keys())
def test_hostile_streams_raise_the_library_error(stream, error, threads):
    with quazel.open(io.BytesIO(stream), threads=threads) as f:
        with pytest.raises(error, match="^quazel: "):
            f.read()
        # The error sticks.
        with pytest.raises(error):
            f.read()


def test_skippable_chunks_are_skipped():
    good = stream_with_one_chunk()
    # (0xfd and 0xfe, also skippable, announce and carry end marks.)
    stream = good[:10] + chunk(0x80, b"anything") + good[10:] + chunk(0xfc, b"") + chunk(0xc0, b"x")
    assert quazel.open(io.BytesIO(stream)).read() == quazel.open(io.BytesIO(good)).read()


@pytest.mark.parametrize("threads", [1, 2])
def test_mutated_streams_decode_or_raise_never_crash(threads):
    import random
    rng = random.Random(11)
    good = written(sample("text", 150_000) + sample("random", 20_000))
    for _ in range(300 if threads == 1 else 60):  # a parallel Reader costs threads to start
        bad = bytearray(good)
        for _ in range(rng.randrange(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        try:
            with quazel.open(io.BytesIO(bytes(bad)), threads=threads) as f:
                f.read()
        except quazel.Error:
            pass


class Boom(Exception):
    pass


class FailingFile(io.RawIOBase):
    """Passes through `limit` bytes, then raises Boom."""

    def __init__(self, data=b"", limit=0):
        self.data, self.limit, self.pos = data, limit, 0

    def readable(self):
        return True

    def writable(self):
        return True

    def write(self, b):
        if self.pos + len(b) > self.limit:
            raise Boom("write failed")
        self.pos += len(b)
        return len(b)

    def read(self, n=-1):
        if self.pos >= self.limit:
            raise Boom("read failed")
        out = self.data[self.pos:self.pos + min(n, 1000)]
        self.pos += len(out)
        return out


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failing_write_raises_the_files_exception(threads):
    f = quazel.open(FailingFile(limit=100_000), "wb", threads=threads)
    with pytest.raises(Boom):
        for _ in range(10):
            f.write(sample("random", 65536))
        f.close()
    with pytest.raises((Boom, quazel.Error)):
        f.close()


@pytest.mark.parametrize("threads", [1, 2])
def test_a_failing_read_raises_the_files_exception(threads):
    stream = written(sample("random", 300_000))
    with quazel.open(FailingFile(stream, limit=100_000), threads=threads) as f:
        with pytest.raises(Boom):
            f.read()


def test_short_writes_are_continued():
    class Trickle(io.RawIOBase):
        def __init__(self):
            self.out = bytearray()

        def writable(self):
            return True

        def write(self, b):
            take = min(len(b), 777)
            self.out += bytes(b[:take])
            return take

    sink = Trickle()
    data = sample("text", 200_000)
    with quazel.open(sink, "wb") as f:
        f.write(data)
    assert bytes(sink.out) == written(data)


def test_os_errors_carry_errno(tmp_path):
    path = tmp_path / "x.qz"
    path.write_bytes(b"")
    fd = os.open(path, os.O_RDONLY)
    try:
        w = quazel._quazel.StreamWriter(fd)
        with pytest.raises(OSError) as info:
            w.write(sample("random", 200_000))
        assert info.value.errno == errno.EBADF  # the descriptor is read-only
        with pytest.raises(OSError) as info:
            w.close()
        assert info.value.errno == errno.EBADF
    finally:
        os.close(fd)


@pytest.mark.parametrize("reply", [lambda n: b"x" * (n + 100), lambda n: None, lambda n: 42])
def test_a_file_read_that_breaks_the_contract_is_an_error(reply):
    class Rude(io.RawIOBase):
        def readable(self):
            return True

        def read(self, n=-1):
            return reply(n)

    with quazel.open(Rude()) as f:
        with pytest.raises((ValueError, BlockingIOError, TypeError)):
            f.read()



BAD_OPTIONS = {
    "file, level 10": lambda path: quazel.open(path, "wb", level=10),
    "file, level 0": lambda path: quazel.open(path, "wb", level=0),
    "file, threads -1": lambda path: quazel.open(path, "wb", threads=-1),
    "reading file, threads -1": lambda path: quazel.open(io.BytesIO(), "rb", threads=-1),
    "stream compressor, level 10": lambda path: quazel.StreamCompressor(level=10),
}


@pytest.mark.parametrize("make", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_bad_options_are_refused(make, tmp_path):
    path = tmp_path / "o.qz"
    with pytest.raises(ValueError, match="level|threads"):
        make(path)
    assert not path.exists() or path.stat().st_size == 0


def test_the_core_objects_refuse_calls_after_close():
    w = quazel._quazel.StreamWriter(io.BytesIO())
    w.close()
    r = quazel._quazel.StreamReader(io.BytesIO())
    r.close()
    for call in (lambda: w.write(b"x"), w.flush, lambda: r.readinto(bytearray(10)),
                 lambda: r.reset(None)):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert w.closed and r.closed


def test_seek_on_an_unseekable_file_goes_forward_only():
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self.rest = io.BytesIO(data)

        def readable(self):
            return True

        def read(self, n=-1):
            return self.rest.read(n)

    data = sample("text", 200_000)
    with quazel.open(Pipe(written(data))) as f:
        assert not f.seekable()
        assert f.seek(150_000) == 150_000
        assert f.read(5) == data[150_000:150_005]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
