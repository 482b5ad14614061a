#!/usr/bin/env bash
# Tests on the emulated board (board_lib.sh), per flavour of flash:
#   jffs2          JFFS2 on NOR
#   ubifs          UBIFS on UBI with a NOR-like 256-byte write buffer
#   ubifs-writer   the same with another program writing to the flash
#
#   board_test.sh --list        names the cases
#   board_test.sh setup         builds the board (the other cases need it)
#   board_test.sh reset.FLAVOUR a whole reset
#   board_test.sh cuts.FLAVOUR  power cut by the flash after every one of the
#                               reset's N flash operations (40 spread evenly
#                               when there are more)
#   board_test.sh timed.FLAVOUR power cut by killing the emulator at moments
#                               of the reset
# Taken from the environment: RESET_CONFIG_BUILD (the armhf build folder),
# RESET_CONFIG_FTP_ADDRESS, BOARD_WORK (scratch), BOARD_DIR (the board's cache,
# default build/board), BOARD_JOBS (emulators at once, default 2: the trials
# of a case run side by side, so ctest runs one case at a time).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=board_lib.sh
source "$here/board_lib.sh"

readonly FLAVOURS='jffs2 ubifs ubifs-writer'
# Moments to pull the plug, in milliseconds after the board says the reset
# starts: in the lookups, in the install, in the one-second pause, at the
# sync, after the second beep. (An uncut run on JFFS2: first beep at 140 ms,
# autorun script gone at 230, second beep at 1270; the host sees the start
# some tens of milliseconds late, so these moments are approximate: a
# cross-check of the cuts by count.)
readonly TIMED_CUTS='lookups:150 install:190 pause:700 sync:1240 end:1800'

fail() { echo "FAIL: $*"; echo "$*" >>"$CASE_DIR/failures"; }

# --- what a device owner would check ------------------------------------------

expect_value() {  # expect_value LOG KEY EXPECTED
  local actual
  actual=$(board_value "$1" "$2")
  [ "$actual" = "$3" ] || fail "$2 is '$actual', expected '$3' ($1)"
}

expect_blob() {  # expect_blob LOG NAME EXPECTED_FILE
  local actual=$CASE_DIR/actual-$2
  if ! board_blob "$1" "$2" "$actual"; then fail "$2 missing ($1)"; return; fi
  cmp -s "$3" "$actual" && return 0
  fail "$2 differs (expected, then actual, with cat -A):"
  cat -A "$3"; echo '---'; cat -A "$actual"
}

expect_whole_reset() {  # expect_whole_reset DIR
  local dir=$1 run=$1/run.log
  printf '%s\n' "Finding:\"User Name\": Got: \"$BOARD_USER\"" 'Finding:"Password": Got: "********"' >"$dir/expected-stdout"
  printf '%s\n' 'buzzer -t 3' 'buzzer -t 5' >"$dir/expected-buzzer"
  factory_config "$BOARD_USER" "$BOARD_PASSWORD" >"$dir/expected-stored"
  : >"$dir/empty"
  expect_value "$run" mount ok
  expect_value "$run" status 0
  expect_value "$run" dropped 0
  expect_value "$run" autorun gone
  expect_blob "$run" stdout "$dir/expected-stdout"
  expect_blob "$run" stderr "$dir/empty"
  expect_blob "$run" buzzer "$dir/expected-buzzer"
  expect_blob "$run" stored "$dir/expected-stored"
  expect_value "$dir/check.log" mount ok
  expect_blob "$dir/check.log" stored "$dir/expected-stored"
  expect_value "$dir/check.log" files config.vesk
}

# --- running trials, a few emulators at once ----------------------------------

# run_trials FUNCTION ARG...: FUNCTION ARG for each, BOARD_JOBS at a time.
run_trials() {
  local function=$1 arg running=0
  shift
  for arg in "$@"; do
    if [ "$running" -ge "${BOARD_JOBS:-2}" ]; then wait -n; running=$((running - 1)); fi
    "$function" "$arg" &
    running=$((running + 1))
  done
  wait
}

# A table row per trial, in the order of the cut moments.
report_row() {  # report_row DIR MOMENT
  local dir=$1 verdict
  verdict=$(board_verdict "$dir")
  printf '%-10s %6s %8s  %-8s %s\n' "$2" "$(board_value "$dir/run.log" taken)" \
    "$(board_value "$dir/run.log" dropped)" "$(board_value "$dir/check.log" mount)" "$verdict" >"$dir/row"
  # A flash image is worth keeping only where something was lost.
  case $verdict in old | new) rm -f "$dir/flash.img" ;; esac
}

