#!/usr/bin/env bash
# What a power cut during a reset leaves on the emulated board's flash, for
# the old in-place sequence (run as shell commands on the board: cp of the
# temporary file over the stored configuration, rm of the autorun script,
# sleep 1, sync) and for reset_config. Each is cut after every one of its N
# flash operations (40 spread evenly when there are more, as the board tests
# do), the board boots again and the stored configuration is looked at. A
# benchmark, not a test: it reports, it does not judge.
#   board_bench.sh [FLAVOUR...]   default: jffs2 ubifs ubifs-writer
# Two emulators at once (BOARD_JOBS). Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/board/board_lib.sh"
board_script_start
cd "$top"
export BOARD_JOBS=${BOARD_JOBS:-2}
work=$top/build/board/bench
declare -A NAMES=([old]='old cp' [tool]=reset_config)

cut_at() {  # cut_at DIR FLAVOUR SEQ N: one cut, its verdict in DIR/cut-N/verdict
  board_run "$1/cut-$4" "$2" "$3" "$4" || true
  board_verdict "$1/cut-$4" >"$1/cut-$4/verdict"
  rm -f "$1/cut-$4/flash.img"
}

# measure FLAVOUR SEQ: prints one table row.
measure() {
  local flavour=$1 seq=$2 dir=$work/$1/$2 n running=0 kept=0 installed=0 lost=0 cuts=0 verdict
  rm -rf "$dir" && mkdir -p "$dir"
  board_count "$dir/count" "$flavour" "$seq" || { echo "$flavour $seq: the uncut run failed ($dir/count)" >&2; return 1; }
  mapfile -t points < <(board_cut_points)
  for n in "${points[@]}"; do
    if [ "$running" -ge "$BOARD_JOBS" ]; then wait -n || true; running=$((running - 1)); fi
    cut_at "$dir" "$flavour" "$seq" "$n" &
    running=$((running + 1))
  done
  wait
  for n in "${points[@]}"; do
    verdict=$(cat "$dir/cut-$n/verdict")
    echo "N=$n $verdict" >>"$dir/verdicts"
    cuts=$((cuts + 1))
    case $verdict in old) kept=$((kept + 1)) ;; new) installed=$((installed + 1)) ;; *) lost=$((lost + 1)) ;; esac
  done
  printf '| %-12s | %-12s | %10s | %4s | %8s | %13s | %4s |\n' "$flavour" "${NAMES[$seq]}" "$BOARD_TOTAL" \
    "$cuts" "$kept" "$installed" "$lost"
}

cmake --preset armhf >/dev/null
cmake --build --preset armhf --target reset_config >/dev/null
board_build "$top/build/armhf"
started=$(date +%s)
echo '| flash        | sequence     | operations | cuts | old kept | new installed | lost |'
echo '|---|---|---|---|---|---|---|'
flavours=("$@")
[ $# -gt 0 ] || flavours=(jffs2 ubifs ubifs-writer)
for flavour in "${flavours[@]}"; do
  measure "$flavour" old
  measure "$flavour" tool
done
echo "($(( $(date +%s) - started )) s; the verdict of every cut in $work/FLAVOUR/SEQUENCE/verdicts)"
