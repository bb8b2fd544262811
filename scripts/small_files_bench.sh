#!/usr/bin/env bash
# Many small files, compressed and decompressed by one invocation of the
# quazel tool and of lz4 (the yardstick), timed in turn in the same run:
#
#   scripts/small_files_bench.sh [QUAZEL] [FILES] [ROUNDS]
#
# QUAZEL defaults to build/cmd/quazel/quazel, FILES to 2000, ROUNDS to 7.
# Each round times, one after the other: quazel, lz4, quazel --sync (the
# cost a durable rename adds), for compression and then decompression.
# Prints the median seconds of each and the ratios to lz4.
set -euo pipefail

quazel=$(realpath "${1:-build/cmd/quazel/quazel}")
files=${2:-2000}
rounds=${3:-7}
command -v lz4 >/dev/null || { echo "lz4 is not installed (apt-get install lz4)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quazel-small-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/q" "$work/l"

# Text files of 200 to 16000 bytes, each a different slice of the word list
# (or of generated words where there is none).
/usr/bin/python3 - "$work" "$files" <<'EOF'
import os, random, sys
work, n = sys.argv[1], int(sys.argv[2])
try:
    words = open("/usr/share/dict/words", "rb").read().split()
except OSError:
    rng = random.Random(1)
    words = [bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randint(2, 9)))
             for _ in range(20000)]
rng = random.Random(7)
for i in range(n):
    size = rng.randint(200, 16000)
    start = rng.randrange(len(words))
    out = bytearray()
    while len(out) < size:
        out += words[start % len(words)] + b" "
        start += 1
    for d in ("q", "l"):
        with open(os.path.join(work, d, f"f{i:05d}.txt"), "wb") as f:
            f.write(out[:size])
EOF

# Seconds one command takes, from a monotonic clock.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

declare -A times
record() { times[$1]+="$2 "; }

cd "$work"
for ((r = 0; r < rounds; r++)); do
  rm -f q/*.qz l/*.lz4
  record qc "$(seconds "$quazel" -q q/*.txt)"
  record lc "$(seconds lz4 -q -m l/*.txt)"
  rm -f q/*.qz
  record qsc "$(seconds "$quazel" -q --sync q/*.txt)"
  # Decompression into directories of compressed files alone.
  rm -rf qz lz && mkdir qz lz
  mv q/*.qz qz/ && mv l/*.lz4 lz/
  record qd "$(seconds "$quazel" -q -d qz/*.qz)"
  record ld "$(seconds lz4 -q -d -m lz/*.lz4)"
  rm -f qz/*.txt
  record qsd "$(seconds "$quazel" -q -d --sync qz/*.qz)"
  cmp -s qz/f00000.txt q/f00000.txt || { echo "decompressed data differs" >&2; exit 1; }
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
report() {
  local name=$1 ours=$2 theirs=$3 a b
  a=$(echo "${times[$ours]}" | median)
  b=$(echo "${times[$theirs]}" | median)
  printf '%-28s %8.3f s   lz4 %8.3f s   ratio %6.2f\n' "$name" "$a" "$b" "$(echo "$a / $b" | bc -l)"
}
echo "$files files, median of $rounds rounds, interleaved"
report "compress" qc lc
report "compress --sync" qsc lc
report "decompress" qd ld
report "decompress --sync" qsd ld
