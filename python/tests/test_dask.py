"""quazel files split among the worker processes of a Dask cluster: the
lines (and their order) are those of the plain file read the same way, over
many partitions; a damaged chunk fails the task that reads it."""

import zlib

import pytest

import quazel

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
pytest.importorskip("fsspec")
import dask.bag  # noqa: E402

import quazel.dask  # noqa: E402

BLOCKSIZE = 96 * 1024  # small, so that a file of a few MiB makes many partitions


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       dashboard_address=None, preload=["quazel.fsspec"],
                                       silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def lines(n, seed, end=b"\n"):
    """n lines of text of varied lengths."""
    import random
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"quazel", b"stream", b"chunk"]
    return b"".join(b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 30))) + end
                    for _ in range(n))


def has_seek_table():
    return quazel.HAVE_SEEK_TABLE


CASES = {
    "lf": lambda: lines(60_000, 1),
    "crlf": lambda: lines(60_000, 2, end=b"\r\n"),
    # A line of 200 KiB (longer than a chunk and than a partition) among others.
    "long line": lambda: lines(20_000, 3) + b"x" * 200_000 + b"\n" + lines(20_000, 4),
    "no newline at the end": lambda: lines(50_000, 5) + b"the last line",
    "empty": lambda: b"",
}


def per_line_checksums(bag):
    return bag.map(lambda line: (len(line), zlib.crc32(line.encode()))).compute()


def outcome(read):
    """What reading gives: the per-line checksums, or the type of the error
    it raises (Dask refuses an empty file)."""
    try:
        return per_line_checksums(read())
    except ValueError as e:
        return type(e)


def expected_and_partitions(tmp_path, data, stream):
    plain = tmp_path / "plain.txt"
    plain.write_bytes(data)
    packed = tmp_path / "data.txt.qz"
    packed.write_bytes(stream)
    expected = outcome(lambda: dask.bag.read_text(str(plain), blocksize=BLOCKSIZE))
    return expected, lambda: quazel.dask.read_text(str(packed), blocksize=BLOCKSIZE)


@pytest.mark.parametrize("name", CASES)
def test_lines_match_the_plain_file_over_many_partitions(client, tmp_path, name):
    data = CASES[name]()
    expected, read = expected_and_partitions(tmp_path, data, quazel.compress(data))
    assert outcome(read) == expected
    if data:
        assert read().npartitions > 5
        assert len(expected) == data.count(b"\n") + (not data.endswith(b"\n"))


def test_two_concatenated_streams_read_as_one(client, tmp_path):
    first, second = lines(30_000, 6), lines(30_000, 7)
    expected, read = expected_and_partitions(
        tmp_path, first + second, quazel.compress(first) + quazel.compress(second))
    assert read().npartitions > 5
    assert outcome(read) == expected


@pytest.mark.skipif(not has_seek_table(), reason="this build writes no seek table")
def test_a_stream_with_a_seek_table(client, tmp_path):
    data = lines(60_000, 8)
    expected, read = expected_and_partitions(tmp_path, data,
                                             quazel.compress(data, seek_table=True))
    assert outcome(read) == expected


def test_a_saved_index_beside_the_file_is_used(client, tmp_path):
    data = lines(60_000, 9)
    stream = quazel.compress(data)
    (tmp_path / "data.txt.qz.qzi").write_bytes(quazel.Index(stream).save())
    expected, read = expected_and_partitions(tmp_path, data, stream)
    assert outcome(read) == expected


def test_a_saved_index_of_another_stream_is_refused(client, tmp_path):
    data = lines(60_000, 10)
    other = quazel.compress(lines(60_000, 11))
    (tmp_path / "data.txt.qz.qzi").write_bytes(quazel.Index(other).save())
    (tmp_path / "data.txt.qz").write_bytes(quazel.compress(data))
    with pytest.raises(quazel.CorruptError, match="does not match"):
        quazel.dask.read_text(str(tmp_path / "data.txt.qz"), blocksize=BLOCKSIZE).count().compute()


def test_a_damaged_chunk_fails_the_task_that_reads_it(client, tmp_path):
    data = lines(60_000, 12)
    stream = bytearray(quazel.compress(data))
    index = quazel.Index(bytes(stream))
    middle = index.split(2)[1].compressed_offset  # a chunk's header
    stream[middle + 20] ^= 0x55  # inside its body
    path = tmp_path / "data.txt.qz"
    path.write_bytes(bytes(stream))
    bag = quazel.dask.read_text(str(path), blocksize=BLOCKSIZE)
    assert bag.npartitions > 5
    with pytest.raises(quazel.CorruptError, match="corrupt"):
        bag.count().compute()


def test_dask_reads_qz_files_whole_as_it_reads_gz(client, tmp_path):
    data = lines(20_000, 13)
    (tmp_path / "plain.txt").write_bytes(data)
    (tmp_path / "data.txt.qz").write_bytes(quazel.compress(data))
    expected = per_line_checksums(dask.bag.read_text(str(tmp_path / "plain.txt")))
    assert per_line_checksums(dask.bag.read_text(str(tmp_path / "data.txt.qz"))) == expected


def test_read_csv_splits_a_table(client, tmp_path):
    pandas = pytest.importorskip("pandas")
    rows = "".join(f"{i},{i * 7 % 1000},name{i % 97}\n" for i in range(80_000))
    text = "a,b,c\n" + rows
    (tmp_path / "t.csv.qz").write_bytes(quazel.compress(text.encode()))
    frame = quazel.dask.read_csv(str(tmp_path / "t.csv.qz"), blocksize=BLOCKSIZE)
    assert frame.npartitions > 5
    got = frame.compute().reset_index(drop=True)
    import io
    pandas.testing.assert_frame_equal(got, pandas.read_csv(io.StringIO(text)))
