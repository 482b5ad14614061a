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
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/lib/test_lib.sh"
source "$top/tests/board/board_build.sh"
strict_mode
readonly WORK=$top/build/board/bench
declare -A NAMES=([old]='old cp' [tool]=reset_config)

# measure FLAVOUR SEQ: one table row; the verdict of every cut in its folder.
measure() {
  local flavour=$1 seq=$2 dir=$WORK/$1/$2 points=() dirs=() n total cuts old new lost
  rm -rf "$dir"
  board_count "$dir/count" "$flavour" "$seq" || { echo "$flavour $seq: the uncut run failed ($dir/count)" >&2; return 1; }
  mapfile -t points < <(board_cut_points "$dir/count/counts")
  trial() { board_cut_trial "$dir" "$flavour" "$seq" "$1"; }
  board_trials trial "${points[@]}"
  for n in "${points[@]}"; do
    dirs+=("$dir/cut-$n")
    echo "N=$n $(cat "$dir/cut-$n/verdict")" >>"$dir/verdicts"
  done
  read -r total _ <"$dir/count/counts"
  read -r cuts old new lost < <(board_tally "${dirs[@]}")
  printf '| %-12s | %-12s | %10s | %4s | %8s | %13s | %4s |\n' "$flavour" "${NAMES[$seq]}" "$total" \
    "$cuts" "$old" "$new" "$lost"
}

board_prerequisites
cmake --preset armhf >/dev/null
cmake --build --preset armhf --target reset_config >/dev/null
board_build "$top/build/armhf"
board_track_processes
started=$(date +%s)
echo '| flash        | sequence     | operations | cuts | old kept | new installed | lost |'
echo '|---|---|---|---|---|---|---|'
flavours=("$@")
[ $# -gt 0 ] || flavours=(jffs2 ubifs ubifs-writer)
for flavour in "${flavours[@]}"; do
  measure "$flavour" old
  measure "$flavour" tool
done
echo "($(($(date +%s) - started)) s; the verdict of every cut in $WORK/FLAVOUR/SEQUENCE/verdicts)"
