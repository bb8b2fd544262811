#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds (default 60), built with clang
# 14 under ASan+UBSan (preset "fuzz", build-fuzz/), each starting from its
# seed corpus and regression inputs. Fails on any finding: a failed check, a
# sanitizer report, a hang, or a single allocation above 64 MiB.
#
#   scripts/fuzz.sh 60                  every target, 60 seconds each
#   scripts/fuzz.sh 600 fuzz_decode     the named targets only
#
# Targets run side by side, as many at once as there are cores
# (FUZZ_JOBS overrides). Extra libFuzzer flags may be given in FUZZ_FLAGS,
# e.g. FUZZ_FLAGS=-fork=3. Inputs the fuzzers find go to
# build-fuzz/corpus/<target>/ (the committed seeds are left alone); an input
# that fails is left in build-fuzz/findings/<target>/ and belongs, once
# fixed, in fuzz/regressions/<target>/, whose inputs ctest replays.
set -euo pipefail
cd "$(dirname "$0")/.."

# The targets and their longest inputs: fuzz/targets.txt, one "NAME MAX_LEN"
# a line.
declare -A max_lens=()
all_targets=()
while read -r name len _; do
  [[ -z $name || $name == \#* ]] && continue
  all_targets+=("$name")
  max_lens[$name]=$len
done <fuzz/targets.txt

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -n "${max_lens[$t]:-}" ] || { echo "fuzz: $t is not in fuzz/targets.txt" >&2; exit 2; }
done
jobs=${FUZZ_JOBS:-$(nproc)}
read -r -a extra <<<"${FUZZ_FLAGS:-}"

max_len() { echo "${max_lens[$1]}"; }

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

# Runs one target; its exit status goes to build-fuzz/<target>.rc.
run_one() {
  local t=$1 work=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1 rc=0
  rm -rf "$findings"
  mkdir -p "$work" "$findings" fuzz/regressions/"$t"
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" \
    -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=25 \
    -artifact_prefix="$findings/" "${extra[@]}" \
    "$work" fuzz/corpus/"$t" fuzz/regressions/"$t" >"build-fuzz/$t.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/$t.rc"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    sleep 1
  done
  echo "fuzz: $t for ${seconds}s"
  rm -f "build-fuzz/$t.rc"
  run_one "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  rc=$(cat "build-fuzz/$t.rc" 2>/dev/null || echo missing)
  # The last status line counts every execution, in fork mode too.
  execs=$(grep -oE '^#[0-9]+' "build-fuzz/$t.log" | tail -n 1 | tr -d '#')
  found=$(find "build-fuzz/findings/$t" -type f | head -n 1)
  if [ "$rc" != 0 ] || [ -n "$found" ]; then
    echo "fuzz: $t FAILED (exit $rc) after $execs executions; log build-fuzz/$t.log${found:+, input $found}"
    grep -m 5 -E 'ERROR|check failed|allocation|SUMMARY' "build-fuzz/$t.log" || true
    status=1
  else
    echo "fuzz: $t passed: $execs executions, no finding"
  fi
done
exit $status
