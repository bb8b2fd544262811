#!/usr/bin/env bash
# Whole-file decoding by ranges and ranges through the seek table, with the
# tool, each figure a ratio within one run (runs interleaved, best of
# ROUNDS):
#
#   bench/seek_table.sh [TOOL] [DIR]     (default build/cmd/quazel/quazel, a
#                                         fresh directory under /tmp)
#
# It makes BIG (default 1 GiB) of the benchmark corpus (testdata/bench/*,
# repeated), compresses it with the seek table (-T 0), then times
#   * -d -T N into a regular file, into /dev/null, and through a pipe
#     (-dc | cat, the streaming Reader), for N = 1, 2, 4, 8 and 0 (all
#     cores): wall time and CPU seconds (user + system);
#   * -d --range of the last 4 KiB of the 1 GiB stream and of an 8 GiB
#     stream (the same data 8 times, compressed in one piece), with and
#     without the seek table, against a full -d -T 1 to /dev/null;
#   * the table's size: the stream with it minus the stream without it.
# The machine's load average is printed first and last: other work on the
# machine makes parallel figures worse, never better.
set -euo pipefail

TOOL=${1:-build/cmd/quazel/quazel}
DIR=${2:-$(mktemp -d /tmp/quazel-seek-bench-XXXXXX)}
BIG=${BIG:-1073741824}
ROUNDS=${ROUNDS:-3}
HERE=$(cd "$(dirname "$0")/.." && pwd)
TOOL=$(cd "$(dirname "$TOOL")" && pwd)/$(basename "$TOOL")
cd "$DIR"
# shellcheck source=bench/bench_lib.sh
source "$HERE/bench/bench_lib.sh"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"

make_big
[[ -f big.qz ]] || "$TOOL" -T 0 -c big > big.qz
[[ -f plain.qz ]] || "$TOOL" -T 0 --no-seek-table -c big > plain.qz
if [[ ! -f big8.qz ]]; then
  for _ in 1 2 3 4 5 6 7 8; do cat big; done | "$TOOL" -T 0 -c > big8.qz
  for _ in 1 2 3 4 5 6 7 8; do cat big; done | "$TOOL" -T 0 --no-seek-table -c > plain8.qz
fi

declare -A wall cpu

to_file() { "$TOOL" -d -f -T "$1" big.qz -o out; }
to_null() { "$TOOL" -d -T "$1" big.qz -o /dev/null; }
to_pipe() { "$TOOL" -dc -T "$1" < big.qz | cat > /dev/null; }
last4k() { "$TOOL" -dc --range=$(($2 - 4096)):4096 "$1" > /dev/null; }

THREADS="1 2 4 8 0"
for _ in $(seq "$ROUNDS"); do
  for n in $THREADS; do
    best "file T$n" to_file "$n"
    best "null T$n" to_null "$n"
    best "pipe T$n" to_pipe "$n"
  done
  best "range 1G table" last4k big.qz "$BIG"
  best "range 8G table" last4k big8.qz $((8 * BIG))
  best "range 1G walk" last4k plain.qz "$BIG"
  best "range 8G walk" last4k plain8.qz $((8 * BIG))
done
cmp out big

printf '\n%-18s %9s %9s %9s %9s\n' "" "seconds" "speed-up" "CPU s" "CPU/T1"
for kind in file null pipe; do
  for n in $THREADS; do
    k="$kind T$n"
    printf '%-18s %9.3f %8.2fx %9.2f %8.2fx\n' "$k" "${wall[$k]}" \
      "$(echo "${wall[$kind T1]} / ${wall[$k]}" | bc -l)" "${cpu[$k]}" \
      "$(echo "${cpu[$k]} / ${cpu[$kind T1]}" | bc -l)"
  done
done
for k in "range 1G table" "range 8G table" "range 1G walk" "range 8G walk"; do
  printf '%-18s %9.4f  %5.2f%% of a full -d -T 1 to /dev/null\n' "$k" "${wall[$k]}" \
    "$(echo "100 * ${wall[$k]} / ${wall[null T1]}" | bc -l)"
done
printf '8G / 1G with the table: %.2fx; without: %.2fx\n' \
  "$(echo "${wall[range 8G table]} / ${wall[range 1G table]}" | bc -l)" \
  "$(echo "${wall[range 8G walk]} / ${wall[range 1G walk]}" | bc -l)"
t1=$(($(stat -c %s big.qz) - $(stat -c %s plain.qz)))
t8=$(($(stat -c %s big8.qz) - $(stat -c %s plain8.qz)))
echo "seek table: $t1 bytes for $((BIG >> 20)) MiB, $t8 bytes for $((8 * BIG >> 20)) MiB"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
