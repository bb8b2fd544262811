"""Compares quazel's Python bindings with Debian's lz4 and zstandard
modules (python3-lz4, python3-zstandard; each is left out when missing), in
one run, interleaved, and prints Markdown tables:

  * the time of one call on 100-byte inputs (the bindings' own overhead);
  * compression and decompression speed on 10 MB of the benchmark corpus;
  * the speed-up of two threads over one on that data, and how many
    threads were busy at once (the GIL released).

    build-python/venv/bin/python python/bench/benchmark.py [--repetitions N]

Every figure is the median of N repetitions, each repetition measuring all
codecs one after the other in a shuffled order; ratios against lz4 come
from the same run, and a speed ratio above 1 means faster than lz4.
"""

import argparse
import pathlib
import random
import statistics
import sys
import threading
import time

import quazel

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "bench"
BIG_SIZE = 10_000_000
SMALL_SIZE = 100
THREAD_ROUNDS = 5  # calls per thread, so that starting threads does not count


def codecs():
    """name -> a function giving (compress, decompress), block-style, each
    with its length. Each thread calls it for functions of its own, as a
    zstandard compressor object is not to be used by two threads at once."""
    table = {"quazel": lambda: (quazel.block.compress, quazel.block.decompress)}
    try:
        import lz4.block
        table["lz4 (block)"] = lambda: (lz4.block.compress, lz4.block.decompress)
    except ImportError:
        print("python3-lz4 is not installed: lz4 is left out", file=sys.stderr)
    try:
        import zstandard

        def zstd():
            c, d = zstandard.ZstdCompressor(level=1), zstandard.ZstdDecompressor()
            return c.compress, d.decompress
        table["zstd level 1"] = zstd
    except ImportError:
        print("python3-zstandard is not installed: zstd is left out", file=sys.stderr)
    return table


def corpus(size):
    files = sorted(p for p in CORPUS.iterdir() if p.is_file() and p.suffix != ".md")
    data = b"".join(p.read_bytes() for p in files)
    return (data * (size // len(data) + 1))[:size]


def small_inputs(big, count=1000):
    rng = random.Random(1)
    return [big[i:i + SMALL_SIZE] for i in (rng.randrange(len(big) - SMALL_SIZE) for _ in range(count))]


# Work on one thread is timed in the thread's CPU time, which a busy
# machine's preemptions do not inflate; work on two threads in wall time.

def time_calls(function, inputs, rounds):
    start = time.thread_time()
    for _ in range(rounds):
        for x in inputs:
            function(x)
    return (time.thread_time() - start) / (rounds * len(inputs))


def time_one(function, data):
    start = time.thread_time()
    function(data)
    return time.thread_time() - start


def time_threads(make, which, data, threads):
    """(wall seconds, CPU seconds of the process) for `threads` threads each
    running its own function(data) THREAD_ROUNDS times at once; which is 0
    for compress, 1 for decompress."""
    functions = [make()[which] for _ in range(threads)]

    def run(function, rounds=THREAD_ROUNDS):
        for _ in range(rounds):
            function(data)

    workers = [threading.Thread(target=run, args=(f,)) for f in functions]
    wall, cpu = time.perf_counter(), time.process_time()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - wall, time.process_time() - cpu


def measure(table, repetitions):
    big = corpus(BIG_SIZE)
    small = small_inputs(big)
    made = {name: make() for name, make in table.items()}
    packed = {name: c(big) for name, (c, _) in made.items()}
    packed_small = {name: [c(x) for x in small] for name, (c, _) in made.items()}
    results = {name: {k: [] for k in ("c100", "d100", "c", "d", "c1", "c2", "d1", "d2",
                                      "c2busy", "d2busy")}
               for name in table}
    names = list(table)
    rng = random.Random(2)
    for _ in range(repetitions):
        rng.shuffle(names)
        for name in names:
            c, d = made[name]
            r = results[name]
            r["c100"].append(time_calls(c, small, 20))
            r["d100"].append(time_calls(d, packed_small[name], 20))
            r["c"].append(time_one(c, big))
            r["d"].append(time_one(d, packed[name]))
            for which, key, data in ((0, "c", big), (1, "d", packed[name])):
                r[key + "1"].append(time_threads(table[name], which, data, 1)[0])
                wall, cpu = time_threads(table[name], which, data, 2)
                r[key + "2"].append(wall)
                r[key + "2busy"].append(cpu / wall)
    medians = {name: {k: statistics.median(v) for k, v in r.items()} for name, r in results.items()}
    ratios = {name: len(p) / len(big) for name, p in packed.items()}
    return medians, ratios


def report(medians, ratios, repetitions):
    peer = "lz4 (block)" if "lz4 (block)" in medians else "quazel"
    m = medians
    print(f"Median of {repetitions} interleaved repetitions; ratios against {peer} of the same run.\n")
    print(f"Per call on {SMALL_SIZE}-byte inputs:\n")
    print(f"| codec | compress ns | decompress ns | compress speed vs {peer} | decompress speed vs {peer} |")
    print("|---|---:|---:|---:|---:|")
    for name in m:
        print(f"| {name} | {m[name]['c100'] * 1e9:.0f} | {m[name]['d100'] * 1e9:.0f} "
              f"| {m[peer]['c100'] / m[name]['c100']:.2f} | {m[peer]['d100'] / m[name]['d100']:.2f} |")
    print(f"\nOn {BIG_SIZE / 1e6:.0f} MB of the corpus, in one call (MB/s of uncompressed data):\n")
    print(f"| codec | compress MB/s | decompress MB/s | size ratio | compress speed vs {peer} | decompress speed vs {peer} |")
    print("|---|---:|---:|---:|---:|---:|")
    mbs = {name: (BIG_SIZE / 1e6 / m[name]["c"], BIG_SIZE / 1e6 / m[name]["d"]) for name in m}
    for name in m:
        c, d = mbs[name]
        print(f"| {name} | {c:.0f} | {d:.0f} | {ratios[name]:.3f} "
              f"| {c / mbs[peer][0]:.2f} | {d / mbs[peer][1]:.2f} |")
    print(f"\nTwo threads at once, each calling {THREAD_ROUNDS} times on the 10 MB: the speed-up over "
          "one thread (wall time; 2.00 at best, when two cores are free) and how many threads "
          "were busy at once (CPU time over wall time: at most 1.00 while one of them holds "
          "the GIL):\n")
    print("| codec | compress speed-up | compress threads busy | decompress speed-up | decompress threads busy |")
    print("|---|---:|---:|---:|---:|")
    for name in m:
        print(f"| {name} | {2 * m[name]['c1'] / m[name]['c2']:.2f} | {m[name]['c2busy']:.2f} "
              f"| {2 * m[name]['d1'] / m[name]['d2']:.2f} | {m[name]['d2busy']:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()
    medians, ratios = measure(codecs(), args.repetitions)
    report(medians, ratios, args.repetitions)


if __name__ == "__main__":
    main()
