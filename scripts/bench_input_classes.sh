#!/usr/bin/env bash
# Compression speed of every level on inputs of one kind each, in the block
# format (the whole input one block): runs of one byte, periodic data
# (periods of 3, 1000 and 40000 bytes), random bytes and text. The slowest
# level's worst class gives the seconds per MB a level can take.
#
# Usage: scripts/bench_input_classes.sh [QUAZEL] [WORKDIR]
#   QUAZEL defaults to build/cmd/quazel/quazel, WORKDIR to build/classes.
# The text is the benchmark corpus's prose and, when scripts/make_corpus2.sh
# has made it, the tar of headers, at most 8 MiB of them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$root/build/cmd/quazel/quazel}
work=$(mkdir -p "${2:-$root/build/classes}" && cd "${2:-$root/build/classes}" && pwd)
[ -x "$tool" ] || { echo "bench_input_classes: build $tool first" >&2; exit 1; }

/usr/bin/python3 - "$work" <<'PY'
import random, sys
out = sys.argv[1]
n = 8 << 20
r = random.Random(1)
def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data[:n])
write("runs", b"\0" * (n // 2) + b"x" * (n - n // 2))
write("periodic3", b"abc" * (n // 3 + 1))
for period in (1000, 40000):
    unit = r.randbytes(period)
    write(f"periodic{period}", unit * (n // period + 1))
write("random", r.randbytes(n))
PY
cat "$root"/testdata/bench/prose*.txt "$root"/build/corpus2/headers.tar 2>/dev/null |
  head -c $((8 << 20)) >"$work/text"

for f in runs periodic3 periodic1000 periodic40000 random text; do
  "$tool" --raw -b2 -e9 "$work/$f"
done
