#!/usr/bin/python3
"""Summarises a quazel_compare run: a Markdown table and a speed/ratio plot.

    build/bench/quazel_compare --benchmark_format=json > bench.json
    scripts/bench_report.py bench.json --markdown doc/bench.md --plot doc/bench.svg

For every codec and direction the table gives the total throughput over all
files (total uncompressed bytes / total time), the total ratio (total
compressed / total uncompressed bytes) and the speed relative to lz4 in the
same direction. MB/s are 10^6 bytes per second. Times are CPU times (the
benchmarks are single-threaded, and CPU time is not inflated by other load
on the machine); --real-time uses wall-clock times instead. With
--benchmark_repetitions the median of each benchmark is used.

The plot needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import collections
import json
import subprocess
import sys

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
DIRECTIONS = ("compress", "decompress")
# Every file decompressed in turn, per iteration: reported on its own.
WHOLE_CORPUS = "decompress-all"
BASELINE = "lz4"
CEILING = "memcpy"


def load_runs(path, clock):
    """Returns {(codec, direction, file): (seconds per iteration, bytes, ratio)}."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    medians, plain = {}, {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        parts = name.split("/", 2)
        if len(parts) != 3 or parts[1] not in DIRECTIONS + (WHOLE_CORPUS,):
            continue
        seconds = b[clock] * TIME_UNITS[b.get("time_unit", "ns")]
        entry = (seconds, b["bytes"], b["ratio"])
        (medians if b.get("run_type") == "aggregate" else plain)[tuple(parts)] = entry
    # Medians win over the single repetitions they summarise.
    plain.update(medians)
    return doc.get("context", {}), plain


QUAZEL_LEVELS = tuple(f"quazel-{level}" for level in range(2, 10))
CODEC_ORDER = ("quazel", "quazel_stream") + QUAZEL_LEVELS + (
    "lz4", "lz4hc9", "zstd1", "zstd3", "zstd19", "lzo1x", "memcpy")


def row_order(key):
    codec, direction = key
    rank = CODEC_ORDER.index(codec) if codec in CODEC_ORDER else len(CODEC_ORDER)
    return (DIRECTIONS.index(direction), rank, codec)


def totals(runs):
    """Returns {(codec, direction): (MB/s, ratio, files)}, by direction and codec."""
    acc = collections.OrderedDict()
    for (codec, direction, _), (seconds, size, ratio) in runs.items():
        if direction not in DIRECTIONS:
            continue
        t = acc.setdefault((codec, direction), [0.0, 0.0, 0.0, 0])
        t[0] += seconds
        t[1] += size
        t[2] += ratio * size
        t[3] += 1
    return collections.OrderedDict(
        (key, (size / seconds / 1e6, packed / size, files))
        for key, (seconds, size, packed, files) in sorted(acc.items(), key=lambda kv: row_order(kv[0])))


def whole_corpus(runs):
    """Returns [(codec, MB/s)] of the decompress-all benchmarks, fastest first."""
    rows = [(codec, size / seconds / 1e6) for (codec, direction, _), (seconds, size, _) in runs.items()
            if direction == WHOLE_CORPUS]
    return sorted(rows, key=lambda r: -r[1])


def whole_corpus_markdown(rows):
    if not rows:
        return ""
    speeds = dict(rows)
    lines = ["", "Every file decompressed in turn (CODEC/decompress-all/corpus):", "",
             "| codec | MB/s | vs lz4 |", "|---|---:|---:|"]
    for codec, speed in rows:
        rel = f"{speed / speeds[BASELINE]:.2f}" if BASELINE in speeds else "–"
        lines.append(f"| {codec} | {speed:.0f} | {rel} |")
    return "\n".join(lines) + "\n"


def machine_name():
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    model = fields.get("Model name", "unknown").strip()
    cpus = fields.get("CPU(s)", "?").strip()
    return f"{model}, {cpus} CPUs"


