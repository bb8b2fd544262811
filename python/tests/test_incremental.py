"""StreamCompressor and StreamDecompressor against one-shot calls."""

import io
import itertools
import random

import pytest

import quazel
from conftest import sample

SMALL = [b"", b"a", b"abc", b"abcabcabcabcabcabcabcabcabc", sample("text", 40), sample("random", 25)]


def one_shot(data, **options):
    """The stream quazel.open writes for data given in one write."""
    out = io.BytesIO()
    with quazel.open(out, "wb", **options) as f:
        f.write(data)
    return out.getvalue()


def splits(data, parts):
    """Every way of cutting data into `parts` pieces (empty ones included)."""
    for cuts in itertools.combinations_with_replacement(range(len(data) + 1), parts - 1):
        bounds = (0, *cuts, len(data))
        yield [data[a:b] for a, b in zip(bounds, bounds[1:])]


def compress_pieces(pieces, **options):
    c = quazel.StreamCompressor(**options)
    return b"".join(c.compress(p) for p in pieces) + c.flush()


def decompress_pieces(pieces, **options):
    d = quazel.StreamDecompressor(**options)
    out = b"".join(d.decompress(p) for p in pieces)
    return out + d.finish()


@pytest.mark.parametrize("data", SMALL, ids=range(len(SMALL)))
def test_compressor_for_every_split_matches_one_shot(data):
    expected = one_shot(data)
    for parts in (1, 2, 3):
        for pieces in splits(data, parts):
            assert compress_pieces(pieces) == expected, pieces


@pytest.mark.parametrize("data", SMALL[1:], ids=range(1, len(SMALL)))
def test_decompressor_for_every_split_matches_one_shot(data):
    stream = one_shot(data)
    for parts in (1, 2, 3):
        for pieces in splits(stream, parts):
            assert decompress_pieces(pieces) == data, pieces


def test_large_input_in_random_pieces_both_ways():
    rng = random.Random(3)
    data = sample("text", 300_000) + sample("random", 100_000) + sample("runs", 200_000)
    cuts = sorted(rng.sample(range(len(data)), 40))
    pieces = [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]
    stream = compress_pieces(pieces)
    assert stream == one_shot(data)
    assert quazel.open(io.BytesIO(stream)).read() == data
    cuts = sorted(rng.sample(range(len(stream)), 60))
    assert decompress_pieces([stream[a:b] for a, b in zip([0, *cuts], [*cuts, len(stream)])]) == data


def test_flush_without_finish_cuts_a_chunk_and_goes_on():
    c = quazel.StreamCompressor()
    first = c.compress(b"hello ") + c.flush(finish=False)
    assert quazel.open(io.BytesIO(first), end_mark=False).read() == b"hello "  # not ended yet
    rest = c.compress(b"world") + c.flush()
    expected = io.BytesIO()
    with quazel.open(expected, "wb") as f:
        f.write(b"hello ")
        f.flush()
        f.write(b"world")
    assert first + rest == expected.getvalue()
    with pytest.raises(ValueError, match="closed"):
        c.compress(b"more")


def test_end_marks_tell_a_cut_stream_from_a_whole_one():
    data = sample("text", 200_000)
    stream = compress_pieces([data])  # end marks are the default
    assert stream == one_shot(data) != one_shot(data, end_mark=False)
    assert compress_pieces([data], end_mark=False) == one_shot(data, end_mark=False)
    assert decompress_pieces([stream]) == data
    assert quazel.open(io.BytesIO(stream)).read() == data
    # Cut after the first chunk, on a chunk boundary.
    d = quazel.StreamDecompressor()
    for n in range(12, len(stream)):
        d.reset()
        d.decompress(stream[:n])
        if d.at_chunk_boundary:
            break
    assert 12 < n < len(stream)
    with pytest.raises(quazel.CorruptError, match="truncated"):
        d.finish()
    with pytest.raises(quazel.CorruptError, match="truncated"):
        quazel.open(io.BytesIO(stream[:n])).read()
    # Without the check, the cut stream reads as a shorter whole.
    assert data.startswith(quazel.open(io.BytesIO(stream[:n]), end_mark=False).read())
    d = quazel.StreamDecompressor(check_end_mark=False)
    assert data.startswith(d.decompress(stream[:n]) + d.finish())


