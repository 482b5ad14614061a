#!/usr/bin/env bash
# Tests of the board's judging functions (tests/board/board_run.sh) on
# outcomes made by hand, without an emulator: the real tool never leaves a
# lost reset, a reset run again that ends otherwise, a state whose check
# hangs or stops the board, a checker slow but live, nor a states case
# without its torn states or its recordings, so the board itself never
# shows that its rules catch them.
#   judge_test.sh --list | CASE
# Taken from the environment: JUDGE_WORK (scratch, by default
# build/host/tests/judge).
# Needs root for nothing.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$top/scripts/lib/test_lib.sh"
# The default build's factory content is the default file's (factory_file_test.sh).
RESET_CONFIG_FACTORY_FILE=$top/config/factory.vesk
# shellcheck source=board_build.sh
source "$here/board_build.sh"
strict_mode

# --- consoles by hand ------------------------------------------------------------

say_value() { printf '@@board %s %s\r\n' "$1" "$2"; }  # as the board's console carries them
say_blob() { printf '@@blob %s %s\r\n' "$1" "$(base64 -w 0 "$2")"; }  # say_blob NAME FILE

# The files a console's lines are made of: the old and the new stored
# configuration, the new one with another FTP address, the card's script and
# a damaged copy of it, a run's lines and beeps, a shell's complaint, and
# nothing.
hand_made_files() {
  local files=$CASE_DIR/files
  mkdir -p "$files"
  cp "$BOARD_USED_CONFIG" "$files/old"
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$files/new"
  sed 's/^FTP Path : .*/FTP Path : 10.9.8.7/' "$files/new" >"$files/other"
  cp "$BOARD_AUTORUN" "$files/script"
  head -c 100 "$BOARD_AUTORUN" >"$files/damaged"
  printf 'reset_config[41]: Finding:"User Name": Got: "%s"\nreset_config[41]: exit status 0\n' "$BOARD_USER" \
    >"$files/log"
  sed 's/exit status 0/exit status 255/' "$files/log" >"$files/failed-log"
  printf 'buzzer -t 3\nbuzzer -t 5\n' >"$files/buzzer"
  printf 'buzzer -t 3\n' >"$files/one-beep"
  echo "sh: can't create /dev/kmsg: Permission denied" >"$files/complaint"
  : >"$files/empty"
}

# uncut_run DIR: the console of a reset that was never cut, in DIR/run.log.
uncut_run() {
  local files=$CASE_DIR/files
  mkdir -p "$1"
  {
    say_value status 0
    say_blob stdout "$files/empty"
    say_blob stderr "$files/empty"
    say_blob log "$files/log"
    say_blob buzzer "$files/buzzer"
    say_blob stored "$files/new"
    say_value files config.vesk
    say_value autorun gone
  } >"$1/run.log"
}

# check_boot DIR STORED SCRIPT FILES [AGAIN...]: the console of the boot
# after a cut, in DIR/check.log: the stored file (a file's name in files/,
# or none), the script (present, gone or damaged), the configuration
# folder's files (commas for spaces) and, where the script is there, the
# reset run again: as the uncut one, but for AGAIN's NAME=FILE or
# NAME:VALUE words (again-stored=other, again-status:255).
check_boot() {
  local dir=$1 stored=$2 script=$3 folder=$4 files=$CASE_DIR/files word
  shift 4
  local -A blobs=([stdout]=empty [stderr]=empty [log]=log [buzzer]=buzzer [stored]=new)
  local -A values=([status]=0 [files]=config.vesk [autorun]=gone)
  for word in "$@"; do
    case $word in
      again-*=*) word=${word#again-}; blobs[${word%%=*}]=${word#*=} ;;
      again-*:*) word=${word#again-}; values[${word%%:*}]=${word#*:} ;;
    esac
  done
  mkdir -p "$dir"
  {
    say_value mount ok
    [ "$stored" = none ] || say_blob stored "$files/$stored"
    say_value files "${folder//,/ }"
    case $script in
      gone) say_value autorun gone ;;
      present) say_value autorun present; say_blob autorun-text "$files/script" ;;
      damaged) say_value autorun present; say_blob autorun-text "$files/damaged" ;;
    esac
    if [ "$script" != gone ]; then
      for word in status files autorun; do say_value "again-$word" "${values[$word]}"; done
      for word in stdout stderr log buzzer stored; do say_blob "again-$word" "$files/${blobs[$word]}"; done
    fi
  } >"$dir/check.log"
}

