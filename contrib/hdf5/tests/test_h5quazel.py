"""The HDF5 filter plugin, through h5py and h5dump."""

import os
import shutil
import subprocess

import h5py
import numpy
import pytest

from conftest import PLUGIN_DIR

FILTER_ID = 305
BLOCK, STREAM = 1, 2

pytestmark = pytest.mark.skipif(
    not os.path.exists(os.path.join(PLUGIN_DIR, "libh5quazel.so")),
    reason=f"the plugin is not built in {PLUGIN_DIR}")


def floats(n):
    x = numpy.linspace(0, 40, n)
    return numpy.round(numpy.sin(x) * 200) / 4  # a smooth signal, quantised


def text(n):
    words = numpy.array([b"alpha", b"beta", b"gamma", b"quazel", b"hdf5"], dtype="S12")
    return words[numpy.arange(n) % 7 % 5]


def write(path, name, data, chunks, opts=(), **options):
    """Writes a filtered dataset; returns the filter's entry in its pipeline."""
    with h5py.File(path, "a") as f:
        d = f.create_dataset(name, data=data, chunks=chunks, compression=FILTER_ID,
                             compression_opts=opts, **options)
        return d.id.get_create_plist().get_filter_by_id(FILTER_ID)


CASES = {
    "floats": (floats(100_000), (10_000,)),
    "floats 2-d": (floats(120_000).reshape(300, 400), (64, 100)),
    "text": (text(50_000), (4096,)),
    "one small chunk": (numpy.arange(3, dtype=numpy.int16), (3,)),
}


@pytest.mark.parametrize("layout", [(), (1, BLOCK), (1, STREAM), (9, BLOCK), (9, STREAM)],
                         ids=["auto", "block", "stream", "block, level 9", "stream, level 9"])
