"""How fast the incremental decompressor reads, against the one-shot call,
on 10 MB (or --size-mb) of the benchmark corpus as one stream:
StreamDecompressor given the whole stream at once and in pieces of 1 MiB
and 64 KiB, quazel.open's read(), and, for scale, quazel.block.decompress
of the same data as one block (no checksums). Prints a Markdown table.

    build-python/venv/bin/python python/bench/incremental.py [--repetitions N]
    build-python/venv/bin/python python/bench/incremental.py --baseline DIR

The pieces are memoryview slices of the stream, as a caller that reads
into one buffer hands them in: slicing the bytes object would add a copy
of the input per piece, which is the caller's, not the decompressor's.

Every figure is the median of N repetitions; each repetition runs every
case once, in a shuffled order, so that they share the machine's state,
after one round that is not timed (the first large results fault their
pages in). With --baseline DIR (a folder holding another build of the
package, e.g. main's), the cases run in child processes that alternate
between that package and this one, --rounds times each, on the same
stream, and the table has a column for each.
"""

import argparse
import io
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

import quazel

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "bench"
ONE_SHOT = "quazel.decompress (one shot)"


def corpus(size):
    files = sorted(p for p in CORPUS.iterdir() if p.is_file() and p.suffix != ".md")
    out = bytearray()
    while len(out) < size:
        for p in files:
            out += p.read_bytes()
    return bytes(out[:size])


def pieces(stream, size):
    view = memoryview(stream)

    def run():
        d = quazel.StreamDecompressor()
        out = [d.decompress(view[i:i + size]) for i in range(0, len(stream), size)]
        out.append(d.finish())
        return out
    return run


def cases_for(stream, block):
    return {
        ONE_SHOT: lambda: quazel.decompress(stream),
        "StreamDecompressor, whole stream": pieces(stream, len(stream)),
        "StreamDecompressor, 1 MiB pieces": pieces(stream, 1 << 20),
        "StreamDecompressor, 64 KiB pieces": pieces(stream, 1 << 16),
        "quazel.open(...).read()": lambda: quazel.open(io.BytesIO(stream)).read(),
        "quazel.block.decompress (one block)": lambda: quazel.block.decompress(block),
    }


def time_cases(cases, repetitions, seed):
    """Seconds per call of each case, one list per case."""
    times = {name: [] for name in cases}
    rng = random.Random(seed)
    for name in cases:
        cases[name]()
    for _ in range(repetitions):
        order = list(cases)
        rng.shuffle(order)
        for name in order:
            start = time.perf_counter()
            cases[name]()
            times[name].append(time.perf_counter() - start)
    return times


def child(args):
    """One round in a child process: the stream and data from files."""
    stream = pathlib.Path(args.child, "stream.qz").read_bytes()
    data = pathlib.Path(args.child, "data").read_bytes()
    assert quazel.decompress(stream) == data
    block = quazel.block.compress(data)
    times = time_cases(cases_for(stream, block), args.repetitions, args.seed)
    json.dump(times, sys.stdout)


def compare(args, data, stream):
    """Alternates child processes of the baseline package and this one."""
    here = str(pathlib.Path(quazel.__file__).resolve().parents[1])
    builds = {"baseline": os.path.abspath(args.baseline), "this build": here}
    times = {build: {} for build in builds}
    with tempfile.TemporaryDirectory() as tmp:
        pathlib.Path(tmp, "stream.qz").write_bytes(stream)
        pathlib.Path(tmp, "data").write_bytes(data)
        for r in range(args.rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(builds))
            for build in order:
                env = dict(os.environ, PYTHONPATH=builds[build])
                out = subprocess.run(
                    [sys.executable, __file__, "--child", tmp,
                     "--repetitions", str(args.repetitions), "--seed", str(r)],
                    env=env, check=True, capture_output=True, text=True).stdout
                for name, t in json.loads(out).items():
                    times[build].setdefault(name, []).extend(t)
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--size-mb", type=float, default=10)
    parser.add_argument("--baseline", metavar="DIR",
                        help="a folder holding another build of the package, to compare with")
    parser.add_argument("--rounds", type=int, default=6,
                        help="child processes per build with --baseline")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    data = corpus(int(args.size_mb * 1e6))
    stream = quazel.compress(data)
    assert quazel.decompress(stream) == data
    if args.baseline:
        times = compare(args, data, stream)
        count = f"{args.rounds} processes x {args.repetitions} repetitions per build"
    else:
        block = quazel.block.compress(data)
        times = {"this build": time_cases(cases_for(stream, block), args.repetitions, args.seed)}
        count = f"{args.repetitions} repetitions"
    print(f"{len(data):,} bytes of the corpus, stream of {len(stream):,} bytes, "
          f"median of {count}\n")
    builds = list(times)
    head = " | ".join(f"{b}: MB/s | {b}: relative to quazel.decompress" for b in builds)
    print(f"| call | {head} |")
    print("|---|" + "---:|---:|" * len(builds))
    for name in times[builds[-1]]:
        cells = []
        for b in builds:
            one_shot = statistics.median(times[b][ONE_SHOT])
            t = statistics.median(times[b][name])
            cells.append(f"{len(data) / t / 1e6:,.0f} | {one_shot / t:.2f}")
        print(f"| {name} | {' | '.join(cells)} |")
    if len(builds) == 2:
        base, this = (times[b] for b in builds)
        speedups = (f"{name.split(' (')[0]} "
                    f"{statistics.median(base[name]) / statistics.median(this[name]):.2f}"
                    for name in this)
        print("\nthis build against the baseline, per call (time ratio baseline / this): " +
              ", ".join(speedups))


if __name__ == "__main__":
    main()
