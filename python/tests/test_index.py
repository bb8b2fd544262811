"""quazel.Index over every kind of source, its saved form and splitting;
quazel.open seeking through it; the fsspec file system and compression;
the HDF5 helper."""

import io
import os
import random
import threading

import pytest

import quazel
from conftest import sample

DATA = sample("text", 700_000, seed=4) + sample("random", 100_000, seed=5)
STREAM = quazel.compress(DATA)


def sources(tmp_path):
    """name -> something Index takes, all holding STREAM."""
    path = tmp_path / "s.qz"
    path.write_bytes(STREAM)
    shifted = tmp_path / "shifted.qz"
    shifted.write_bytes(b"#" * 1000 + STREAM)
    at_1000 = open(shifted, "rb")
    at_1000.seek(1000)
    return {
        "bytes": STREAM,
        "bytearray": bytearray(STREAM),
        "name": str(path),
        "path": path,
        "descriptor": os.open(path, os.O_RDONLY),
        "file object": open(path, "rb"),
        "file object at 1000": at_1000,
        "BytesIO": io.BytesIO(STREAM),
    }


def test_every_source_reads_the_data_anywhere(tmp_path):
    rng = random.Random(1)
    offsets = [0, 1, 65535, 65536, 65537, len(DATA) - 1, len(DATA)] + \
        [rng.randrange(len(DATA)) for _ in range(30)]
    for name, source in sources(tmp_path).items():
        with quazel.Index(source) as index:
            assert index.size == len(index) == len(DATA), name
            assert index.compressed_size == len(STREAM), name
            assert index.chunk_count == (len(DATA) + 65535) // 65536, name
            for offset in offsets:
                size = rng.randrange(1, 200_000)
                assert index.pread(offset, size) == DATA[offset:offset + size], (name, offset)
                buffer = bytearray(size)
                n = index.readinto(offset, buffer)
                assert bytes(buffer[:n]) == DATA[offset:offset + size], (name, offset)
        if isinstance(source, int):
            os.close(source)


