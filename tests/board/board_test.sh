#!/usr/bin/env bash
# Tests on the emulated board (BOARD_ARCH chooses it: armhf, the default, or
# arm64), per flash (the table in board_run.sh):
#   jffs2          JFFS2 on NOR
#   ubifs          UBIFS on UBI with a NOR-like 256-byte write buffer
#   ubifs-writer   the same with another program writing to the flash
#
#   board_test.sh --list        names the cases
#   board_test.sh setup         builds the board (the other cases need it)
#   board_test.sh reset.FLASH       a whole reset, and the boot after it
#   board_test.sh together.FLASH    two resets started at once
#   board_test.sh states.FLASH      every state a power cut can leave during
#                                   a reset, each checked as the next boot
#                                   finds it, the reset run again there
#   board_test.sh control.FLASH     the same checks of the old in-place
#                                   sequence: they must find it losing the
#                                   configuration
#   board_test.sh timed.FLASH       power cut from outside at moments of the
#                                   reset
#   board_test.sh oldest_kernel.FLASH  a whole reset and its states with the
#                                   tool held to the system calls of the
#                                   oldest kernel its build claims
#   board_test.sh no_aarch32        (arm64) a whole reset on a core that has
#                                   no 32-bit mode
#   board_test.sh maker.FLASH       scripts/board.sh try and again: a tool
#                                   and a stored configuration of one's own
#   board_test.sh cut.FLASH         the same, cut at a flash operation before
#                                   the rename, at the last, and past it
#   board_test.sh cut_all.FLASH     the same, cut at every operation of a run
#   board_test.sh own_card.FLASH    the same with a card script of one's own
#   board_test.sh boot_line.FLASH   the same with a boot line of one's own
#   board_test.sh hung.FLASH        the same with a tool that never ends
#   board_test.sh tries.FLASH       three tries, two of them at once
#   board_test.sh failed_install.FLASH  the same on a read-only and a full
#                                   flash
#   board_test.sh locked_console.FLASH  the same with a locked card and the
#                                   console at the card script's input
# The armhf board runs the two at once and the states on every flash, the
# whole reset, and the control, on jffs2 (the states case records a whole
# reset on every flash, and checks it the same way, but for the reboot, for
# which its last state stands), and the timed cuts on the busiest flash. The
# arm64 board runs the same scripts, patch and kernel code for the flash,
# built for another architecture: what it adds is the tool and the kernel as
# a 64-bit device has them, so it runs the JFFS2 cases that are
# deterministic (a whole reset, two at once, the states) and the core
# without a 32-bit mode.
# In every state and after every cut the board boots as the device would:
# the stored configuration must be the old or the new one, the old one never
# without the card's autorun script (which starts the reset), whole, and
# where the script is still there the reset run again must end exactly as an
# uncut one.
# Taken from the environment: RESET_CONFIG_BUILD (the ARM build whose tool the
# board runs, default build/BOARD_PRESET), BOARD_ARCH, BOARD_WORK (scratch,
# default build/board/ARCH/by-hand/cases), BOARD_DIR (the board's cache,
# default build/board/ARCH), BOARD_JOBS (emulators at once, default 2: the
# trials of a case run side by side, so ctest runs one case at a time). By
# hand, control.FLASH and timed.FLASH run on any flash.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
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

# What a whole reset leaves, in the run's console and in the next boot's
# (with "run", in the run's alone): the new configuration alone in its
# folder, the script gone, nothing run again.
expect_reset_left() {  # expect_reset_left DIR [run]
  local dir=$1 logs=("$1/run.log" "$1/check.log") log
  [ "${2:-}" != run ] || logs=("$1/run.log")
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$dir/expected-stored"
  [ -z "$(board_cut_after "$dir/run.log")" ] || fail "the power was cut ($dir/run.log)"
  for log in "${logs[@]}"; do
    expect_value "$log" mount ok
    expect_blob "$log" stored "$dir/expected-stored"
    expect_value "$log" files config.vesk
    expect_value "$log" autorun gone
  done
}

