#!/usr/bin/env bash
# Tests on the emulated board (BOARD_ARCH chooses it: armhf, the default, or
# arm64), per flash (the table in board_run.sh):
#   jffs2          JFFS2 on NOR
#   ubifs          UBIFS on UBI with a NOR-like 256-byte write buffer
#   ubifs-writer   the same with another program writing to the flash
#
#   board_test.sh --list        names the cases
#   board_test.sh setup         builds the board (the other cases need it)
#   board_test.sh reset.FLASH       a whole reset
#   board_test.sh together.FLASH    two resets started at once
#   board_test.sh cuts.FLASH        power cut by the flash after every one of
#                                   the reset's N flash operations (40 spread
#                                   evenly when there are more)
#   board_test.sh timed.FLASH       power cut from outside at moments of the
#                                   reset
#   board_test.sh no_aarch32        (arm64) a whole reset on a core that has
#                                   no 32-bit mode
# The armhf board runs every case. The arm64 board runs the same scripts,
# patch and kernel code for the flash, built for another architecture: what
# it adds is the tool and the kernel as a 64-bit device has them, so it runs
# the JFFS2 cases that are deterministic (a whole reset, two at once, the
# cuts by flash operation) and the core without a 32-bit mode.
# After every cut the board boots again as the device would: the stored
# configuration must be the old or the new one, the old one never without the
# card's autorun script (which starts the reset), and where the script is
# still there the reset run again must end exactly as an uncut one.
# Taken from the environment: RESET_CONFIG_BUILD (the ARM build whose tool the
# board runs), BOARD_ARCH, BOARD_WORK (scratch), BOARD_DIR (the board's
# cache, default build/board/ARCH), BOARD_JOBS (emulators at once, default 2:
# the trials of a case run side by side, so ctest runs one case at a time).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/test_lib.sh
source "$here/../lib/test_lib.sh"
# shellcheck source=board_build.sh
source "$here/board_build.sh"
strict_mode

# How long a beep lasts in the timed cuts: long enough that a cut placed in
# it from outside falls in it.
readonly TIMED_BEEP_MS=300
# CPUs as /proc/cpuinfo names them: implementer and part.
readonly A64FX='0x46 0x001' CORTEX_A53='0x41 0xd03'

# --- what a device owner would check ------------------------------------------

expect_value() {  # expect_value LOG KEY EXPECTED
  local actual
  actual=$(board_value "$1" "$2")
  [ "$actual" = "$3" ] || fail "$2 is '$actual', expected '$3' ($1)"
}

expect_blob() {  # expect_blob LOG NAME EXPECTED_FILE
  local actual=$CASE_DIR/actual-$2
  if board_blob "$1" "$2" "$actual"; then
    expect_same_bytes "$2 ($1)" "$3" "$actual"
  else
    fail "$2 missing ($1)"
  fi
}

readonly FOUND_LINES="Finding:\"User Name\": Got: \"$BOARD_USER\"
Finding:\"Password\": Got: \"********\""
readonly RM_COMPLAINT="rm: can't remove '/mnt/sd/autorun.sh': No such file or directory"

# What a whole reset leaves, in the run's console and in the next boot's: the
# new configuration alone in its folder, the script gone, nothing run again.
expect_reset_left() {  # expect_reset_left DIR
  local dir=$1 run=$1/run.log
  factory_config "$BOARD_USER" "$BOARD_PASSWORD" >"$dir/expected-stored"
  expect_value "$run" mount ok
  [ -z "$(board_cut_after "$run")" ] || fail "the power was cut ($run)"
  expect_value "$run" autorun gone
  expect_value "$run" files config.vesk
  expect_blob "$run" stored "$dir/expected-stored"
  expect_value "$dir/check.log" mount ok
  expect_blob "$dir/check.log" stored "$dir/expected-stored"
  expect_value "$dir/check.log" files config.vesk
  expect_value "$dir/check.log" autorun gone
}

# A whole reset, started by the card's autorun script: the tool's lines and
# its exit status reached the kernel log, where the script sends them, as
# one run's, and the card's log, after its first line; the script itself
# printed nothing and ended with the tool's status.
expect_whole_reset() {  # expect_whole_reset DIR
  local dir=$1 run=$1/run.log
  printf '%s\n' "$FOUND_LINES" 'exit status 0' >"$dir/expected-log"
  printf '%s\n' 'buzzer -t 3' 'buzzer -t 5' >"$dir/expected-buzzer"
  : >"$dir/empty"
  expect_reset_left "$dir"
  expect_value "$run" status 0
  expect_blob "$run" stdout "$dir/empty"
  expect_blob "$run" stderr "$dir/empty"
  expect_logged_run "$run" "$dir/expected-log"
  expect_blob "$run" buzzer "$dir/expected-buzzer"
  # The card's log lasts: after the power cycle, its first line, then the same lines.
  board_logged "$dir/check.log" card-log "$dir/card-log" || { fail "no log on the card ($dir/check.log)"; return; }
  sed -i 1d "$dir/card-log" && expect_same_bytes "the card's log after the reboot" "$dir/expected-log" "$dir/card-log"
}

