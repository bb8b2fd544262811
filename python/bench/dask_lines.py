"""Counting the lines of a big text file with Dask: the file as .qz split
among the workers by its chunk index, against the same data as .gz (which
Dask reads as one partition) and as the plain file split the same way.

    build-python/venv/bin/python python/bench/dask_lines.py [--size-mib 1024]
        [--workers 8] [--repetitions 3] [--dir /tmp] [--partitions-per-worker 4]

A LocalCluster of --workers worker processes with one thread each and a
memory limit of 2 GiB each; the same cases on a cluster of one worker for
the speed-up. Cases, each repetition running them in a shuffled order:

  * plain bag: dask.bag.read_text(file, blocksize=B).count()
  * qz bag:    quazel.dask.read_text(file.qz, blocksize=B).count()
  * gz bag:    dask.bag.read_text(file.gz).count() (one partition, whose
               lines Dask holds in a list; a worker that runs out of its
               memory limit is reported)
  * plain, qz: the newlines of each block of dask.bytes.read_bytes (blocks
               of B ending at a newline, the .qz file through the quazel
               file system) counted with bytes.count, summed
  * gz:        the newlines of file.gz counted in one task, streaming
               through gzip (what one partition can do at best)

The bag cases make a Python string of every line, which costs most of
their time; the byte cases leave the work to decoding and splitting.

B is the size over the number of workers times --partitions-per-worker
(4: a few partitions each, so that a slow worker holds up less), rounded up
to a MiB. Prints the
median seconds, the ratios the targets name, and the largest resident size
of any worker (ru_maxrss). The files are made once, in --dir, and kept.
"""

import argparse
import gzip
import os
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import time

import quazel
import quazel.dask

WORDS = [w.encode() for w in (
    "the of and to in is that for it as was with be by on not he this are or his from at "
    "which but have an they you were her she there one all we their has been if more when "
    "will would who so no stream chunk index quazel worker partition line text data file "
    "read write block offset length checksum table split range count").split()]


def make_text(path, size):
    """size bytes of text lines: a 16 MiB stretch of random words, each line
    numbered, written again and again with fresh numbers."""
    rng = random.Random(7)
    lines = [b" ".join(rng.choices(WORDS, k=rng.randrange(3, 16))) for _ in range(300_000)]
    written = 0
    number = 0
    with open(path, "wb") as out:
        while written < size:
            piece = bytearray()
            for line in lines:
                piece += b"%d " % number + line + b"\n"
                number += 1
                if len(piece) >= 16 << 20:
                    break
            piece = piece[:size - written]
            out.write(piece)
            written += len(piece)


def prepare(directory, size):
    plain = directory / f"lines-{size >> 20}MiB.txt"
    if not plain.exists():
        print(f"making {plain}", file=sys.stderr)
        make_text(plain, size)
    packed = plain.with_suffix(".txt.qz")
    if not packed.exists():
        with open(plain, "rb") as src, quazel.open(packed, "wb", threads=8) as dst:
            while piece := src.read(16 << 20):
                dst.write(piece)
    zipped = plain.with_suffix(".txt.gz")
    if not zipped.exists():
        with open(zipped, "wb") as out:
            subprocess.run(["gzip", "-6", "-c", str(plain)], stdout=out, check=True)
    return plain, packed, zipped


def count_gzip_lines(path):
    lines = 0
    last = b"\n"
    with gzip.open(path, "rb") as f:
        while piece := f.read(1 << 20):
            lines += piece.count(b"\n")
            last = piece[-1:]
    return lines + (last != b"\n")  # a last line without its newline


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_cases(client, files, blocksize, repetitions, rng, include_gz):
    import dask
    import dask.bag
    plain, packed, zipped = files
    qz_url = quazel.dask.url(str(packed))

    def newlines(url):
        import dask.bytes
        _, blocks = dask.bytes.read_bytes(url, blocksize=blocksize, delimiter=b"\n",
                                          compression=None)
        return sum(dask.compute(*[dask.delayed(bytes.count)(b, b"\n") for b in blocks[0]]))

    cases = {
        "plain bag": lambda: dask.bag.read_text(str(plain), blocksize=blocksize).count().compute(),
        "qz bag": lambda: quazel.dask.read_text(str(packed), blocksize=blocksize).count().compute(),
        "plain": lambda: newlines(str(plain)),
        "qz": lambda: newlines(qz_url),
    }
    if include_gz:
        cases["gz"] = lambda: dask.delayed(count_gzip_lines)(str(zipped)).compute()
        cases["gz bag"] = lambda: dask.bag.read_text(str(zipped)).count().compute()
    times = {name: [] for name in cases}
    counts = {}
    for _ in range(repetitions):
        order = list(cases)
        rng.shuffle(order)
        for name in order:
            start = time.perf_counter()
            try:
                counts[name] = cases[name]()
                times[name].append(time.perf_counter() - start)
            except Exception as e:  # a worker over its memory limit
                counts[name] = f"failed: {type(e).__name__}"
                times[name].append(float("nan"))
    rss = max(client.run(peak_rss_mib).values())
    return {name: statistics.median(t) for name, t in times.items()}, counts, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--partitions-per-worker", type=int, default=4)
    args = parser.parse_args()
    import dask
    import distributed

    # A task that brings its worker down is not tried again.
    dask.config.set({"distributed.scheduler.allowed-failures": 0})
    size = args.size_mib << 20
    files = prepare(pathlib.Path(args.dir), size)
    parts = args.workers * args.partitions_per_worker
    blocksize = -(-size // parts // (1 << 20)) * (1 << 20)
    rng = random.Random(3)
    results = {}
    for workers in (args.workers, 1):
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      memory_limit="2GiB", dashboard_address=None,
                                      preload=["quazel.fsspec"], silence_logs=50) as cluster, \
                distributed.Client(cluster) as client:
            results[workers] = run_cases(client, files, blocksize, args.repetitions, rng,
                                         include_gz=workers == args.workers)
    t, counts, rss = results[args.workers]
    t1, counts1, rss1 = results[1]
    sizes = {name: os.path.getsize(f) for name, f in zip(("plain", "qz", "gz"), files)}
    print(f"{args.size_mib} MiB of text lines ({sizes['qz'] / sizes['plain']:.3f} as .qz, "
          f"{sizes['gz'] / sizes['plain']:.3f} as .gz), blocksize {blocksize >> 20} MiB, "
          f"median of {args.repetitions}\n")
    print(f"| case | {args.workers} workers, s | 1 worker, s | lines |")
    print("|---|---:|---:|---|")
    for name in t:
        single = f"{t1[name]:.2f}" if name in t1 else ""
        print(f"| {name} | {t[name]:.2f} | {single} | {counts[name]} |")
    print()
    for kind, suffix in (("newlines counted", ""), ("bag of lines", " bag")):
        print(f"* {kind}: qz over gz {t['gz' + suffix] / t['qz' + suffix]:.1f}x faster; "
              f"qz against plain split alike {t['qz' + suffix] / t['plain' + suffix]:.2f} "
              f"of its time; qz on {args.workers} workers over 1 "
              f"{t1['qz' + suffix] / t['qz' + suffix]:.1f}x faster")
    print(f"* largest worker resident size: {max(rss, rss1):.0f} MiB "
          f"(limit 2048 MiB)")


if __name__ == "__main__":
    main()