print_table() {  # print_table HEADER DIR...
  printf '%-10s %6s %8s  %-8s %s\n' "$1" taken dropped mount 'stored after the cut'
  local dir
  for dir in "${@:2}"; do cat "$dir/row" 2>/dev/null || echo "$(basename "$dir")  (no result)"; done
}

expect_no_loss() {  # expect_no_loss DIR...: old or new after every cut
  local dir verdict
  for dir in "$@"; do
    verdict=$(board_verdict "$dir")
    case $verdict in old | new) ;; *) fail "$(basename "$dir"): stored configuration $verdict ($dir)" ;; esac
  done
}

# --- the cases ---------------------------------------------------------------------

case_setup() {
  board_build "$RESET_CONFIG_BUILD" || fail "the board could not be built"
}

case_reset() {
  board_run "$CASE_DIR/run" "$FLAVOUR" tool -1 || fail "the board did not finish (consoles in $CASE_DIR/run)"
  expect_whole_reset "$CASE_DIR/run"
}

cut_trial() {  # cut_trial BUDGET
  board_run "$CASE_DIR/cut-$1" "$FLAVOUR" tool "$1"
  report_row "$CASE_DIR/cut-$1" "N=$1"
}

case_cuts() {
  local count=$CASE_DIR/count points=() n dirs=()
  board_count "$count" "$FLAVOUR" tool || { fail "the uncut run did not finish ($count)"; return; }
  expect_whole_reset "$count"
  [ "$BOARD_TOTAL" -gt 0 ] || { fail "the reset wrote nothing to the flash"; return; }
  echo "$FLAVOUR: the uncut reset made $(board_count_summary)"
  mapfile -t points < <(board_cut_points)
  run_trials cut_trial "${points[@]}"
  for n in "${points[@]}"; do dirs+=("$CASE_DIR/cut-$n"); done
  print_table cut "${dirs[@]}"
  expect_no_loss "${dirs[@]}"
  # On a quiet flash the cuts must fall inside the reset: one that dropped
  # nothing before the reset's last two operations means the counts drifted.
  # (One operation of slack: on a loaded machine the uncut UBIFS reset was
  # seen to make 13 operations instead of its usual 14.)
  if [ "$(board_writer "$FLAVOUR")" = 0 ]; then
    for n in "${points[@]}"; do
      [ "$n" -ge $((BOARD_TOTAL - 1)) ] || [ "$(board_value "$CASE_DIR/cut-$n/run.log" dropped)" != 0 ] ||
        fail "cut N=$n dropped nothing: the reset's operations drifted from the uncut run"
    done
  fi
}

timed_trial() {  # timed_trial NAME:MS
  local name=${1%%:*} ms=${1#*:}
  board_run "$CASE_DIR/timed-$name" "$FLAVOUR" tool -1 "$ms"
  report_row "$CASE_DIR/timed-$name" "$name"
}

case_timed() {
  local moment dirs=()
  # shellcheck disable=SC2086
  run_trials timed_trial $TIMED_CUTS
  for moment in $TIMED_CUTS; do dirs+=("$CASE_DIR/timed-${moment%%:*}"); done
  print_table moment "${dirs[@]}"
  expect_no_loss "${dirs[@]}"
}

# --- running -------------------------------------------------------------------------

if [ "${1:-}" = --list ]; then
  echo setup
  for kind in reset cuts timed; do for flavour in $FLAVOURS; do echo "$kind.$flavour"; done; done
  exit 0
fi
CASE=${1:?usage: board_test.sh --list | CASE}
KIND=${CASE%%.*} FLAVOUR=${CASE#*.}
declare -F "case_$KIND" >/dev/null || { echo "no case $CASE"; exit 2; }
[ "$(id -u)" = 0 ] || { echo "board tests need root"; exit 2; }
: "${RESET_CONFIG_BUILD:?} ${RESET_CONFIG_FTP_ADDRESS:?} ${BOARD_WORK:?}"
board_stop_on_exit

CASE_DIR=$BOARD_WORK/$CASE
rm -rf "$CASE_DIR" && mkdir -p "$CASE_DIR"
[ "$KIND" = setup ] || board_release_built
started=$(date +%s)
"case_$KIND"
echo "$CASE: $(( $(date +%s) - started )) s"
if [ -s "$CASE_DIR/failures" ]; then
  echo "$CASE: $(wc -l <"$CASE_DIR/failures") check(s) failed; consoles and flash images kept in $CASE_DIR"
  exit 1
fi
echo "$CASE: passed"