# expect_logged_run LOG EXPECTED: the kernel log holds the lines of one run
# of the card's script, EXPECTED once untagged.
expect_logged_run() {
  local actual=$CASE_DIR/actual-log runs
  if ! board_logged "$1" log "$actual"; then fail "no lines of the card's script in the kernel log ($1)"; return; fi
  runs=$(board_logged_runs "$actual.tagged" | wc -l)
  [ "$runs" = 1 ] || fail "the kernel log holds the lines of $runs runs of the card's script ($1)"
  expect_same_bytes "the card script's lines in the kernel log ($1)" "$2" "$actual"
}

# expect_no_faults DIR...: every cut left what a device owner can accept.
expect_no_faults() {
  local dir fault
  for dir in "$@"; do
    while read -r fault; do
      [ -z "$fault" ] || fail "${dir##*/}: $fault ($dir)"
    done < <(board_outcome_faults "$dir")
  done
}

# --- tables ----------------------------------------------------------------------

row() { printf '%-8s %-18s %5s  %-5s %-22s %-7s %s\n' "$@"; }

# cut_row DIR NAME: a table row for one cut: what the reset had done by then
# (its last mark), the flash operations taken before the cut, and what the
# boot after the cut found: the flash mounted, the stored configuration, the
# autorun script, and how the reset run again ended against an uncut one.
cut_row() {
  local dir=$1 last_mark taken stored script again
  last_mark=$(board_marks "$dir/run.log" 2>/dev/null | tail -n1)
  taken=$(board_cut_after "$dir/run.log" 2>/dev/null || true)
  IFS='|' read -r stored script again <"$dir/outcome" 2>/dev/null || stored='no outcome'
  row "$2" "${last_mark:--}" "${taken:-uncut}" "$(board_value "$dir/check.log" mount 2>/dev/null)" \
    "$stored" "${script:-}" "${again:-}"
}

print_table() {  # print_table FIRST_HEADER (DIR NAME)...
  row "$1" 'cut after' taken mount 'stored after the cut' script 'run again'
  shift
  while [ $# -gt 0 ]; do
    cut_row "$1" "$2"
    shift 2
  done
}

# --- the cases -----------------------------------------------------------------------

# The board is built, and its image holds no C library: the tool and BusyBox
# are static, as they must be to run on any device. Every module the board
# uses loads there, with modprobe as the board loads them, whether the
# kernel has it as a module or built in.
case_setup() {
  local libraries dir=$CASE_DIR/modules module state built_in=''
  board_prerequisites
  board_build "$RESET_CONFIG_BUILD"
  libraries=$(find "$BOARD_DIR/initramfs/stage" -name 'ld-*.so*' -o -name 'lib*.so*' -o -name 'ld-musl*' | head)
  [ -z "$libraries" ] || fail "the board's image holds C libraries: ${libraries//$'\n'/ }"
  board_fresh_device "$dir" jffs2
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  board_boot "$dir" "$dir/run.log" $(board_flash_args jffs2) board.task=modules "board.modules=${BOARD_MODULES// /,}"
  for module in $BOARD_MODULES; do
    state=$(board_value "$dir/run.log" "module $module")
    case $state in
      loaded) ;;
      built-in) built_in+=" $module" ;;
      *) fail "module $module: '$state' ($dir/run.log)" ;;
    esac
  done
  echo "$BOARD_ARCH board, kernel $BOARD_RELEASE; built in:${built_in:- none}"
}

case_reset() {
  board_reset "$CASE_DIR/run" "$FLASH" tool -1
  expect_whole_reset "$CASE_DIR/run"
}

