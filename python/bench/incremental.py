"""How fast the incremental decompressor reads, against the one-shot call,
on 10 MB of the benchmark corpus as one stream: StreamDecompressor given
the whole stream at once and in pieces of 1 MiB and 64 KiB, quazel.open's
read(), and, for scale, quazel.block.decompress of the same data as one
block (no checksums). Prints a Markdown table.

    build-python/venv/bin/python python/bench/incremental.py [--repetitions N]

Every figure is the median of N repetitions; each repetition runs every
case once, in a shuffled order, so that they share the machine's state.
"""

import argparse
import io
import pathlib
import random
import statistics
import time

import quazel

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "bench"
SIZE = 10_000_000


def corpus(size):
    files = sorted(p for p in CORPUS.iterdir() if p.is_file() and p.suffix != ".md")
    out = bytearray()
    while len(out) < size:
        for p in files:
            out += p.read_bytes()
    return bytes(out[:size])


def pieces(stream, size):
    def run():
        d = quazel.StreamDecompressor()
        out = [d.decompress(stream[i:i + size]) for i in range(0, len(stream), size)]
        out.append(d.finish())
        return out
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    args = parser.parse_args()
    data = corpus(SIZE)
    stream = quazel.compress(data)
    block = quazel.block.compress(data) if len(data) < 2**32 else None
    assert quazel.decompress(stream) == data
    cases = {
        "quazel.decompress (one shot)": lambda: quazel.decompress(stream),
        "StreamDecompressor, whole stream": pieces(stream, len(stream)),
        "StreamDecompressor, 1 MiB pieces": pieces(stream, 1 << 20),
        "StreamDecompressor, 64 KiB pieces": pieces(stream, 1 << 16),
        "quazel.open(...).read()": lambda: quazel.open(io.BytesIO(stream)).read(),
        "quazel.block.decompress (one block)": lambda: quazel.block.decompress(block),
    }
    times = {name: [] for name in cases}
    rng = random.Random(1)
    for _ in range(args.repetitions):
        order = list(cases)
        rng.shuffle(order)
        for name in order:
            start = time.perf_counter()
            cases[name]()
            times[name].append(time.perf_counter() - start)
    one_shot = statistics.median(times["quazel.decompress (one shot)"])
    print(f"{len(data):,} bytes of the corpus, stream of {len(stream):,} bytes, "
          f"median of {args.repetitions}\n")
    print("| call | MB/s | speed relative to quazel.decompress |")
    print("|---|---:|---:|")
    for name in cases:
        t = statistics.median(times[name])
        print(f"| {name} | {len(data) / t / 1e6:,.0f} | {one_shot / t:.2f} |")


if __name__ == "__main__":
    main()
