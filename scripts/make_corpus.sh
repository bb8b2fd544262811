#!/usr/bin/env bash
# Rebuilds the benchmark corpus, testdata/bench/, from Debian-packaged
# documents and from the generators in scripts/corpus/.
#
# Usage: scripts/make_corpus.sh [OUTDIR]
#   OUTDIR defaults to testdata/bench of this checkout. Build into another
#   directory and compare (cmp) to check that the committed files still
#   come out the same.
#
# The corpus is committed; this script is only for a developer who wants
# to regenerate or change it. It needs these Debian packages (as root:
# apt-get install -y --no-install-recommends PACKAGE...):
#   sources:  bible-kjv bible-kjv-text debian-faq jargon-text debian-policy
#             developers-reference python3.11-doc findutils (find.1 man page)
#             apt (its package index, for the URL list)
#   tools:    python3 python3-protobuf protobuf-compiler groff ghostscript
#             imagemagick
#
# The output is byte-for-byte the same on every run as long as the source
# packages and tools keep the versions listed in testdata/bench/SOURCES.md;
# the URL list follows the bookworm package index, which changes with each
# point release. PDF dates come from SOURCE_DATE_EPOCH and ImageMagick runs
# on one thread, since its random draws depend on the thread count.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
gen="$root/scripts/corpus"
out=$(mkdir -p "${1:-$root/testdata/bench}" && cd "${1:-$root/testdata/bench}" && pwd)
python=/usr/bin/python3 # Debian's interpreter, which python3-protobuf serves

export SOURCE_DATE_EPOCH=1700000000
export LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

need() {
  local f
  for f in "$@"; do
    [ -e "$f" ] || { echo "make_corpus: missing $f (see the header for packages)" >&2; exit 1; }
  done
}

need /usr/share/developers-reference/best-pkging-practices.html \
  /usr/share/doc/python3.11-doc/html/library/datetime.html \
  /usr/share/doc/debian/FAQ/debian-faq.en.txt.gz \
  /usr/share/doc/jargon-text/jargon.txt.gz \
  /usr/share/doc/debian-policy/policy.txt.gz \
  /usr/share/man/man1/find.1.gz /usr/bin/bible /usr/bin/protoc /usr/bin/convert

echo "make_corpus: writing $out"

# html, html4: single documentation pages as shipped.
cp /usr/share/developers-reference/best-pkging-practices.html "$out/webpage.html"
cp /usr/share/doc/python3.11-doc/html/library/datetime.html "$out/bigpage.html"

# urls: project home pages from the bookworm main package index.
# $(FILENAME) is apt's own placeholder, not a shell expansion.
# shellcheck disable=SC2016
index=$(apt-get indextargets --format '$(FILENAME)' 'Identifier: Packages' \
  'Codename: bookworm' 'Component: main' 'Architecture: amd64')
need "$index"
/usr/lib/apt/apt-helper cat-file "$index" | "$python" "$gen/urllist.py" 700000 >"$out/urllist.txt"

# jpg: a painted landscape.
"$python" "$gen/photo.py" "$work" "$out/photo.jpeg"

# pdf: the find(1) manual typeset by groff and converted by Ghostscript.
# Ghostscript derives the document ID from the output path, so it always
# writes the same relative name inside the scratch directory.
zcat /usr/share/man/man1/find.1.gz | groff -man -Tps -P-pletter >"$work/find.ps"
(cd "$work" && ps2pdf -sPAPERSIZE=letter find.ps document.pdf)
cp "$work/document.pdf" "$out/document.pdf"

# txt1..txt4: four unrelated English texts.
bible -f -l72 luke1:1-luke24:53 </dev/null >"$out/prose1.txt"
zcat /usr/share/doc/debian/FAQ/debian-faq.en.txt.gz >"$out/prose2.txt"
zcat /usr/share/doc/jargon-text/jargon.txt.gz |
  "$python" "$gen/cut_entries.py" 436000 '^   :[^ ].*:' >"$out/prose3.txt"
zcat /usr/share/doc/debian-policy/policy.txt.gz >"$out/prose4.txt"

# pb: length-prefixed batches of request-log records.
protoc --proto_path="$gen" --python_out="$work" "$gen/records.proto"
"$python" "$gen/records.py" "$work" 400 >"$out/records.pb"

# table: CRC, sine, bit-reversal and logarithm tables.
"$python" "$gen/table.py" >"$out/lookup-table.bin"

# The corpus files are those of the runner's table, bench/corpus_files.h (one
# row per line: {"label", "filename", sizeLimit}); every one must have been
# made above.
mapfile -t files < <(sed -n 's/^ *{"[^"]*", "\([^"]*\)", [0-9]*},.*/\1/p' \
  "$root/bench/corpus_files.h" | sort -u)
[ ${#files[@]} -gt 0 ] || { echo "make_corpus: no file names in bench/corpus_files.h" >&2; exit 1; }
cd "$out"
for f in "${files[@]}"; do
  [ -s "$f" ] || { echo "make_corpus: $f of bench/corpus_files.h was not made" >&2; exit 1; }
  printf '%8d  %s\n' "$(stat -c %s "$f")" "$f"
done