def test_max_length_holds_back_output_and_input():
    data = sample("text", 500_000)
    stream = one_shot(data)
    d = quazel.StreamDecompressor()
    out = d.decompress(stream, max_length=1000)
    assert len(out) == 1000 and not d.needs_input
    while not d.needs_input:
        piece = d.decompress(b"", max_length=70_000)
        assert len(piece) <= 70_000
        out += piece
    assert out == data
    assert d.finish() == b""


@pytest.mark.parametrize("cut", [1, 5, 11, -1, -4])
def test_input_ending_inside_a_chunk_is_corrupt(cut):
    stream = one_shot(sample("text", 10_000))
    d = quazel.StreamDecompressor()
    d.decompress(stream[:cut])
    assert not d.at_chunk_boundary
    with pytest.raises(quazel.CorruptError):
        d.finish()


def test_hostile_input_raises_and_sticks():
    stream = bytearray(one_shot(sample("text", 10_000), end_mark=False))
    stream[14] ^= 1  # the first chunk's checksum
    d = quazel.StreamDecompressor()
    with pytest.raises(quazel.CorruptError):
        d.decompress(bytes(stream))
    with pytest.raises(quazel.CorruptError):
        d.decompress(b"")
    d.reset()
    assert d.decompress(one_shot(b"fine")) + d.finish() == b"fine"


def test_reserved_chunk_is_unsupported():
    d = quazel.StreamDecompressor()
    with pytest.raises(quazel.UnsupportedError):
        d.decompress(one_shot(b"x")[:10] + b"\x02\x00\x00\x00")