def test_reads_from_many_threads_at_once():
    index = quazel.Index(STREAM, threads=4)
    failures = []

    def reader(seed):
        rng = random.Random(seed)
        for _ in range(200):
            offset, size = rng.randrange(len(DATA)), rng.randrange(1, 100_000)
            if index.pread(offset, size) != DATA[offset:offset + size]:
                failures.append((offset, size))

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_saved_index_loads_and_is_checked():
    saved = quazel.Index(STREAM).save()
    assert len(saved) < 20 * quazel.Index(STREAM).chunk_count + 100
    assert quazel.Index(STREAM, saved=saved).pread(100_000, 50) == DATA[100_000:100_050]
    other = quazel.compress(DATA[:-1])
    with pytest.raises(quazel.CorruptError, match="does not match"):
        quazel.Index(other, saved=saved)
    damaged = bytearray(saved)
    damaged[len(damaged) // 2] ^= 1
    with pytest.raises(quazel.CorruptError, match="corrupt chunk index"):
        quazel.Index(STREAM, saved=bytes(damaged))


def test_split_covers_the_data_in_whole_chunks():
    index = quazel.Index(STREAM)
    ranges = index.split(5)
    assert len(ranges) == 5
    assert ranges[0].offset == 0 and ranges[0].compressed_offset == 0
    for a, b in zip(ranges, ranges[1:]):
        assert a.offset + a.length == b.offset
        assert a.compressed_offset + a.compressed_length == b.compressed_offset
        assert b.offset in index.boundaries()
    assert ranges[-1].offset + ranges[-1].length == len(DATA)
    identifier = STREAM[:10]
    for r in ranges:
        piece = STREAM[r.compressed_offset:r.compressed_offset + r.compressed_length]
        assert quazel.decompress(identifier + piece, check_end_mark=False) == \
            DATA[r.offset:r.offset + r.length]
    with pytest.raises(ValueError):
        index.split(0)


def test_a_damaged_chunk_fails_only_the_reads_that_touch_it():
    stream = bytearray(STREAM)
    third = quazel.Index(STREAM).split(4)[2]
    stream[third.compressed_offset + 30] ^= 0x40
    index = quazel.Index(bytes(stream))
    assert index.pread(0, third.offset) == DATA[:third.offset]
    with pytest.raises(quazel.CorruptError):
        index.pread(third.offset, 10)
    with pytest.raises(quazel.CorruptError):
        index.pread(0, len(DATA))


@pytest.mark.parametrize("bad, error", [(b"junk" * 10, quazel.CorruptError),
                                        (STREAM[:-30], quazel.CorruptError)])
def test_broken_framing_is_refused_when_building(bad, error):
    with pytest.raises(error):
        quazel.Index(bad, check_end_mark=True)


def test_offsets_are_checked():
    index = quazel.Index(STREAM)
    assert index.pread(len(DATA) + 10, 5) == b""
    with pytest.raises(ValueError):
        index.pread(-1, 5)
    with pytest.raises(OverflowError):
        index.pread(2**64, 5)


class CountingFile(io.BytesIO):
    """A file object that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.taken = 0

    def read(self, size=-1):
        out = super().read(size)
        self.taken += len(out)
        return out

    def readinto(self, b):
        n = super().readinto(b)
        self.taken += n
        return n


def test_open_seeks_through_the_index():
    f = CountingFile(STREAM)
    with quazel.open(f) as q:
        q.seek(-100, io.SEEK_END)
        assert q.read() == DATA[-100:]
        for offset in (500_000, 3, 600_000, 65536 * 3 + 7):
            q.seek(offset)
            assert q.read(1000) == DATA[offset:offset + 1000]
        assert q.tell() == 65536 * 3 + 7 + 1000
    # Headers and the chunks read, not the stream again and again.
    assert f.taken < 2 * len(STREAM)


def test_open_reads_ahead_without_the_index_when_it_cannot_seek():
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self.data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, b):
            return self.data.readinto(b)

    with quazel.open(Pipe(STREAM)) as q:
        q.seek(400_000)
        assert q.read(10) == DATA[400_000:400_010]
        with pytest.raises(io.UnsupportedOperation):
            q.seek(0)


def test_read_with_any_negative_size_reads_everything():
    with quazel.open(io.BytesIO(STREAM)) as q:
        assert q.read(-2) == DATA
    with quazel.open(io.BytesIO(STREAM)) as q:
        assert len(q.read1(-7)) > 0


def test_an_oserror_of_the_files_write_comes_out_of_close_with_its_errno():
    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError) as raised:
        with quazel.open(Full(), "wb") as f:
            f.write(b"some data")
    assert raised.value.errno == 28
    f = quazel.open(Full(), "wb")
    with pytest.raises(OSError) as first:
        f.write(DATA)
    with pytest.raises(OSError) as second:
        f.close()
    assert first.value.errno == second.value.errno == 28


def test_a_failing_descriptor_raises_oserror_with_its_errno(tmp_path):
    import errno
    path = tmp_path / "w"
    path.write_bytes(STREAM)
    fd = os.open(path, os.O_WRONLY)
    try:
        with pytest.raises(OSError) as raised:
            quazel.Index(fd)
        assert raised.value.errno == errno.EBADF
    finally:
        os.close(fd)


# fsspec

def test_fsspec_finds_the_protocol_through_the_entry_point():
    pytest.importorskip("fsspec")
    from importlib import metadata
    try:
        metadata.distribution("quazel")
    except metadata.PackageNotFoundError:
        pytest.skip("the package is used from where it was built, not installed")
    found = {e.name: e.value for e in metadata.entry_points(group="fsspec.specs")}
    assert found.get("quazel") == "quazel.fsspec:QuazelFileSystem"


def test_fsspec_file_system_over_local_and_memory_files(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    import quazel.fsspec  # noqa: F401  (registers the protocol when not installed)
    (tmp_path / "s.qz").write_bytes(STREAM)
    with fsspec.open(f"memory://{tmp_path.name}/s.qz", "wb") as f:
        f.write(STREAM)
    for url in (f"quazel://{tmp_path}/s.qz", f"quazel::file://{tmp_path}/s.qz",
                f"quazel::memory://{tmp_path.name}/s.qz"):
        fs, path = fsspec.core.url_to_fs(url)
        assert fs.info(path)["size"] == len(DATA), url
        with fsspec.open(url, "rb") as f:
            f.seek(300_000)
            assert f.read(70_000) == DATA[300_000:370_000], url
            f.seek(-5, io.SEEK_END)
            assert f.read() == DATA[-5:], url
        assert fs.cat_file(path, 10, 20) == DATA[10:20]


def test_fsspec_large_reads_skip_the_cache_and_keep_the_position(monkeypatch, tmp_path):
    fsspec = pytest.importorskip("fsspec")
    import quazel.fsspec
    monkeypatch.setattr(quazel.fsspec.QuazelRangeFile, "DIRECT_READ", 100_000)
    (tmp_path / "s.qz").write_bytes(STREAM)
    # (where to seek first or None, how much to read): small reads come from
    # the read-ahead cache, large ones straight from the index, in any order.
    steps = [(None, 1000), (None, 250_000), (None, 10), (None, 100_000), (5, 99_999),
             (None, 1), (len(DATA) - 150_000, 200_000), (None, 100_000), (0, -1),
             (len(DATA) - 120_000, None), (len(DATA) + 10, 100_000)]
    with fsspec.open(f"quazel://{tmp_path}/s.qz", "rb") as f:
        pos = 0
        for seek, length in steps:
            if seek is not None:
                f.seek(seek)
                pos = seek
            end = len(DATA) if length is None or length < 0 else pos + length
            want = DATA[pos:end]
            assert f.read(length) == want, (seek, length)
            pos += len(want)
            assert f.tell() == pos, (seek, length)


@pytest.mark.parametrize("block", [4096, 100_000, 1 << 20])
def test_fsspec_over_another_file_system_reads_in_blocks(monkeypatch, block):
    fsspec = pytest.importorskip("fsspec")
    import quazel.fsspec
    monkeypatch.setattr(quazel.fsspec._RemoteIndex, "BLOCK", block)
    with fsspec.open(f"memory://blocks-{block}/s.qz", "wb") as f:
        f.write(STREAM)
    fs, path = fsspec.core.url_to_fs(f"quazel::memory://blocks-{block}/s.qz")
    rng = random.Random(block)
    for _ in range(20):
        offset = rng.randrange(len(DATA))
        assert fs.cat_file(path, offset, offset + 100_000) == DATA[offset:offset + 100_000]
    assert fs.cat_file(path) == DATA


def test_fsspec_reads_qz_files_through_the_compression(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    import quazel.fsspec  # noqa: F401
    (tmp_path / "s.qz").write_bytes(STREAM)
    with fsspec.open(str(tmp_path / "s.qz"), "rb", compression="infer") as f:
        assert f.read() == DATA
    with fsspec.open(str(tmp_path / "w.qz"), "wb", compression="infer") as f:
        f.write(DATA[:1000])
    assert quazel.decompress((tmp_path / "w.qz").read_bytes()) == DATA[:1000]


def test_fsspec_uses_a_saved_index_and_refuses_another_streams(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    (tmp_path / "s.qz").write_bytes(STREAM)
    (tmp_path / "s.qz.qzi").write_bytes(quazel.Index(quazel.compress(b"other")).save())
    with pytest.raises(quazel.CorruptError, match="does not match"):
        fsspec.open(f"quazel://{tmp_path}/s.qz").open()
    (tmp_path / "t.qz").write_bytes(STREAM)
    (tmp_path / "t.qz.qzi").write_bytes(quazel.Index(STREAM).save())
    with fsspec.open(f"quazel://{tmp_path}/t.qz") as f:
        assert f.read() == DATA


# HDF5

def test_hdf5_filter_args_add_the_plugin(tmp_path):
    h5py = pytest.importorskip("h5py")
    numpy = pytest.importorskip("numpy")
    import quazel.hdf5
    plugin_dir = os.environ.get("QUAZEL_HDF5_PLUGIN_DIR")
    if not plugin_dir or not os.path.isdir(plugin_dir):
        pytest.skip("the HDF5 plugin is not built ($QUAZEL_HDF5_PLUGIN_DIR)")
    values = numpy.arange(100_000, dtype="int64") % 1000
    with h5py.File(tmp_path / "d.h5", "w") as f:
        f.create_dataset("x", data=values, chunks=(10_000,), **quazel.hdf5.filter_args(level=5))
    with h5py.File(tmp_path / "d.h5", "r") as f:
        assert f["x"]._filters  # the filter is in the pipeline
        assert (f["x"][:] == values).all()
    # HDF5's own folders are kept.
    assert h5py.h5pl.size() >= 2
