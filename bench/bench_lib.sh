# Shared by the benchmark scripts (sourced, not run): the input file and
# the timing of one command.

# Makes ./big, BIG bytes of the benchmark corpus (testdata/bench/*, repeated)
# under $HERE, unless it is there.
make_big() {
  [[ -f big ]] && return
  : > corpus
  for f in "$HERE"/testdata/bench/*; do [[ -f $f && $f != *.md ]] && cat "$f" >> corpus; done
  while [[ $(stat -c %s corpus) -lt $BIG ]]; do cat corpus corpus > c2; mv c2 corpus; done
  head -c "$BIG" corpus > big
  rm corpus
}

# Runs "$@" once, output discarded; prints wall seconds and the CPU seconds
# of the children (user + system).
measure() {
  local t0 t1 c0 c1 me=$BASHPID
  c0=$(awk '{print $14 + $15 + $16 + $17}' /proc/$me/stat)
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  c1=$(awk '{print $14 + $15 + $16 + $17}' /proc/$me/stat)
  echo "$(echo "$t1 - $t0" | bc -l) $(echo "($c1 - $c0) / $(getconf CLK_TCK)" | bc -l)"
}

# best NAME COMMAND...: runs the command once and keeps its times in
# wall[NAME] and cpu[NAME] when it is the fastest run of NAME so far. The
# caller declares the two: declare -A wall cpu.
best() {
  local name=$1
  shift
  read -r w c < <(measure "$@")
  if [[ -z ${wall[$name]:-} ]] || (($(echo "$w < ${wall[$name]}" | bc -l))); then
    wall[$name]=$w
    cpu[$name]=$c
  fi
}