def test_mutated_streams_never_crash():
    rng = random.Random(9)
    good = one_shot(sample("text", 70_000) + sample("random", 5000))
    for _ in range(300):
        bad = bytearray(good)
        for _ in range(rng.randrange(1, 4)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        d = quazel.StreamDecompressor()
        try:
            d.decompress(bytes(bad[:len(bad) // 2]))
            d.decompress(bytes(bad[len(bad) // 2:]))
            d.finish()
        except quazel.Error:
            pass


def test_levels_are_checked():
    with pytest.raises(ValueError, match="level"):
        quazel.StreamCompressor(level=10)


@pytest.mark.parametrize("level", [3, 9])
def test_compressor_at_a_level_matches_the_file_writer(level):
    data = sample("text", 200_000)
    pieces = [data[i:i + 30_000] for i in range(0, len(data), 30_000)]
    stream = compress_pieces(pieces, level=level)
    assert stream == one_shot(data, level=level)
    assert decompress_pieces([stream]) == data


# Identifier, a stored chunk "abc", then a data chunk whose body is empty
# (shorter than its checksum): "abc" is verified data before a bad chunk.
GOOD_THEN_BAD = bytes.fromhex("ff0600007155615a654c" "010700006e57f121616263" "00000000")


@pytest.mark.parametrize("max_length", [-1, 1, 2, 3, 100])
def test_verified_data_comes_out_before_the_error(max_length):
    d = quazel.StreamDecompressor()
    out = d.decompress(GOOD_THEN_BAD, max_length)
    while True:
        try:
            piece = d.decompress(b"", max_length)
        except quazel.CorruptError:
            break
        assert piece, "an empty result before the error"
        out += piece
    assert out == b"abc"
    with pytest.raises(quazel.CorruptError):  # and it sticks
        d.decompress(b"")


def test_a_large_stream_before_a_bad_chunk_comes_out_whole():
    data = sample("text", 300_000)
    d = quazel.StreamDecompressor()
    out = d.decompress(one_shot(data, end_mark=False) + b"\x00\x00\x00\x00")
    assert out == data
    with pytest.raises(quazel.CorruptError):
        d.finish()


NOT_STREAMS = [b"junk", b"\x00" * 20, b"PK\x03\x04" + b"\x00" * 30]


@pytest.mark.parametrize("data", NOT_STREAMS, ids=range(len(NOT_STREAMS)))
def test_input_that_is_no_stream_says_so(data):
    d = quazel.StreamDecompressor()
    with pytest.raises(quazel.NotAStreamError, match="not a quazel stream"):
        d.decompress(data)
        d.finish()
    with pytest.raises(quazel.NotAStreamError, match="not a quazel stream"):
        quazel.decompress(data)
    with pytest.raises(quazel.NotAStreamError, match="not a quazel stream"):
        quazel.open(io.BytesIO(data)).read()


@pytest.mark.parametrize("cut", [3, 9, 14, 30, -3])
def test_a_cut_stream_says_truncated(cut):
    stream = one_shot(sample("text", 100_000))
    with pytest.raises(quazel.CorruptError, match="truncated") as raised:
        quazel.decompress(stream[:cut])
    assert not isinstance(raised.value, quazel.NotAStreamError)


def test_eof_and_unused_data():
    data = sample("text", 100_000)
    stream = one_shot(data)
    d = quazel.StreamDecompressor()
    out = d.decompress(stream[:-1])
    assert not d.eof
    out += d.decompress(stream[-1:] + b"trailing")
    assert out == data and d.eof and d.unused_data == b"trailing"
    d.decompress(b" more")
    assert d.unused_data == b"trailing more"
    assert d.finish() == b""
    # A second stream right after the first continues it.
    d = quazel.StreamDecompressor()
    out = d.decompress(stream)
    assert d.eof
    out += d.decompress(stream[:20])
    assert not d.eof
    out += d.decompress(stream[20:])
    assert out == data + data and d.eof and d.unused_data == b""
    # Without an end chunk, the end is known only at finish().
    d = quazel.StreamDecompressor()
    d.decompress(one_shot(data, end_mark=False))
    assert not d.eof
    d.finish()
    assert d.eof


def test_max_length_beyond_64_bits_overflows():
    d = quazel.StreamDecompressor()
    with pytest.raises(OverflowError):
        d.decompress(one_shot(b"x"), max_length=2**70)
    with pytest.raises(TypeError):
        d.decompress(b"", max_length="1")


def test_one_shot_functions_are_the_tools_stream_format():
    data = sample("text", 300_000)
    stream = quazel.compress(data)
    assert stream == one_shot(data)
    assert quazel.compress(data, end_mark=False) == one_shot(data, end_mark=False)
    assert quazel.compress(data, 9) == one_shot(data, level=9)
    assert quazel.decompress(stream) == data
    assert quazel.decompress(stream + stream) == data + data
    assert quazel.decompress(quazel.compress(b"")) == b""
    with pytest.raises(quazel.CorruptError):
        quazel.decompress(stream + b"\x00garbage")


@pytest.mark.skipif(quazel.HAVE_SEEK_TABLE, reason="this build writes seek tables")
def test_a_seek_table_is_refused_where_the_library_has_none():
    for make in (lambda: quazel.compress(b"x", seek_table=True),
                 lambda: quazel.StreamCompressor(seek_table=True),
                 lambda: quazel.open(io.BytesIO(), "wb", seek_table=True)):
        with pytest.raises(ValueError, match="seek table"):
            make()


@pytest.mark.skipif(not quazel.HAVE_SEEK_TABLE, reason="this build writes no seek table")
def test_a_stream_with_a_seek_table_reads_and_indexes_alike():
    data = sample("text", 300_000)
    stream = quazel.compress(data, seek_table=True)
    assert quazel.decompress(stream) == data
    assert decompress_pieces([stream[:1000], stream[1000:]]) == data
    c = quazel.StreamCompressor(seek_table=True)
    assert c.compress(data) + c.flush() == stream
    index = quazel.Index(stream)
    assert index.size == len(data) and index.pread(123_456, 100) == data[123_456:123_556]