# expect_faults DIR NAME EXPECTED: DIR's faults (board_outcome_faults) hold
# a line that begins with EXPECTED, or none for "none".
expect_faults() {
  local faults
  faults=$(board_outcome_faults "$1")
  if [ "$3" = none ]; then
    [ -z "$faults" ] || fail "$2: outcome '$(cat "$1/outcome")' judged a fault: ${faults//$'\n'/; }"
  elif ! grep -qF -- "$3" <<<"$faults"; then
    faults=${faults//$'\n'/; }
    fail "$2: outcome '$(cat "$1/outcome")' judged ${faults:-no fault}, expected '$3'"
  fi
}

# --- the cases -------------------------------------------------------------------

# A boot after a cut, judged against the uncut reset (board_judge) and
# found acceptable or not (board_outcome_faults): the stored file alone does
# not make a state good; the old file needs the card's script, whole, and a
# reset run again must end as the uncut one did, in every respect the check
# boot reports.
case_outcomes() {
  local -a cases=(
    # name | stored | script | folder | the reset run again | outcome (; for |) | fault (none: no fault)
    'new-script-gone|new|gone|config.vesk||new;gone;-|none'
    'old-run-again-same|old|present|config.vesk||old;present;same|none'
    'new-script-there-run-again-same|new|present|config.vesk||new;present;same|none'
    'old-script-gone|old|gone|config.vesk||old;gone;-|the old configuration with the autorun script gone'
    'old-script-damaged|old|damaged|config.vesk||old;damaged;same|the old configuration with the autorun script damaged'
    'run-again-installs-other-content|old|present|config.vesk|again-stored=other|old;present;differs: stored|the reset run again differs: stored'
    'run-again-other-status|old|present|config.vesk|again-status:255 again-log=failed-log|old;present;differs: status log|the reset run again differs: status log'
    'run-again-other-beeps|old|present|config.vesk|again-buzzer=one-beep|old;present;differs: buzzer|the reset run again differs: buzzer'
    'run-again-leaves-a-file|old|present|config.vesk|again-files:config.vesk,config.vesk.new|old;present;differs: files|the reset run again differs: files'
    'run-again-keeps-its-script|old|present|config.vesk|again-autorun:present|old;present;differs: autorun|the reset run again differs: autorun'
    'run-again-prints-its-lines|old|present|config.vesk|again-stdout=log|old;present;differs: stdout|the reset run again differs: stdout'
    'run-again-complains|old|present|config.vesk|again-stderr=complaint|old;present;differs: stderr|the reset run again differs: stderr'
    'new-with-a-file-beside|new|gone|config.vesk,config.vesk.new||new;gone;-|the configuration folder holds config.vesk config.vesk.new'
    'lost-empty|empty|present|config.vesk||lost empty;present;same|stored configuration lost empty'
    'lost-missing|none|gone|||lost missing;gone;-|stored configuration lost missing'
  )
  local entry name stored script folder again outcome fault dir
  hand_made_files
  uncut_run "$CASE_DIR/uncut"
  for entry in "${cases[@]}"; do
    IFS='|' read -r name stored script folder again outcome fault <<<"$entry"
    dir=$CASE_DIR/$name
    # shellcheck disable=SC2086 # one word each
    check_boot "$dir" "$stored" "$script" "$folder" $again
    board_judge "$dir" "$CASE_DIR/uncut"
    outcome=${outcome//;/|}
    [ "$(cat "$dir/outcome")" = "$outcome" ] ||
      fail "$name: outcome '$(cat "$dir/outcome")', expected '$outcome'"
    expect_faults "$dir" "$name" "$fault"
  done
}

# A stand-in for the checker's emulator: it checks FAKE_STATES states (3
# unless set) from its kernel arguments' board.from, each as a state left as
# the reset left it; at state 1 it does what FAKE_CHECKER says (hang: never
# ends it; stop: the board stops, as a panic would; between: hangs once
# state 0 is done; slow: takes a second over every state's check; none:
# checks it like the others); and it ends with the board's "done".
fake_checker() {
  cat >"$CASE_DIR/fake-qemu" <<'SCRIPT'
#!/bin/bash
from=0
for word in "$@"; do
  case $word in *board.from=*) from=${word#*board.from=}; from=${from%% *} ;; esac
done
check() {
  printf '@@board state %s begins\r\n' "$1"
  [ "$FAKE_CHECKER" != slow ] || sleep 1
  cat "$FAKE_CHECK"
  printf '@@board state %s ends\r\n' "$1"
}
for ((n = from; n < ${FAKE_STATES:-3}; n++)); do
  if [ "$n" = 1 ]; then
    case $FAKE_CHECKER in
      hang) printf '@@board state 1 begins\r\n'; exec sleep 600 ;;
      stop) printf '@@board state 1 begins\r\n'; exit 0 ;;
      between) exec sleep 600 ;;
    esac
  fi
  check "$n"
done
printf '@@board done\r\n'
SCRIPT
  chmod +x "$CASE_DIR/fake-qemu"
  # shellcheck disable=SC2034 # read by board_qemu_command
  BOARD_QEMU=$CASE_DIR/fake-qemu BOARD_RELEASE=none
}

# hand_made_recording REC N: a recording of N states in REC, each a prefix,
# and the uncut reset it was made of.
hand_made_recording() {
  local n
  mkdir -p "$1"
  echo 'jffs2 tool' >"$1/recorded"
  {
    echo '# state kind prefix missing extra torn mark'
    for ((n = 0; n < $2; n++)); do echo "$n prefix $n - - - reset begins"; done
  } >"$1/states"
  uncut_run "$1"
}