# Two resets started at once (the card's script twice): both end as a reset
# alone would; the one that comes second finds the autorun script already
# gone, as its rm says, in that run's lines in the kernel log.
case_together() {
  local dir=$CASE_DIR/run name pids=() pid
  board_reset "$dir" "$FLASH" tool -1 board.runs=2
  expect_reset_left "$dir"
  : >"$dir/empty"
  expect_value "$dir/run.log" status 0
  expect_value "$dir/run.log" status-2 0
  for name in stdout stdout-2 stderr stderr-2; do expect_blob "$dir/run.log" "$name" "$dir/empty"; done
  printf '%s\n' "$FOUND_LINES" 'exit status 0' >"$dir/expected-alone"
  printf '%s\n' "$FOUND_LINES" "$RM_COMPLAINT" 'exit status 0' >"$dir/expected-second"
  if board_logged "$dir/run.log" log "$dir/logged"; then
    mapfile -t pids < <(board_logged_runs "$dir/logged.tagged")
    for pid in "${pids[@]}"; do
      sed -n "s/^reset_config\[$pid\]: //p" "$dir/logged.tagged" >"$dir/logged-$pid"
    done
    if [ ${#pids[@]} != 2 ]; then
      fail "the kernel log holds the lines of ${#pids[@]} runs, expected 2 ($dir/run.log)"
    elif ! { cmp -s "$dir/logged-${pids[0]}" "$dir/expected-alone" && cmp -s "$dir/logged-${pids[1]}" "$dir/expected-second"; } &&
         ! { cmp -s "$dir/logged-${pids[0]}" "$dir/expected-second" && cmp -s "$dir/logged-${pids[1]}" "$dir/expected-alone"; }; then
      fail "the runs' lines in the kernel log are not one alone's and one that found the script gone:"
      cat -A "$dir/logged.tagged"
    fi
  else
    fail "no lines of the card's script in the kernel log ($dir/run.log)"
  fi
  printf '%s\n' 'buzzer -t 3' 'buzzer -t 3' 'buzzer -t 5' 'buzzer -t 5' >"$dir/expected-buzzer"
  board_blob "$dir/run.log" buzzer "$dir/buzzer" || true
  sort "$dir/buzzer" >"$dir/buzzer-sorted" 2>/dev/null || true
  expect_same_bytes 'buzzer calls of both runs' "$dir/expected-buzzer" "$dir/buzzer-sorted"
}

cut_trial() { board_cut_trial "$CASE_DIR" "$FLASH" tool "$1"; }

case_cuts() {
  local counts=$CASE_DIR/count/counts points=() n table=() total
  board_count "$CASE_DIR/count" "$FLASH" tool
  expect_whole_reset "$CASE_DIR/count"
  read -r total _ <"$counts"
  [ "$total" -gt 0 ] || { fail "the reset wrote nothing to the flash"; return; }
  echo "$FLASH: the uncut reset made $(board_count_summary "$counts")"
  mapfile -t points < <(board_cut_points "$counts")
  board_trials cut_trial "${points[@]}"
  for n in "${points[@]}"; do table+=("$CASE_DIR/cut-$n" "N=$n"); done
  print_table cut "${table[@]}"
  for n in "${points[@]}"; do expect_no_faults "$CASE_DIR/cut-$n"; done
  # On a quiet flash every cut must fall inside the reset: a reset that ran
  # uncut to its end before its last operations means the counts drifted. The
  # slack of one operation: UBIFS's count of the same reset can differ by one
  # from boot to boot, as its background work lands before or after the end.
  if [ "$(board_flash "$FLASH" writer)" = 0 ]; then
    for n in "${points[@]}"; do
      [ "$n" -ge $((total - 1)) ] || [ -n "$(board_cut_after "$CASE_DIR/cut-$n/run.log")" ] ||
        fail "cut N=$n never came: the reset's operations drifted from the uncut run"
    done
  fi
}

# The moments of the timed cuts, from an uncut reset's marks: in the first
# beep (the install has not begun: the old file), half-way from the end of
# the first beep to the autorun script's removal (in the lookups or the
# install), half-way through the pause, and in the second beep (the reset is
# done but for its end: the new file). One line each, its fields
# NAME|MARK|MS|EXPECTED: the cut falls MS milliseconds after the board marks
# MARK, and must leave the stored file EXPECTED (old, new, or any of them).
timed_moments() {
  awk -v beep="$TIMED_BEEP_MS" '
    { time = $1; sub(/^[^ ]+ /, ""); at[$0] = time * 1000 }
    END {
      printf "beep1|beep -t 3 begins|%d|old\n", beep / 2
      printf "install|beep -t 3 ends|%d|any\n", (at["autorun gone"] - at["beep -t 3 ends"]) / 2
      printf "pause|autorun gone|%d|any\n", (at["beep -t 5 begins"] - at["autorun gone"]) / 2
      printf "beep2|beep -t 5 begins|%d|new\n", beep / 2
    }' "$1"
}

# timed_trial MOMENT: the reset cut at MOMENT, a line of timed_moments.
timed_trial() {
  local name mark ms dir
  IFS='|' read -r name mark ms _ <<<"$1"
  dir=$CASE_DIR/timed-$name
  board_reset_cut_at "$dir" "$FLASH" "$mark" "$ms" board.beep="$TIMED_BEEP_MS"
  board_judge "$dir" "$CASE_DIR/reference"
}

case_timed() {
  local reference=$CASE_DIR/reference moments=() moment name mark expected table=()
  board_reset "$reference" "$FLASH" tool -1 board.beep="$TIMED_BEEP_MS"
  expect_whole_reset "$reference"
  board_blob "$reference/run.log" timeline "$reference/timeline"
  mapfile -t moments < <(timed_moments "$reference/timeline")
  board_trials timed_trial "${moments[@]}"
  for moment in "${moments[@]}"; do
    IFS='|' read -r name _ <<<"$moment"
    table+=("$CASE_DIR/timed-$name" "$name")
  done
  print_table moment "${table[@]}"
  for moment in "${moments[@]}"; do
    IFS='|' read -r name mark _ expected <<<"$moment"
    board_expect_timed_cut "$CASE_DIR/timed-$name" "$mark" "$expected"
    expect_no_faults "$CASE_DIR/timed-$name"
  done
}

# The arm64 tool on a core that has no 32-bit mode at all (A64FX): a whole
# reset, as on the Cortex-A53. That the core runs no 32-bit code shows with
# the armhf-static tool (when that build is there) run from the card: it
# resets the device on the Cortex-A53, while on the A64FX the kernel refuses
# it, and the shell, taking the file for a script, fails with status 2.
case_no_aarch32() {
  local dir=$CASE_DIR armhf_tool
  BOARD_MACHINE=virt,gic-version=3 BOARD_CPU=a64fx
  board_reset "$dir/run" jffs2 tool -1
  expect_value "$dir/run/run.log" cpu "$A64FX"
  expect_whole_reset "$dir/run"
  armhf_tool=$(load_build_info "$BOARD_TOP/build/armhf-static" 2>/dev/null && echo "$RESET_CONFIG_TOOL" || true)
  if [ ! -x "$armhf_tool" ]; then
    echo "no armhf-static build: the 32-bit tool is not tried"
    return
  fi
  run_from_card "$dir/a64fx" "$armhf_tool"
  expect_value "$dir/a64fx/run.log" cpu "$A64FX"
  expect_value "$dir/a64fx/run.log" aarch32 no
  expect_value "$dir/a64fx/run.log" program-status 2
  board_blob "$dir/a64fx/run.log" program-stdout "$dir/a64fx/stdout" || true
  [ ! -s "$dir/a64fx/stdout" ] || fail "the 32-bit tool printed something on the A64FX ($dir/a64fx/run.log)"
  BOARD_MACHINE=$BOARD_DEFAULT_MACHINE BOARD_CPU=$BOARD_DEFAULT_CPU
  run_from_card "$dir/a53" "$armhf_tool"
  expect_value "$dir/a53/run.log" cpu "$CORTEX_A53"
  expect_value "$dir/a53/run.log" aarch32 yes
  expect_value "$dir/a53/run.log" program-status 0
  echo "$FOUND_LINES" >"$dir/expected-stdout"
  expect_blob "$dir/a53/run.log" program-stdout "$dir/expected-stdout"
  echo "the armhf-static tool: status $(board_value "$dir/a64fx/run.log" program-status) on the A64FX," \
    "$(board_value "$dir/a53/run.log" program-status) on the Cortex-A53"
}

run_from_card() {  # run_from_card DIR PROGRAM: a boot that runs PROGRAM from the card
  board_fresh_device "$1" jffs2
  mcopy -i "$1/card.img" "$2" ::program
  # shellcheck disable=SC2046
  board_boot "$1" "$1/run.log" $(board_flash_args jffs2) board.task=exec
}

# --- running -------------------------------------------------------------------------

list_cases() {
  echo setup
  case $BOARD_ARCH in
    arm64) printf '%s\n' reset.jffs2 together.jffs2 cuts.jffs2 no_aarch32 ;;
    *) for kind in reset together cuts timed; do board_flashes | sed "s/^/$kind./"; done ;;
  esac
}
choose_case "$@"
FLASH=${CASE_NAME#*.}
[ "$(id -u)" = 0 ] || { echo "board tests need root" >&2; exit 2; }
: "${RESET_CONFIG_BUILD:?} ${BOARD_WORK:?}"
load_build_info "$RESET_CONFIG_BUILD"

begin_case "$CASE_NAME" "$BOARD_WORK"
board_track_processes
[ "$CASE_NAME" = setup ] || board_release_built || not_run "the $BOARD_ARCH board cannot run here"
started=$(date +%s)
"$CASE_FUNCTION"
echo "$CASE_NAME: $(($(date +%s) - started)) s"
end_case
