#!/usr/bin/env bash
# Builds a second benchmark corpus for the decoder, unlike the committed one:
# a slice of a shared library, generated CSV and JSON, a word list and a tar
# of package documentation. The files are a few megabytes and are not
# committed; they go to build/decode-corpus/ unless a directory is given.
#
# Usage: scripts/make_decode_corpus.sh [OUTDIR]
#   then: QUAZEL_BENCH_CORPUS=OUTDIR build/bench/quazel_compare ...
#
# The CSV and JSON come from a seeded generator, so they are the same on
# every run; the library slice, word list and tar follow the installed
# Debian packages (libstdc++6, wamerican, the documents under
# /usr/share/doc/python3*).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/decode-corpus}" && cd "${1:-$root/build/decode-corpus}" && pwd)
python=/usr/bin/python3
export LC_ALL=C.UTF-8

lib=$(readlink -f /usr/lib/x86_64-linux-gnu/libstdc++.so.6)
# 1 MiB from 256 KiB in: code and tables, past the ELF headers.
dd if="$lib" of="$out/libstdcxx.slice" bs=65536 skip=4 count=16 status=none

if [ -r /usr/share/dict/words ]; then
  cp /usr/share/dict/words "$out/words.txt"
fi

# Documentation as a tar: the first files in name order up to about 1.5 MB,
# with fixed metadata.
(cd /usr/share/doc && find python3* -type f -size -200k | sort |
  awk '{ cmd = "stat -c %s \"" $0 "\""; cmd | getline n; close(cmd); total += n }
       total <= 1500000 { print }' >"$out/docs.list")
tar --create --no-recursion --directory=/usr/share/doc --files-from="$out/docs.list" \
  --owner=0 --group=0 --mtime=@1700000000 --format=ustar --file="$out/docs.tar"
rm "$out/docs.list"

"$python" - "$out" <<'PY'
import json, random, sys
out = sys.argv[1]
rng = random.Random(29)
cities = ["Aberdeen", "Bergen", "Cork", "Dresden", "Esbjerg", "Florence", "Ghent", "Hamburg",
          "Innsbruck", "Jena", "Kassel", "Lyon", "Malmo", "Nantes", "Oslo", "Porto"]
products = ["bolt", "nut", "washer", "bracket", "hinge", "spring", "gasket", "valve", "pipe", "clamp"]
# Sensor-like CSV: timestamps, ids, floats, short strings.
with open(f"{out}/readings.csv", "w") as f:
    f.write("timestamp,station,city,temperature,humidity,pressure,status\n")
    t = 1700000000
    for i in range(40000):
        t += rng.randint(1, 90)
        f.write(f"{t},{rng.randint(1000, 1200)},{rng.choice(cities)},"
                f"{rng.gauss(12, 8):.2f},{rng.uniform(20, 100):.1f},"
                f"{rng.gauss(1013, 9):.1f},{rng.choice(['ok', 'ok', 'ok', 'warn', 'fail'])}\n")
# Order records as JSON lines.
with open(f"{out}/orders.json", "w") as f:
    for i in range(9000):
        rec = {"id": 100000 + i, "customer": {"name": f"customer-{rng.randint(1, 3000)}",
               "city": rng.choice(cities), "vip": rng.random() < 0.1},
               "items": [{"sku": f"{rng.choice(products)}-{rng.randint(1, 400):03d}",
                          "qty": rng.randint(1, 50), "price": round(rng.uniform(0.1, 90), 2)}
                         for _ in range(rng.randint(1, 4))],
               "paid": rng.random() < 0.8, "note": rng.choice(["", "", "rush", "gift wrap", "call first"])}
        f.write(json.dumps(rec, separators=(",", ":")) + "\n")
PY
ls -l "$out"