# A whole reset, started by the card's autorun script (with "run", as the
# run's console alone shows it): the tool's lines and its exit status
# reached the kernel log, where the script sends them, as one run's, and the
# card's log, after its first line; the script itself printed nothing and
# ended with the tool's status.
expect_whole_reset() {  # expect_whole_reset DIR [run]
  local dir=$1 run=$1/run.log
  printf '%s\n' "$FOUND_LINES" 'exit status 0' >"$dir/expected-log"
  printf '%s\n' 'buzzer -t 3' 'buzzer -t 5' >"$dir/expected-buzzer"
  : >"$dir/empty"
  expect_reset_left "$dir" "${2:-}"
  expect_value "$run" status 0
  expect_blob "$run" stdout "$dir/empty"
  expect_blob "$run" stderr "$dir/empty"
  expect_logged_run "$run" "$dir/expected-log"
  expect_blob "$run" buzzer "$dir/expected-buzzer"
  # The card's log lasts: its first line, then the same lines, after the
  # power cycle (where there is one).
  local lasting=$dir/check.log
  [ "${2:-}" != run ] || lasting=$run
  board_logged "$lasting" card-log "$dir/card-log" || { fail "no log on the card ($lasting)"; return; }
  sed -i 1d "$dir/card-log" && expect_same_bytes "the card's log ($lasting)" "$dir/expected-log" "$dir/card-log"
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

# --- the states of a reset ---------------------------------------------------------------

# state_row DIR LINE: a table row for one state (LINE: its line of the
# states' table): its kind, what it holds of the reset, the board's last
# mark by then, and what the boot found in it: the flash mounted, the stored
# configuration, the autorun script, and how the reset run again ended
# against the recorded one.
state_row() {
  local dir=$1 number kind mark stored script again
  read -r number kind _ _ _ _ mark <<<"$2"
  IFS='|' read -r stored script again <"$dir/outcome" 2>/dev/null || stored='no outcome'
  printf '%-6s %-9s %-28s %-16s %-6s %-22s %-8s %s\n' "$number" "$kind" "$(board_state_holds "$2")" "$mark" \
    "$(board_value "$dir/check.log" mount 2>/dev/null)" "$stored" "${script:-}" "${again:-}"
}

# check_states REC FLASH SEQ TORN [busy]: a reset (SEQ: tool or old) on
# FLASH, recorded into REC (with busy, on two cores kept busy:
# board_record), and every one of its states checked (TORN: which of the
# flash's writes get torn states, as board_states takes it); prints what
# the states are and a table of what each left.
check_states() {
  local rec=$1 made started line
  board_record "$rec" "$2" "$3" "${5:-}"
  made=$(board_states "$rec" "$4")
  echo "$made" >"$rec/made"
  started=$SECONDS
  board_check_states "$rec"
  print_states_made "$made" $((SECONDS - started))
  printf '%-6s %-9s %-28s %-16s %-6s %-22s %-8s %s\n' state kind 'holds of the reset' 'last mark' mount \
    'stored' script 'run again'
  while read -r line; do
    [ "${line:0:1}" = '#' ] || state_row "$rec/state-${line%% *}" "$line"
  done <"$rec/states"
  echo "(a state alone: bash scripts/board.sh state $rec N)"
}

print_states_made() {  # print_states_made MADE SECONDS: MADE as board_states prints it
  local writes flash card states prefix inflight torn same
  read -r _ writes _ flash _ card _ states _ prefix _ inflight _ torn _ same <<<"${1//$'\n'/ }"
  echo "the reset wrote $writes times ($flash to the flash, $card to the card); $states states: $prefix" \
    "prefixes, $inflight mixes of writes in flight, $torn torn ($same more left the disks as another did);" \
    "checked in $2 s with $BOARD_JOBS checkers, $(awk -v s="$2" -v n="$states" 'BEGIN { printf "%.2f", s / n }') s" \
    "a state"
}

# state_faults REC: every state's faults, "state N: FAULT" one a line.
state_faults() {
  local n fault
  for n in $(board_state_numbers "$1"); do
    while read -r fault; do
      [ -z "$fault" ] || echo "state $n: $fault"
    done < <(board_outcome_faults "$1/state-$n")
  done
}

# The checkers' disks at their end are the last state's, which must be the
# disks the recorded boot left, and as that boot left them: a whole reset.
expect_last_state() {  # expect_last_state REC
  local rec=$1 expected reported last outcome
  expected="$(board_recorded_disk "$rec" flash "$rec/disks.img" | md5sum | cut -c1-32)"
  expected+=" $(board_recorded_disk "$rec" card "$rec/disks.img" | md5sum | cut -c1-32)"
  reported=$(cat "$rec"/checker-*/console-*.log | tr -d '\r' | sed -n 's/^@@board last-state //p' | sort -u)
  [ "$reported" = "$expected" ] ||
    fail "the checkers' last state is '${reported//$'\n'/, }', not the disks the recorded boot left ($expected)"
  last=$(board_state_numbers "$rec" | tail -n1)
  outcome=$(cat "$rec/state-$last/outcome")
  [ "$outcome" = 'new|gone|-' ] || fail "the last state, the whole reset, left '$outcome', not 'new|gone|-'"
}

# Every state a power cut can leave during the reset (crash_states.cpp says
# which), each checked as the next boot would find it (board_check_states):
# the stored configuration the old or the new one, whole; the old one never
# without the card's autorun script, whole; where the script is there, the
# reset it starts ends as the recorded one, which was never cut. Where the
# flash's table asks for more than one recording (UBIFS, whose order of
# writes may depend on timing), the others are made with the cores kept
# busy, and their prefixes and mixes checked the same way.
case_states() {
  local rec=$CASE_DIR/recording fault torn n records
  torn=$(board_flash "$FLASH" torn)
  records=$(board_flash "$FLASH" records)
  fault=$(board_records_fault "$FLASH" "$records")
  [ -z "$fault" ] || { fail "$fault"; return; }
  # The arm64 board: every prefix and mix. Torn writes try the flash's file
  # system, whose code is the same on both boards: the armhf board tries them.
  [ "$BOARD_ARCH" != arm64 ] || torn=0 records=1
  for ((n = 1; n <= records; n++)); do
    if [ "$n" = 1 ]; then
      echo "recording 1 of $records:"
      check_states "$rec" "$FLASH" tool "$torn"
      # The armhf board tries the torn states its flash's table asks for.
      [ "$BOARD_ARCH" = arm64 ] || fault=$(board_torn_fault "$FLASH" "$(cat "$rec/made")")
      [ -z "${fault:-}" ] || fail "$fault ($rec/states)"
      # UBIFS fills buffers of the chip's write unit, as its table has it.
      [ "$(board_flash "$FLASH" fs)" != ubifs ] ||
        expect_value "$rec/run.log" flash-write-unit "$(board_flash "$FLASH" wbuf)"
    else
      rec=$CASE_DIR/recording-$n
      echo "recording $n of $records, two cores kept busy, no torn states:"
      check_states "$rec" "$FLASH" tool 0 busy
    fi
    expect_whole_reset "$rec" run
    expect_last_state "$rec"
    while read -r fault; do fail "$fault ($rec)"; done < <(state_faults "$rec")
  done
}

# A control: the same checks of the old in-place sequence (cp over the
# stored file, rm of the script, sleep 1, sync, as scripts/board_bench.sh
# runs it), which loses the configuration in some states: checks that found
# nothing there would be checking nothing. Prefixes and mixes only: those
# are enough to find it. A state it loses the configuration in, checked
# again alone on a board of its own (scripts/board.sh state), must give the
# same outcome.
case_control() {
  local rec=$CASE_DIR/recording faults lost
  check_states "$rec" "$FLASH" old 0
  expect_last_state "$rec"
  faults=$(state_faults "$rec")
  echo "what the checks found of the old sequence:"
  echo "${faults:-nothing}"
  lost=$(sed -n 's/^state \([0-9]*\): stored configuration lost.*/\1/p' <<<"$faults" | head -n1)
  if [ -z "$lost" ]; then
    fail "no state of the old in-place sequence lost the configuration: the checks check nothing"
    return
  fi
  board_check_state_alone "$rec" "$lost"
  [ "$(cat "$rec/state-$lost/alone/outcome")" = "$(cat "$rec/state-$lost/outcome")" ] ||
    fail "state $lost checked alone left '$(cat "$rec/state-$lost/alone/outcome")'," \
      "in the checker '$(cat "$rec/state-$lost/outcome")'"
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

# The oldest kernel the board's build claims (the oldest line of
# tests/kernel/system_calls.txt), as far as its system calls go: every boot
# holds the tool to that kernel's calls (board.kernel, old_kernel), the
# device's own commands not. A whole reset, and every state a power cut can
# leave during it (prefixes and mixes: torn writes try the file system, not
# the kernel's calls), each checked with its reset run again under the same
# calls. Every call refused to the tool is one the table knows; the calls
# refused, and how often, are printed.
case_oldest_kernel() {
  local rec=$CASE_DIR/recording fault refused claimed
  BOARD_KERNEL=oldest
  board_reset "$CASE_DIR/run" "$FLASH" tool -1
  expect_whole_reset "$CASE_DIR/run"
  check_states "$rec" "$FLASH" tool 0
  expect_whole_reset "$rec" run
  expect_last_state "$rec"
  while read -r fault; do fail "$fault ($rec)"; done < <(state_faults "$rec")
  refused=$CASE_DIR/refused
  refused_calls "$CASE_DIR/run/run.log" >"$refused"
  claimed=$(oldest_claimed)
  grep -q " held to the calls of Linux $claimed\$" "$refused" ||
    fail "the reset's tool was not held to the calls of Linux $claimed, the oldest its build claims ($CASE_DIR/run/run.log)"
  refused_calls "$CASE_DIR/run/check.log" "$rec/run.log" "$rec"/checker-*/console-*.log >>"$refused"
  expect_calls_in_table "$refused"
  echo "calls refused to the tool on Linux $claimed's calls, each with its count (all boots):"
  sed -n 's/^old_kernel: reset_config\[[0-9]*\]: //p' "$refused" | sort | uniq -c | grep . || echo "  none"
}

# The oldest kernel the board's build claims, from the table's oldest line.
oldest_claimed() {
  local column=3
  [ "$BOARD_ARCH" != arm64 ] || column=4
  awk -v column=$column '$1 == "oldest" { print $column }' "$BOARD_TOP/tests/kernel/system_calls.txt"
}

# refused_calls LOG...: the lines of old_kernel's log that the boots put on
# their consoles (the blobs old-kernel and again-old-kernel).
refused_calls() {
  local log
  for log in "$@"; do
    sed -n 's/^@@blob \(again-\)\{0,1\}old-kernel //p' "$log" | tr -d '\r' | while read -r blob; do
      base64 -d <<<"$blob"
    done
  done
}

run_from_card() {  # run_from_card DIR PROGRAM: a boot that runs PROGRAM from the card
  board_fresh_device "$1" jffs2
  mcopy -i "$1/card.img" "$2" ::program
  # shellcheck disable=SC2046
  board_boot "$1" "$1/run.log" $(board_flash_args jffs2) board.task=exec
}

# --- a device maker's boots (scripts/board.sh try and again) ---------------------------

# try_boot OPTION...: scripts/board.sh try's boot, with its OPTIONs as a
# person gives them, of a device made afresh in the folder TRY_DEVICE
# (CASE_DIR/device unless a case says otherwise); again_boot: the next boot
# of that device, as board.sh again. Each shows what it did and left, as
# board.sh does; TRY_LOG is the boot's console, TRY_REPORT that of the boot
# that read its disks afterwards.
try_boot() {
  board_try_options "$@"
  board_try "${TRY_DEVICE:=$CASE_DIR/device}"
  try_shown
}
again_boot() {  # again_boot [STATE...]
  board_again "$TRY_DEVICE" "$@"
  try_shown
}
try_shown() {
  local n
  board_try_show "$TRY_DEVICE"
  n=$(cat "$TRY_DEVICE/boots")
  TRY_LOG=$TRY_DEVICE/boot-$n.log TRY_REPORT=$TRY_DEVICE/report-$n/report.log
}

# expect_verdict NAME EXPECTED: the last boot's verdict line, as board.sh
# prints it, is EXPECTED.
expect_verdict() {
  local actual
  actual=$(cat "$TRY_DEVICE/verdict-$(cat "$TRY_DEVICE/boots")" 2>/dev/null || echo '(none)')
  [ "$actual" = "$2" ] || fail "$1: the verdict is '$actual', expected '$2'"
}
readonly WHOLE_RESET="the stored file is the new one, whole; User Name carried over, Password carried over;\
 alone in its folder; the card's script removed; the reset done"
readonly NO_RESET="the stored file is the new one, whole; User Name carried over, Password carried over; alone in\
 its folder; the card's script removed; no reset ran: no autorun.sh on the card"
readonly RESET_DUE="the card's script kept; the reset still due at the next boot"

# The failure line of an install, whatever reason follows it.
readonly INSTALL_FAILED='unable to install config.vesk'

# try_lines FILE: FILE's lines of the card's script without their tags, each
# run's first line as "begins" (its date and time since boot aside), and
# an install's failure without its reason, into FILE.lines.
try_lines() {
  sed -e 's/^reset_config\[[0-9]*\]: //' \
    -e 's/^begins [0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9:]\{8\}, [0-9.]* s after boot$/begins/' \
    -e "s/^$INSTALL_FAILED: .*/$INSTALL_FAILED/" "$1" >"$1.lines"
}

# expect_try_log NAME EXPECTED: the boot's kernel log holds the lines of
# one run of the card's script, EXPECTED once untagged (try_lines).
expect_try_log() {
  local file=$CASE_DIR/$1-log
  printf '%s\n' "$2" >"$file.expected"
  if ! board_blob "$TRY_LOG" log "$file"; then fail "$1: no lines of the card's script in the kernel log ($TRY_LOG)"; return; fi
  [ "$(board_logged_runs "$file" | wc -l)" = 1 ] || fail "$1: the kernel log holds the lines of other runs ($TRY_LOG)"
  try_lines "$file"
  expect_same_bytes "$1: the card script's lines in the kernel log ($TRY_LOG)" "$file.expected" "$file.lines"
}

# expect_try_card_log NAME EXPECTED|none: the card's log, as the disks held it
# after the boot, is EXPECTED once untagged (try_lines), or missing.
expect_try_card_log() {
  local file=$CASE_DIR/$1-card-log
  if [ "$2" = none ]; then
    ! board_blob "$TRY_REPORT" card-log "$file" || fail "$1: a log on the card ($TRY_REPORT)"
    return
  fi
  printf '%s\n' "$2" >"$file.expected"
  if ! board_blob "$TRY_REPORT" card-log "$file"; then fail "$1: no log on the card ($TRY_REPORT)"; return; fi
  try_lines "$file"
  expect_same_bytes "$1: the card's log ($TRY_REPORT)" "$file.expected" "$file.lines"
}

# expect_try_left NAME STORED_FILE AUTORUN: the disks after the boot hold
# STORED_FILE alone in the configuration's folder, and the card's script
# (present or gone).
expect_try_left() {
  expect_value "$TRY_REPORT" mount ok
  expect_blob "$TRY_REPORT" stored "$2"
  expect_value "$TRY_REPORT" files config.vesk
  expect_value "$TRY_REPORT" autorun "$3"
}

# The credentials of a device maker's stored configuration of its own.
readonly MAKER_USER='kamera-süd' MAKER_PASSWORD='pässwörd ☂ 9'

# A device maker's tool and stored configuration of their own (another
# layout, the credentials moved and in the other order, UTF-8, mode 0640
# and another owner), on a flash other than the default: the boot ran that
# very file, which reset the device, carrying the credentials, the mode and
# the owner over; the next boot finds the card's script gone and runs
# nothing.
case_maker() {
  local stored=$CASE_DIR/maker.vesk own
  printf '%s\n' '[SYSTÈME]' "Nom : Caméra d'entrée" '[FTP]' "Password : $MAKER_PASSWORD" 'FTP Path : 10.1.2.3' \
    '[Zeit]' 'Zeitzone : Europe/Berlin' "User Name : $MAKER_USER" >"$stored"
  own=$(sha256sum <"$BOARD_DIR/initramfs/stage/usr/sbin/reset_config" | cut -d' ' -f1)
  [ "$(sha256sum <"$RESET_CONFIG_TOOL" | cut -d' ' -f1)" != "$own" ] ||
    not_run "the build's tool is the board's own, byte for byte: which one ran cannot be told"
  try_boot --tool "$RESET_CONFIG_TOOL" --stored "$stored" --stored-mode 0640 --stored-owner 1000:100 --flash "$FLASH"
  expect_value "$TRY_LOG" tool "$(sha256sum <"$RESET_CONFIG_TOOL" | cut -d' ' -f1)"
  expect_value "$TRY_LOG" status 0
  expect_try_log run "Finding:\"User Name\": Got: \"$MAKER_USER\"
Finding:\"Password\": Got: \"********\"
exit status 0"
  expected_factory "$MAKER_USER" "$MAKER_PASSWORD" >"$CASE_DIR/expected-stored"
  expect_try_left run "$CASE_DIR/expected-stored" gone
  expect_try_card_log run "begins
Finding:\"User Name\": Got: \"$MAKER_USER\"
Finding:\"Password\": Got: \"********\"
exit status 0"
  expect_verdict run "$WHOLE_RESET"
  # The new file has the old one's mode and owner.
  [ "$(awk '$NF == "config.vesk" { print $1, $3, $4 }' "$TRY_DEVICE/folder-1" 2>/dev/null)" = '-rw-r----- 1000 100' ] ||
    fail "the stored file's mode and owner are not the old one's: $(cat "$TRY_DEVICE/folder-1" 2>/dev/null)"
  cp "$CASE_DIR/run-card-log" "$CASE_DIR/card-log-after-run"
  again_boot
  expect_value "$TRY_LOG" ran no
  expect_verdict again "$NO_RESET"
  expect_try_left again "$CASE_DIR/expected-stored" gone
  expect_blob "$TRY_REPORT" card-log "$CASE_DIR/card-log-after-run"
}

# Power cuts, each on a device of its own. In the middle of the install (at
# the flash's 4th operation of the run), before the new file's rename: the
# card's log holds the run's first line, and nothing after it, as a run that
# lost its power; the old file stays with the card's script; the next boot
# runs the reset again, whole, and logs it after that line. At the last
# operation before the card's script goes (as an uncut run counts them):
# on JFFS2, after the rename, the new file; on UBIFS the rename is on the
# flash only with that operation, so the old one; either way the script
# still there, and the next boot runs the reset again. One past the run's
# last operation: no cut, which the boot says.
case_cut() {
  local found="Finding:\"User Name\": Got: \"$BOARD_USER\"
Finding:\"Password\": Got: \"********\"" total removed
  TRY_DEVICE=$CASE_DIR/before-rename
  try_boot --cut 4 --flash "$FLASH"
  [ "$(board_cut_after "$TRY_LOG")" = 3 ] || fail "the power was not cut at the flash's 4th operation ($TRY_LOG)"
  expect_value "$TRY_REPORT" mount ok
  expect_value "$TRY_REPORT" autorun present
  expect_try_card_log cut begins
  expect_verdict cut "the stored file is the old one (as the boot found it); $(folder_verdict); $RESET_DUE"
  again_boot
  expect_value "$TRY_LOG" status 0
  expect_try_log again "$found"$'\nexit status 0'
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$CASE_DIR/expected-stored"
  expect_try_left again "$CASE_DIR/expected-stored" gone
  expect_try_card_log again "begins
begins
$found
exit status 0"
  expect_verdict again "$WHOLE_RESET"
  TRY_DEVICE=$CASE_DIR/uncut
  try_boot --flash "$FLASH"
  total=$(board_value "$TRY_LOG" taken)
  removed=$(board_value "$TRY_LOG" taken-at-rm)
  TRY_DEVICE=$CASE_DIR/at-removal
  try_boot --cut "$removed" --flash "$FLASH"
  [ "$(board_cut_after "$TRY_LOG")" = $((removed - 1)) ] ||
    fail "the power was not cut at the flash's operation $removed ($TRY_LOG)"
  if [ "$(board_flash "$FLASH" fs)" = jffs2 ]; then
    expect_verdict last "the stored file is the new one, whole; User Name carried over, Password carried over;\
 $(folder_verdict); $RESET_DUE"
  else
    expect_verdict last "the stored file is the old one (as the boot found it); $(folder_verdict); $RESET_DUE"
  fi
  again_boot
  expect_value "$TRY_LOG" status 0
  expect_try_left last-again "$CASE_DIR/expected-stored" gone
  expect_verdict last-again "$WHOLE_RESET"
  TRY_DEVICE=$CASE_DIR/past-the-last
  try_boot --cut $((total + 1)) --flash "$FLASH" >"$CASE_DIR/past-the-last.out"
  cat "$CASE_DIR/past-the-last.out"
  grep -qx -- "--- no power cut: the run ended after $total flash operations, before the operation $((total + 1))\
 asked for" "$CASE_DIR/past-the-last.out" || fail "a cut past the last operation was not said to be none"
  expect_verdict past "$WHOLE_RESET"
}

# Every cut of one run (try --cut all), as a table: a row for each of the
# uncut run's flash operations, each holding (the old or the new file after
# the cut, and the next boot ending as the uncut run); some rows in the
# install, the old file after some cuts and the new one after others, so
# that the table is seen to tell them apart.
case_cut_all() {
  local cuts=$CASE_DIR/cuts total rows row
  board_try_options --flash "$FLASH" --cut all
  board_try_cuts "$CASE_DIR/device" >"$cuts"
  cat "$cuts"
  total=$(board_value "$CASE_DIR/device/uncut/boot-1.log" taken)
  rows=$(grep -c '^| [0-9]' "$cuts" || true)
  [ "$rows" = "$total" ] || fail "the table has $rows rows, the run $total flash operations"
  while read -r row; do fail "a cut that does not hold: $row"; done < <(grep '^| [0-9]' "$cuts" | grep -v ' | yes |$')
  grep -q '^| [0-9]* | the install, ' "$cuts" || fail "no cut fell in the install"
  grep -q '^| [0-9]* | [^|]* | old, ' "$cuts" || fail "no cut left the old file"
  grep -q '^| [0-9]* | [^|]* | new, whole, ' "$cuts" || fail "no cut left the new file"
}

# folder_verdict: what the verdict says of the configuration's folder the
# last report found.
folder_verdict() {
  board_value "$TRY_REPORT" files | sed 's/^config\.vesk$/alone in its folder/; t; s/^/its folder holds /'
}

# A flash that takes no new file, read-only or full: the install fails,
# the stored configuration and the card's script stay for the next boot,
# which resets the device (a full flash is freed after its run). The card's
# logs of the two failures say why the install failed, and so differ.
case_failed_install() {
  local found="Finding:\"User Name\": Got: \"$BOARD_USER\"
Finding:\"Password\": Got: \"********\"" failed state
  failed="$found
$INSTALL_FAILED
exit status 255"
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$CASE_DIR/expected-stored"
  for state in read-only-flash full-flash; do
    TRY_DEVICE=$CASE_DIR/$state
    try_boot --state "$state" --flash "$FLASH"
    expect_value "$TRY_LOG" status 255
    expect_try_log "$state" "$failed"
    expect_try_left "$state" "$BOARD_USED_CONFIG" present
    expect_try_card_log "$state" "begins"$'\n'"$failed"
    expect_verdict "$state" "the stored file is the old one (as the boot found it); alone in its folder; $RESET_DUE"
    again_boot
    expect_value "$TRY_LOG" status 0
    expect_try_left "$state-again" "$CASE_DIR/expected-stored" gone
    expect_try_card_log "$state-again" "begins
$failed
begins
$found
exit status 0"
    expect_verdict "$state-again" "$WHOLE_RESET"
  done
  # The reason: what follows the failure's line in each card's log.
  local read_only full
  read_only=$(grep "^reset_config\[[0-9]*\]: $INSTALL_FAILED" "$CASE_DIR/read-only-flash-card-log" | cut -d' ' -f2-)
  full=$(grep "^reset_config\[[0-9]*\]: $INSTALL_FAILED" "$CASE_DIR/full-flash-card-log" | cut -d' ' -f2-)
  [ "$read_only" != "$full" ] || fail "the card's logs of a read-only and of a full flash say the same, '$read_only':" \
    "the tool does not say why the install failed"
}

# A locked card with the console at the script's standard input, as a
# BusyBox rcS runs it: the tool's rm, which could ask the terminal before
# removing a file it cannot write and wait for an answer, fails at once;
# the reset itself happens, the card takes no log, and the kernel log says
# so and why. Two more boots with the card still locked (again --state)
# reset it again each.
case_locked_console() {
  try_boot --state locked-card --state console --flash "$FLASH"
  expect_value "$TRY_LOG" status 255
  expect_try_log run "no log on the card: /mnt/sd/reset_config.log cannot be written (Read-only file system)
Finding:\"User Name\": Got: \"$BOARD_USER\"
Finding:\"Password\": Got: \"********\"
rm: can't remove '/mnt/sd/autorun.sh': Read-only file system
unable to remove autorun.sh
exit status 255"
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$CASE_DIR/expected-stored"
  expect_try_left run "$CASE_DIR/expected-stored" present
  expect_try_card_log run none
  expect_verdict run "the stored file is the new one, whole; User Name carried over, Password carried over; alone\
 in its folder; $RESET_DUE"
  # While the card stays locked, every boot resets the device again.
  local boot
  for boot in 2 3; do
    again_boot locked-card
    expect_value "$TRY_LOG" status 255
    expect_try_left "again-$boot" "$CASE_DIR/expected-stored" present
    expect_verdict "again-$boot" "the stored file is the new one, whole; User Name carried over, Password carried\
 over; alone in its folder; $RESET_DUE"
  done
}

# The device's own boot line in place of the card's script (try --boot).
# The read-write guard of docs/integrating.md with a locked card: the
# script is not run, nothing changes, and the reset waits for a card that
# is not locked. The tool run by hand, as the checklist's step 3 asks: its
# own lines and status 0, and the reset done.
case_boot_line() {
  local guard=$CASE_DIR/guard.sh by_hand=$CASE_DIR/by-hand.sh
  sed -n '/^if \[ -f \/mnt\/sd\/autorun.sh \] &&$/,/^fi$/p' "$BOARD_TOP/docs/integrating.md" >"$guard"
  [ -s "$guard" ] || fail "no read-write guard in docs/integrating.md"
  TRY_DEVICE=$CASE_DIR/guarded
  try_boot --boot "$guard" --state locked-card --flash "$FLASH"
  expect_value "$TRY_LOG" status 0
  board_blob "$TRY_LOG" log "$CASE_DIR/guarded-log" || true
  [ ! -s "$CASE_DIR/guarded-log" ] || fail "the guard ran the card's script ($TRY_LOG)"
  expect_try_left guarded "$BOARD_USED_CONFIG" present
  expect_verdict guarded "the stored file is the old one (as the boot found it); alone in its folder; $RESET_DUE"
  echo '/usr/sbin/reset_config </dev/null; echo "status $?"' >"$by_hand"
  TRY_DEVICE=$CASE_DIR/by-hand
  try_boot --boot "$by_hand" --flash "$FLASH"
  printf '%s\n' "$FOUND_LINES" 'status 0' >"$CASE_DIR/expected-by-hand"
  expect_blob "$TRY_LOG" stdout "$CASE_DIR/expected-by-hand"
  expect_verdict by-hand "$WHOLE_RESET"
}

# A tool that never ends: the boot is stopped by its watchdog (set short
# here), and what the disks hold is read and judged all the same: the old
# file, the card's script kept for the next boot.
case_hung() {
  local tool=$CASE_DIR/hung-tool
  printf '#!/bin/sh\nwhile :; do sleep 1; done\n' >"$tool"
  BOARD_BOOT_LIMIT=30 try_boot --tool "$tool" --flash "$FLASH" >"$CASE_DIR/try.out" 2>&1
  cat "$CASE_DIR/try.out"
  grep -q "^--- the boot did not end: the board was stopped by its watchdog after 30 s" "$CASE_DIR/try.out" ||
    fail "no word of the watchdog in what try printed"
  expect_value "$TRY_REPORT" mount ok
  expect_try_left run "$BOARD_USED_CONFIG" present
  expect_verdict run "the stored file is the old one (as the boot found it); alone in its folder; $RESET_DUE"
}

# A device maker's own card script (try --card): the sample with its log
# moved to /mnt/sd/kx9-reset.log. That script runs, and the card's log is
# read where it writes it, without being named.
case_own_card() {
  local card=$CASE_DIR/kx9-autorun.sh
  sed 's|^CARD_LOG=.*|CARD_LOG=/mnt/sd/kx9-reset.log|' "$BOARD_AUTORUN" >"$card"
  ! cmp -s "$card" "$BOARD_AUTORUN" || fail "the sample has no CARD_LOG line to move"
  try_boot --card "$card" --flash "$FLASH" >"$CASE_DIR/try.out"
  cat "$CASE_DIR/try.out"
  grep -qx -- "--- the card's log (/mnt/sd/kx9-reset.log), read from the card after the boot" "$CASE_DIR/try.out" ||
    fail "try did not read the card's log where the card's script writes it"
  expect_value "$TRY_LOG" status 0
  expect_try_card_log run "begins
$FOUND_LINES
exit status 0"
  expect_verdict run "$WHOLE_RESET"
}

# Device makers' runs of scripts/board.sh try on one machine: two started
# at once, then a third once they have ended, each with a device of its own
# (BOARD_TRY_DIR), all on one board cache made from nothing but the
# downloaded packages, so that the first two find every part of it to make
# at the same moment, and the tool's build too. Each ends whole, with the
# stored file and the verdict a try alone gives; the third, on the cache the
# two left, too.
case_tries() {
  local board=$CASE_DIR/board n pid pids=() status
  try_run() {  # try_run N: board.sh try, its output in CASE_DIR/try-N.out
    BOARD_DIR=$board BOARD_TRY_DIR=$CASE_DIR/try-$1 bash "$BOARD_TOP/scripts/board.sh" try --flash "$FLASH" \
      </dev/null >"$CASE_DIR/try-$1.out" 2>&1
  }
  for n in 1 2; do
    try_run "$n" &
    pid=$!
    board_track "$pid" trial
    pids+=("$pid")
  done
  for n in 1 2; do
    status=0
    wait "${pids[n - 1]}" || status=$?
    rm -f "$BOARD_RUNNING/${pids[n - 1]}"
    echo "$status" >"$CASE_DIR/try-$n.status"
  done
  status=0
  try_run 3 || status=$?
  echo "$status" >"$CASE_DIR/try-3.status"
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$CASE_DIR/expected-stored"
  for n in 1 2 3; do
    [ "$(cat "$CASE_DIR/try-$n.status")" = 0 ] ||
      { fail "try $n: exit status $(cat "$CASE_DIR/try-$n.status"): $(tail -n 3 "$CASE_DIR/try-$n.out")"; continue; }
    expect_same_bytes "try $n: the stored file after the boot" "$CASE_DIR/expected-stored" "$CASE_DIR/try-$n/stored-1"
    grep '^=== verdict: ' "$CASE_DIR/try-$n.out" >"$CASE_DIR/try-$n.verdict" ||
      fail "try $n: no verdict ($CASE_DIR/try-$n.out)"
  done
  expect_same_bytes 'the verdicts of try 1 and 3' "$CASE_DIR/try-1.verdict" "$CASE_DIR/try-3.verdict"
  expect_same_bytes 'the verdicts of try 2 and 3' "$CASE_DIR/try-2.verdict" "$CASE_DIR/try-3.verdict"
  echo "try 3, on the cache the two at once left:"
  cat "$CASE_DIR/try-3.out"
}

# --- running -------------------------------------------------------------------------

list_cases() {
  registered_cases
  # By hand, the control and the timed cuts run on any flash.
  [ -z "${BY_HAND:-}" ] || board_flashes | sed 's/^/control./; p; s/^control\./timed./'
}
registered_cases() {
  echo setup
  case $BOARD_ARCH in
    arm64) printf '%s\n' reset.jffs2 together.jffs2 states.jffs2 no_aarch32 oldest_kernel.jffs2 ;;
    *) printf '%s\n' reset.jffs2 oldest_kernel.jffs2
       for kind in together states; do board_flashes | sed "s/^/$kind./"; done
       printf '%s\n' control.jffs2 timed.ubifs-writer maker.ubifs cut.jffs2 cut.ubifs cut_all.jffs2 failed_install.jffs2 \
         locked_console.jffs2 own_card.jffs2 boot_line.jffs2 hung.jffs2 tries.jffs2 ;;
  esac
}
[ "${1:-}" = --list ] || BY_HAND=yes
choose_case "$@"
FLASH=${CASE_NAME#*.}
needs_root "apt-get download into the cache, mknod in the image"
# By hand, the board's own build and a scratch folder beside its cache.
RESET_CONFIG_BUILD=${RESET_CONFIG_BUILD:-$BOARD_TOP/build/$BOARD_PRESET}
BOARD_WORK=${BOARD_WORK:-$BOARD_DIR/by-hand/cases}
load_build_info "$RESET_CONFIG_BUILD"

begin_case "$CASE_NAME" "$BOARD_WORK"
board_track_processes
# Setup makes the board's cache; every other case boots from it, and another
# run may boot from it meanwhile (board_lock).
if [ "$CASE_NAME" = setup ]; then board_lock "$(board_cache_lock)" exclusive
else board_lock "$(board_cache_lock)" shared
fi
[ "$CASE_NAME" = setup ] || board_release_built || not_run "the $BOARD_ARCH board cannot run here"
started=$(date +%s)
"$CASE_FUNCTION"
echo "$CASE_NAME: $(($(date +%s) - started)) s"
end_case
