"""The GIL is released while the library works on large inputs.

Each check runs the work a number of times on one thread while the main
thread waits to run. With the GIL switch interval set very long, the main
thread gets the GIL back before the worker ends only if the worker lets it
go while it works; it then sees the worker still busy. Holding the GIL, the
worker would run all its rounds first.
"""

import io
import subprocess
import sys
import threading

import pytest

import quazel
from conftest import sample

ROUNDS = 30
BIG = sample("text", 1 << 20)
BIG_BLOCK = quazel.block.compress(BIG)


def stream_of(data, rounds):
    out = io.BytesIO()
    with quazel.open(out, "wb") as f:
        for _ in range(rounds):
            f.write(data)
    return out.getvalue()


BIG_STREAM = stream_of(BIG, ROUNDS)


# Each entry makes the work of one round; only that runs on the worker
# thread between the checks, so opening and closing files do not count.

def block_compress():
    return lambda: quazel.block.compress(BIG)


def block_decompress():
    return lambda: quazel.block.decompress(BIG_BLOCK)


def file_write(threads):
    def make():
        f = quazel.open(io.BytesIO(), "wb", threads=threads)
        return lambda: f.write(BIG)
    return make


def file_read(threads):
    def make():
        f = quazel.open(io.BytesIO(BIG_STREAM), threads=threads)
        return lambda: f.read(len(BIG))
    return make


def stream_compress():
    c = quazel.StreamCompressor()
    return lambda: c.compress(BIG)


def stream_decompress():
    d = quazel.StreamDecompressor()
    step = len(BIG_STREAM) // ROUNDS + 1
    pieces = iter(range(0, len(BIG_STREAM), step))
    return lambda: d.decompress(BIG_STREAM[(i := next(pieces)):i + step])


WORK = {
    "compress": block_compress,
    "decompress": block_decompress,
    "write file": file_write(1),
    "write file, 2 threads": file_write(2),
    "read file": file_read(1),
    "read file, 2 threads": file_read(2),
    "stream compressor": stream_compress,
    "stream decompressor": stream_decompress,
}


@pytest.fixture
def long_switch_interval():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("make", WORK.values(), ids=WORK.keys())
def test_work_releases_the_gil(make, long_switch_interval):
    work = make()
    done = []
    started = threading.Event()

    def worker():
        started.set()
        for _ in range(ROUNDS):
            work()
            done.append(1)

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    seen = len(done)  # the main thread runs again here
    t.join()
    assert len(done) == ROUNDS
    assert seen < ROUNDS, "the worker held the GIL through all its rounds"


EXIT_WITH_OPEN_READERS = """
import io, os, quazel
data = os.urandom(1 << 20) * 8
buf = io.BytesIO()
with quazel.open(buf, "wb") as f:
    f.write(data)
readers = []
for _ in range(4):  # left open, their threads reading ahead from a Python file
    r = quazel.open(io.BytesIO(buf.getvalue()), threads=4)
    r.read(1000)
    readers.append(r)
print("exiting")
"""


def test_exit_with_parallel_readers_of_python_files_left_open():
    for _ in range(3):
        r = subprocess.run([sys.executable, "-c", EXIT_WITH_OPEN_READERS], capture_output=True,
                           text=True, timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (0, "exiting\n", "")
