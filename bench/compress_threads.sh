#!/usr/bin/env bash
# Compression on N threads, each run pinned to N cores: the tool's
# `-T N` against `zstd -1 -T N` on the same cores, in the same run
# (interleaved, best of ROUNDS), as speed-ups over each one's own -T 1:
#
#   bench/compress_threads.sh [TOOL] [DIR]   (default build/cmd/quazel/quazel,
#                                             a fresh directory under /tmp)
#
# DIR/big is the input; bench/seek_table.sh makes it (1 GiB of the
# benchmark corpus, repeated), and so does this script when it is not
# there. THREADS (default "1 2 4 8 15") lists the thread counts; N threads
# run on cores 0 to N-1 (taskset). Wall time and the CPU seconds of the
# run (user + system) are printed; the machine's load average first and
# last. Hold the exclusive benchmark lock while it runs.
set -euo pipefail

TOOL=${1:-build/cmd/quazel/quazel}
DIR=${2:-$(mktemp -d /tmp/quazel-compress-bench-XXXXXX)}
BIG=${BIG:-1073741824}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-1 2 4 8 15}
HERE=$(cd "$(dirname "$0")/.." && pwd)
TOOL=$(cd "$(dirname "$TOOL")" && pwd)/$(basename "$TOOL")
command -v zstd > /dev/null || { echo "zstd is not installed (scripts/setup.sh)" >&2; exit 1; }
cd "$DIR"
# shellcheck source=bench/bench_lib.sh
source "$HERE/bench/bench_lib.sh"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"

make_big
cat big > /dev/null  # into the page cache

declare -A wall cpu

cores() { echo "0-$(($1 - 1))"; }
quazel_c() { taskset -c "$(cores "$1")" "$TOOL" -c -T "$1" big; }
zstd_c() { taskset -c "$(cores "$1")" zstd -q -1 -c -T"$1" big; }

for _ in $(seq "$ROUNDS"); do
  for n in $THREADS; do
    best "quazel T$n" quazel_c "$n"
    best "zstd T$n" zstd_c "$n"
  done
done

printf '\n%-10s %9s %9s %9s %9s %10s %9s %9s\n' "" "quazel s" "speed-up" "CPU/T1" \
  "zstd s" "speed-up" "CPU/T1" "q/z gain"
for n in $THREADS; do
  q=$(echo "${wall[quazel T1]} / ${wall[quazel T$n]}" | bc -l)
  z=$(echo "${wall[zstd T1]} / ${wall[zstd T$n]}" | bc -l)
  printf '%-10s %9.3f %8.2fx %8.2fx %9.3f %9.2fx %8.2fx %8.2fx\n' "T$n" "${wall[quazel T$n]}" \
    "$q" "$(echo "${cpu[quazel T$n]} / ${cpu[quazel T1]}" | bc -l)" "${wall[zstd T$n]}" "$z" \
    "$(echo "${cpu[zstd T$n]} / ${cpu[zstd T1]}" | bc -l)" "$(echo "$q / $z" | bc -l)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