# A recording of three states, checked by one checker, whose check of
# state 1 hangs, or stops the board, or which hangs between two states: that
# state, or every state left, is judged a fault, and the others are judged
# as their checks found them; a checker that checks all three finds none.
case_checker_stopped() {
  local -a cases=(
    # what the checker does at state 1 | state 0's fault | state 1's | state 2's
    'none|none|none|none'
    'hang|none|its check stopped: hung: no end after 2 s|none'
    'stop|none|its check stopped: stopped the board|none'
    'between|none|its check stopped: never checked|its check stopped: never checked'
  )
  local entry mode faults rec n
  hand_made_files
  fake_checker
  check_boot "$CASE_DIR/whole" new gone config.vesk
  # shellcheck disable=SC2034 # read by board_check_states and board_follow_checker
  BOARD_DIR=$CASE_DIR/board BOARD_JOBS=1 BOARD_STATE_LIMIT=2
  board_track_processes
  export FAKE_CHECK=$CASE_DIR/whole/check.log FAKE_CHECKER
  for entry in "${cases[@]}"; do
    IFS='|' read -r mode faults <<<"$entry"
    FAKE_CHECKER=$mode rec=$CASE_DIR/$mode
    hand_made_recording "$rec" 3
    board_check_states "$rec" 2>"$rec/said"
    IFS='|' read -r -a faults <<<"${entry#*|}"
    for n in 0 1 2; do
      expect_faults "$rec/state-$n" "$mode: state $n" "${faults[$n]}"
    done
  done
}

# A checker that is slow but live: six states, each checked in a second,
# six seconds in all, longer than the hang limit (4 s). The limit counts
# from the checker's last state mark, so no state is cut as hung. (The limit
# is read off whole seconds and looked at every half second: a second's
# check leaves it two to spare, with two busy loops on the case's cores too.)
case_checker_slow_but_live() {
  local rec=$CASE_DIR/slow n
  hand_made_files
  fake_checker
  check_boot "$CASE_DIR/whole" new gone config.vesk
  # shellcheck disable=SC2034 # read by board_check_states and board_follow_checker
  BOARD_DIR=$CASE_DIR/board BOARD_JOBS=1 BOARD_STATE_LIMIT=4
  board_track_processes
  export FAKE_CHECK=$CASE_DIR/whole/check.log FAKE_CHECKER=slow FAKE_STATES=6
  hand_made_recording "$rec" 6
  board_check_states "$rec" 2>"$rec/said"
  for n in 0 1 2 3 4 5; do
    expect_faults "$rec/state-$n" "slow: state $n" none
  done
}

# The states case's own check of what was built (board_torn_fault): a
# flash whose table asks for torn states (all on jffs2, 8 on ubifs-writer)
# fails when the recording gave none, as "0 torn" alone would not be
# noticed. (That crash_states builds them for "all" is
# harness.states_built's.)
case_torn_states_asked_for() {
  local -a cases=(
    # flash | what crash_states built | fails
    'jffs2|states 49 prefix 15 inflight 1 torn 33 same 7|no'
    'jffs2|states 16 prefix 15 inflight 1 torn 0 same 0|yes'
    'ubifs-writer|states 88 prefix 61 inflight 3 torn 24 same 0|no'
    'ubifs-writer|states 64 prefix 61 inflight 3 torn 0 same 0|yes'
  )
  local entry flash made fails fault
  for entry in "${cases[@]}"; do
    IFS='|' read -r flash made fails <<<"$entry"
    fault=$(board_torn_fault "$flash" "writes 14 flash 11 card 3"$'\n'"$made")
    if [ "$fails" = yes ] && [ -z "$fault" ]; then fail "$flash, built '$made': no fault"; fi
    if [ "$fails" = no ] && [ -n "$fault" ]; then fail "$flash, built '$made': fault '$fault'"; fi
  done
}

# The states case's check of the recordings its flash's table asks for
# (board_records_fault): every flash of the table asks for at least one, and
# a value that is no whole number of at least 1 (none, 0, a word) is a
# fault, as the case would record nothing, check nothing, and pass.
case_recordings_asked_for() {
  local -a cases=(
    # records | fails
    '1|no' '4|no' '12|no' '|yes' '0|yes' '00|yes' '-1|yes' 'x|yes' '2 3|yes' '1.5|yes' '04|yes'
  )
  local flash entry records fails fault
  for flash in $(board_flashes); do
    fault=$(board_records_fault "$flash" "$(board_flash "$flash" records)")
    [ -z "$fault" ] || fail "the table's $flash: $fault"
  done
  for entry in "${cases[@]}"; do
    IFS='|' read -r records fails <<<"$entry"
    fault=$(board_records_fault ubifs "$records")
    if [ "$fails" = yes ] && [ -z "$fault" ]; then fail "records '$records': no fault"; fi
    if [ "$fails" = no ] && [ -n "$fault" ]; then fail "records '$records': fault '$fault'"; fi
  done
}

choose_case "$@"
default_case_settings JUDGE_WORK judge
run_case "$JUDGE_WORK"
