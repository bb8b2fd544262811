"""The block functions: round trips, accepted inputs, hostile blocks."""

import array
import importlib.metadata
import inspect
import pathlib
import random

import numpy
import pytest

import quazel
from conftest import corpus_files, sample

SIZES = [0, 1, 2, 3, 15, 16, 17, 100, 4095, 4096, 4097, 65535, 65536, 65537, 200_000, 1 << 20]
KINDS = ["random", "text", "runs"]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("kind", KINDS)
def test_round_trip_over_sizes(kind, size):
    data = sample(kind, size)
    block = quazel.block.compress(data)
    assert isinstance(block, bytes)
    assert len(block) <= quazel.block.max_compressed_length(size)
    assert quazel.block.decoded_length(block) == size
    assert quazel.block.decompress(block) == data


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_round_trip_corpus(path):
    data = path.read_bytes()
    block = quazel.block.compress(data)
    assert quazel.block.decompress(block) == data
    if path.suffix in (".txt", ".html"):
        assert len(block) < len(data) * 0.8


def test_compresses_repetitive_data():
    data = b"abcdefgh" * 10_000
    assert len(quazel.block.compress(data)) < len(data) // 10


BYTES_LIKE = {
    "bytes": lambda b: b,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview slice": lambda b: memoryview(b"xx" + b + b"yy")[2:-2],
    "array of int32": lambda b: array.array("i", b[: len(b) // 4 * 4]),
    "numpy float64": lambda b: numpy.frombuffer(b[: len(b) // 8 * 8], dtype=numpy.float64),
}


@pytest.mark.parametrize("make", BYTES_LIKE.values(), ids=BYTES_LIKE.keys())
def test_any_bytes_like_input(make):
    data = make(sample("text", 10_000))
    raw = memoryview(data).cast("B").tobytes()
    block = quazel.block.compress(data)
    assert block == quazel.block.compress(raw)
    assert quazel.block.decompress(make(block) if make in (bytearray, memoryview) else block) == raw
    assert quazel.block.decoded_length(block) == len(raw)


def test_rejects_non_buffers_and_non_contiguous_buffers():
    with pytest.raises(TypeError):
        quazel.block.compress("text is not bytes")
    for strided in (memoryview(bytes(100))[::2], numpy.arange(100, dtype=numpy.uint8)[::2]):
        with pytest.raises((BufferError, ValueError), match="contiguous"):
            quazel.block.compress(strided)


@pytest.mark.parametrize("level", [0, 10, -1, 100])
def test_rejects_unknown_levels(level):
    with pytest.raises(ValueError, match="level"):
        quazel.block.compress(b"data", level=level)


def test_level_one_is_the_default():
    data = sample("text", 5000)
    assert quazel.block.compress(data, level=1) == quazel.block.compress(data)
    assert (quazel.MIN_LEVEL, quazel.DEFAULT_LEVEL, quazel.MAX_LEVEL) == (1, 1, 9)


LEVELS = range(quazel.MIN_LEVEL, quazel.MAX_LEVEL + 1)


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_round_trips(level):
    for kind in KINDS:
        for size in (0, 1, 17, 4097, 65537, 300_000):
            data = sample(kind, size)
            block = quazel.block.compress(data, level=level)
            assert len(block) <= quazel.block.max_compressed_length(size)
            assert quazel.block.decompress(block) == data


def test_higher_levels_compress_text_smaller():
    data = b"".join(p.read_bytes() for p in corpus_files() if p.suffix == ".txt")
    sizes = [len(quazel.block.compress(data, level=level)) for level in (1, 5, 9)]
    assert sizes[0] > sizes[1] > sizes[2]


HOSTILE_BLOCKS = [
    (b"", quazel.CorruptError),
    (b"\x05", quazel.CorruptError),                        # claims 5 bytes, has none
    (b"\x01\x00", quazel.CorruptError),                    # literal cut short
    (b"\x04\x01\x00", quazel.CorruptError),                # copy before any output
    (b"\x00\x00", quazel.CorruptError),                    # an element beyond the end
    (b"\xff\xff\xff\xff\x0f\x00", quazel.CorruptError),    # claims 4 GiB in 6 bytes
    (b"\xff\xff\xff\xff\xff\x01", quazel.CorruptError),    # preamble overflows
    (b"\x04\x03\x01\x00\x00\x00", quazel.UnsupportedError),  # a 4-byte-offset copy
]


@pytest.mark.parametrize("block,error", HOSTILE_BLOCKS)
def test_hostile_blocks_raise_the_library_error(block, error):
    with pytest.raises(error) as info:
        quazel.block.decompress(block)
    assert str(info.value).startswith("quazel: ")
    assert isinstance(info.value, quazel.Error)


def test_decoded_length_reads_only_the_preamble():
    assert quazel.block.decoded_length(b"\x80\x01garbage") == 128
    with pytest.raises(quazel.CorruptError):
        quazel.block.decoded_length(b"\xff\xff\xff\xff\xff\x01")


def test_mutated_blocks_decode_or_raise_never_crash():
    rng = random.Random(7)
    good = quazel.block.compress(sample("text", 3000) + sample("runs", 3000))
    for _ in range(3000):
        bad = bytearray(good)
        for _ in range(rng.randrange(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        if rng.random() < 0.3:
            del bad[rng.randrange(len(bad)):]
        try:
            out = quazel.block.decompress(bytes(bad))
        except quazel.Error:
            continue
        assert len(out) == quazel.block.decoded_length(bytes(bad))


def test_max_compressed_length():
    assert quazel.block.max_compressed_length(0) == 32
    assert quazel.block.max_compressed_length(65536) == 76490
    with pytest.raises(quazel.TooLargeError):
        quazel.block.max_compressed_length(3681400512)


@pytest.mark.parametrize("n, error", [(-1, ValueError), (2**64, OverflowError),
                                      (2**70, OverflowError), (1.5, TypeError),
                                      (2**63, quazel.TooLargeError)])
def test_max_compressed_length_refuses_as_python_does(n, error):
    with pytest.raises(error):
        quazel.block.max_compressed_length(n)


def test_version_is_the_librarys():
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "quazel" / "version.h").read_text()
    assert f'#define QUAZEL_VERSION_STRING "{quazel.__version__}"' in header
    try:
        installed = importlib.metadata.version("quazel")
    except importlib.metadata.PackageNotFoundError:  # used from a build tree, not installed
        return
    assert installed == quazel.__version__


def test_arguments_by_position_and_keyword():
    data = b"abc" * 50
    block = quazel.block.compress(data)
    assert quazel.block.compress(data, 1) == quazel.block.compress(data=data, level=1) == block
    assert quazel.block.decompress(data=block) == data
    assert quazel.block.decoded_length(data=block) == len(data)
    assert str(inspect.signature(quazel.block.compress)) == "(data, level=1)"


BAD_CALLS = {
    "no data": lambda: quazel.block.compress(),
    "too many": lambda: quazel.block.compress(b"x", 1, 2),
    "unknown keyword": lambda: quazel.block.compress(b"x", speed=1),
    "data twice": lambda: quazel.block.compress(b"x", data=b"y"),
    "level not a number": lambda: quazel.block.compress(b"x", level="1"),
    "decompress nothing": lambda: quazel.block.decompress(),
    "decoded_length with a level": lambda: quazel.block.decoded_length(b"\x00", level=1),
}


@pytest.mark.parametrize("call", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_huge_levels_are_refused():
    with pytest.raises((ValueError, OverflowError)):
        quazel.block.compress(b"x", level=1 << 70)