@pytest.mark.parametrize("data,chunks", CASES.values(), ids=CASES.keys())
def test_h5py_round_trip(tmp_path, data, chunks, layout):
    path = tmp_path / "d.h5"
    write(path, "d", data, chunks, layout)
    with h5py.File(path, "r") as f:
        d = f["d"]
        assert d.id.get_create_plist().get_filter(0)[0] == FILTER_ID
        numpy.testing.assert_array_equal(d[...], data)
        # A part of the dataset, decoded chunk by chunk.
        numpy.testing.assert_array_equal(d[1:len(data) // 3], data[1:len(data) // 3])


def test_chunks_are_compressed_and_more_at_higher_levels(tmp_path):
    path = tmp_path / "c.h5"
    data = floats(200_000)
    write(path, "fast", data, (20_000,))
    write(path, "small", data, (20_000,), (9,))
    with h5py.File(path, "r") as f:
        fast, small = f["fast"].id.get_storage_size(), f["small"].id.get_storage_size()
        assert small < fast < data.nbytes * 0.8
        numpy.testing.assert_array_equal(f["small"][...], data)


@pytest.mark.parametrize("asked,recorded", [((), (1, BLOCK, 800)), ((0,), (1, BLOCK, 800)),
                                             ((1, STREAM), (1, STREAM, 800)),
                                             ((9,), (9, BLOCK, 800)), ((5, STREAM), (5, STREAM, 800))])
def test_parameters_are_resolved_at_creation(tmp_path, asked, recorded):
    flags, values, name = write(tmp_path / "p.h5", "d", floats(1000), (100,), asked)[:3]
    assert tuple(values) == recorded  # level, layout, bytes of a chunk (100 float64)
    assert name == b"quazel"


@pytest.mark.parametrize("opts", [(10,), (1, 3)])
def test_bad_parameters_refuse_the_dataset(tmp_path, opts):
    with pytest.raises((ValueError, OSError, RuntimeError)):
        write(tmp_path / "bad.h5", "d", floats(1000), (100,), opts)


@pytest.mark.skipif(shutil.which("h5dump") is None, reason="h5dump is not installed")
def test_h5dump_reads_through_the_plugin(tmp_path):
    path = tmp_path / "dump.h5"
    write(path, "numbers", numpy.arange(40, dtype=numpy.int32) * 3, (16,))
    write(path, "words", text(10), (4,))
    env = dict(os.environ, HDF5_PLUGIN_PATH=PLUGIN_DIR)
    out = subprocess.run(["h5dump", "-p", str(path)], env=env, check=True,
                         capture_output=True, text=True).stdout
    assert "USER_DEFINED_FILTER" in out and f"FILTER_ID {FILTER_ID}" in out
    assert "COMMENT quazel" in out
    assert "114, 117" in out  # the last two numbers, 38 * 3 and 39 * 3
    assert '"quazel\\000' in out and '"gamma\\000' in out
    # Without the plugin, h5dump cannot read the data.
    env["HDF5_PLUGIN_PATH"] = str(tmp_path / "nowhere")
    missing = subprocess.run(["h5dump", "-d", "numbers", str(path)], env=env,
                             capture_output=True, text=True)
    assert "114, 117" not in missing.stdout


def chunk_location(path, name, index):
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info(index)
        return info.byte_offset, info.size


def damage(path, offset, size, how):
    with open(path, "r+b") as f:
        f.seek(offset)
        chunk = bytearray(f.read(size))
        how(chunk)
        f.seek(offset)
        f.write(chunk)


def flip_middle(chunk):
    chunk[len(chunk) // 2] ^= 0xFF


def claim_huge_length(chunk):
    chunk[0:5] = b"\xff\xff\xff\xff\x0f"


def zero_all(chunk):
    chunk[:] = bytes(len(chunk))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def literal_block(size):
    """A valid block of exactly size bytes: one literal of what fits."""
    for n in range(size, 0, -1):
        tag = bytes([60 << 2, n - 1]) if n - 1 < 256 else bytes([61 << 2]) + (n - 1).to_bytes(2, "little")
        head = varint(n) + tag
        if len(head) + n == size:
            return head + b"x" * n
    raise ValueError(size)


def valid_but_short(chunk):
    chunk[:] = literal_block(len(chunk))


def valid_stream_but_short(chunk):
    """A valid stream of exactly the chunk's stored size: one chunk of
    incompressible data, stored as is (18 bytes of framing)."""
    quazel = pytest.importorskip("quazel")
    c = quazel.StreamCompressor(end_mark=False, seek_table=False)  # as the plugin writes
    stream = c.compress(numpy.random.default_rng(1).bytes(len(chunk) - 18)) + c.flush()
    assert len(stream) == len(chunk)
    chunk[:] = stream


def no_crash_or_error(path, name):
    """Reads the dataset; an HDF5 error is fine, wrong-sized data is not."""
    with h5py.File(path, "r") as f:
        try:
            return f[name][...]
        except OSError:
            return None


DAMAGE = {
    "block, huge length claimed": (BLOCK, claim_huge_length, {}),
    "block, zeroed": (BLOCK, zero_all, {}),
    "block, valid but shorter than a chunk": (BLOCK, valid_but_short, {}),
    "block, byte flipped, with Fletcher-32": (BLOCK, flip_middle, {"fletcher32": True}),
    "stream, byte flipped": (STREAM, flip_middle, {}),
    "stream, zeroed": (STREAM, zero_all, {}),
    "stream, identifier broken": (STREAM, claim_huge_length, {}),
    "stream, valid but shorter than a chunk": (STREAM, valid_stream_but_short, {}),
}


@pytest.mark.parametrize("layout,how,options", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_corrupt_chunk_is_a_read_error(tmp_path, layout, how, options):
    path = tmp_path / "bad.h5"
    data = text(40_000)
    write(path, "d", data, (8192,), (1, layout), **options)
    offset, size = chunk_location(path, "d", 1)
    damage(path, offset, size, how)
    with h5py.File(path, "r") as f:
        d = f["d"]
        numpy.testing.assert_array_equal(d[:8192], data[:8192])  # chunk 0 is intact
        with pytest.raises(OSError, match="quazel: |Fletcher32|checksum"):
            d[8192:16384]
        numpy.testing.assert_array_equal(d[16384:], data[16384:])
    if shutil.which("h5dump"):
        env = dict(os.environ, HDF5_PLUGIN_PATH=PLUGIN_DIR)
        r = subprocess.run(["h5dump", str(path)], env=env, capture_output=True, text=True)
        assert r.returncode != 0
        assert r.returncode < 128  # an error, not a signal


@pytest.mark.parametrize("layout", [BLOCK, STREAM], ids=["block", "stream"])
def test_randomly_damaged_chunks_never_crash(tmp_path, layout):
    rng = numpy.random.default_rng(5)
    data = floats(4096)
    for round in range(40):
        path = tmp_path / f"r{round}.h5"
        write(path, "d", data, (1024,), (1, layout))
        offset, size = chunk_location(path, "d", 2)

        def mutate(chunk):
            for i in rng.integers(0, len(chunk), size=int(rng.integers(1, 5))):
                chunk[int(i)] = int(rng.integers(0, 256))

        damage(path, offset, size, mutate)
        got = no_crash_or_error(path, "d")
        assert got is None or got.shape == data.shape


def test_variable_length_data_is_stored_unfiltered(tmp_path):
    # The filter declines variable-length data; h5py adds filters as
    # optional, so HDF5 stores those chunks unfiltered.
    path = tmp_path / "v.h5"
    words = [b"a", b"bb", b"ccc"]
    with h5py.File(path, "w") as f:
        f.create_dataset("s", data=words, dtype=h5py.string_dtype(), chunks=(2,),
                         compression=FILTER_ID)
    with h5py.File(path, "r") as f:
        assert f["s"].id.get_chunk_info(0).filter_mask & 1  # the filter was skipped
        assert list(f["s"][...]) == words