def markdown(context, table, machine, clock):
    lines = [
        "| codec | direction | MB/s | ratio | speed vs lz4 | files |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for (codec, direction), (speed, ratio, files) in table.items():
        base = table.get((BASELINE, direction))
        rel = f"{speed / base[0]:.2f}" if base else "–"
        lines.append(f"| {codec} | {direction} | {speed:.0f} | {ratio:.3f} | {rel} | {files} |")
    stream = [f"{direction} {table[('quazel_stream', direction)][0] / table[('quazel', direction)][0]:.2f}"
              for direction in DIRECTIONS
              if ("quazel_stream", direction) in table and ("quazel", direction) in table]
    if stream:
        lines += ["", "Stream against block (quazel_stream / quazel MB/s): " + ", ".join(stream) + "."]
    lines += [
        "",
        f"Machine: {machine}; run {context.get('date', '?')}, "
        f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz "
        f"as reported by Google Benchmark.",
        f"MB/s = total uncompressed bytes / total {clock} over all files (10^6 bytes/s); "
        "ratio = total compressed / total uncompressed bytes.",
    ]
    return "\n".join(lines) + "\n"


def plot(table, path, machine):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 5), sharey=True)
    for ax, direction in zip(axes, DIRECTIONS):
        points = [(codec, speed, ratio) for (codec, d), (speed, ratio, _) in table.items()
                  if d == direction and codec != CEILING]
        if (CEILING, direction) in table:
            # The plain copy is drawn as the ceiling, not as a point at ratio 1.
            ceiling = table[(CEILING, direction)][0]
            ax.axhline(ceiling, linestyle="--", color="gray")
            ax.annotate(f"{CEILING} {ceiling:.0f} MB/s", (0.01, ceiling), xycoords=("axes fraction", "data"),
                        textcoords="offset points", xytext=(0, -12), fontsize=9, color="gray")
        # Labels of points that nearly coincide go to alternating sides.
        sides = [((7, 3), "left"), ((-7, 3), "right"), ((7, -12), "left"), ((-7, -12), "right")]
        placed = []
        for codec, speed, ratio in sorted(points, key=lambda p: -p[1]):
            near = sum(1 for r, v in placed if abs(r - ratio) < 0.04 and 0.7 < v / speed < 1.4)
            placed.append((ratio, speed))
            style = dict(marker="*", s=160, color="tab:red") if codec.startswith("quazel") \
                else dict(marker="o", s=50, color="tab:blue")
            ax.scatter([ratio], [speed], zorder=3, **style)
            offset, align = sides[near % len(sides)]
            ax.annotate(codec, (ratio, speed), textcoords="offset points", xytext=offset,
                        ha=align, fontsize=9)
        # The levels of the block format, 1 to 9, joined by a line.
        levels = [table[(codec, direction)] for codec in ("quazel",) + QUAZEL_LEVELS
                  if (codec, direction) in table]
        if len(levels) > 1:
            ax.plot([ratio for _, ratio, _ in levels], [speed for speed, _, _ in levels],
                    color="tab:red", alpha=0.4, zorder=2)
        ratios = [p[2] for p in points]
        if ratios:
            ax.set_xlim(min(ratios) - 0.03, max(ratios) + 0.05)
        ax.set_yscale("log")
        ax.set_title(direction)
        ax.set_xlabel("compressed / uncompressed (lower is better)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("MB/s over the whole corpus (log scale)")
    fig.suptitle(f"Speed against ratio: {machine}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", help="output of quazel_compare --benchmark_format=json")
    parser.add_argument("--markdown", help="write the table here (default: standard output)")
    parser.add_argument("--plot", help="write the picture here (.svg or .png)")
    parser.add_argument("--machine", help="machine description (default: from lscpu)")
    parser.add_argument("--real-time", action="store_true",
                        help="use wall-clock instead of CPU times")
    args = parser.parse_args()

    clock = "real_time" if args.real_time else "cpu_time"
    context, runs = load_runs(args.json, clock)
    if not runs:
        sys.exit(f"bench_report: no benchmark results in {args.json}")
    table = totals(runs)
    machine = args.machine or machine_name()
    text = markdown(context, table, machine, "wall-clock time" if args.real_time else "CPU time") \
        if table else ""
    text += whole_corpus_markdown(whole_corpus(runs))
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    if args.plot:
        plot(table, args.plot, machine)


if __name__ == "__main__":
    main()
