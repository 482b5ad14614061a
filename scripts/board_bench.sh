#!/usr/bin/env bash
# What a power cut during a reset leaves on the emulated board, for the old
# in-place sequence (run as shell commands on the board: the lookups and the
# temporary file, cp of it over the stored configuration, rm of the autorun
# script, sleep 1, sync) and for reset_config. Each is cut after every one of
# its N flash operations (40 spread evenly when there are more), the board
# boots again as the device would: it looks at the stored configuration and
# the card's autorun script, and where the script is still there runs the
# same sequence again. A benchmark, not a test: it reports, it does not
# judge. The board tests check every state a cut can leave instead.
#   board_bench.sh [FLASH...]   default: every flash (jffs2 ubifs ubifs-writer)
# Two emulators at once (BOARD_JOBS); BOARD_ARCH chooses the board, as for
# scripts/board.sh. Run as root.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/test_lib.sh"
source "$top/tests/board/board_build.sh"
strict_mode
readonly WORK=$BOARD_DIR/bench
declare -A NAMES=([old]='old cp' [tool]=reset_config)

# measure FLASH SEQ: one table row; the verdict of every cut in its folder.
measure() {
  local flash=$1 seq=$2 dir=$WORK/$1/$2 points=() dirs=() n total cuts old new lost script reset_lost same differs
  rm -rf "$dir"
  board_count "$dir/count" "$flash" "$seq"
  mapfile -t points < <(board_cut_points "$dir/count/counts")
  trial() { board_cut_trial "$dir" "$flash" "$seq" "$1"; }
  board_trials trial "${points[@]}"
  for n in "${points[@]}"; do
    dirs+=("$dir/cut-$n")
    echo "N=$n $(cat "$dir/cut-$n/outcome")" >>"$dir/outcomes"
  done
  read -r total _ <"$dir/count/counts"
  read -r cuts old new lost script reset_lost same differs < <(board_tally "${dirs[@]}")
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$flash" "${NAMES[$seq]}" "$total" \
    "$cuts" "$old" "$new" "$lost" "$script" "$reset_lost" "$same" "$differs"
}

flashes=("$@")
[ $# -gt 0 ] || mapfile -t flashes < <(board_flashes)
for flash in "${flashes[@]}"; do board_known_flash "$flash" || exit 2; done
board_ready
started=$(date +%s)
echo '| flash | sequence | operations | cuts | old kept | new installed | lost | script left | reset lost | run again as uncut | run again differs |'
echo '|---|---|---|---|---|---|---|---|---|---|---|'
for flash in "${flashes[@]}"; do
  measure "$flash" old
  measure "$flash" tool
done
echo "($(($(date +%s) - started)) s; the outcome of every cut in $WORK/FLASH/SEQUENCE/outcomes:"
echo " stored|autorun script|reset run again)"
