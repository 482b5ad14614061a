#!/usr/bin/env bash
# Tests of the test harnesses themselves, without an emulator: what the
# board's clean-up may stop, what its cached image depends on, how often it
# asks apt, which boards there are, how a timed cut is judged, how its write
# logs are read and the states of a reset built from them, and how a script
# reports a failed command.
#   harness_test.sh --list | CASE
# Taken from the environment: HARNESS_WORK (scratch, by default
# build/host/tests/harness).
# Needs root for nothing.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
# shellcheck source=../board/board_build.sh
source "$here/../board/board_build.sh"
strict_mode

expect_alive() {  # expect_alive PID WHAT
  kill -0 "$1" 2>/dev/null || fail "$2 (pid $1) was stopped"
}
expect_gone() {  # expect_gone PID WHAT: gone within a second
  wait_until 1 gone "$1" || fail "$2 (pid $1) still runs"
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# A process of this case's own, outside the board's records: the stranger
# whose pid a stale record names. Stopped at the end, if it is still the
# process this case started.
start_stranger() {
  start_background sleep 600
  STRANGER=$BACKGROUND_PID
  STRANGER_START=$(process_start "$STRANGER")
}

# A stand-in for the emulator: takes its arguments and waits.
fake_emulator() {
  printf '#!/bin/sh\nexec sleep 600\n' >"$CASE_DIR/fake-qemu"
  chmod +x "$CASE_DIR/fake-qemu"
  # shellcheck disable=SC2034 # read by board_qemu_command
  BOARD_QEMU=$CASE_DIR/fake-qemu BOARD_RELEASE=none
}

# Records left by a run that ended without its clean-up, and a record of
# this run whose pid now names another process, never lead to a kill; what
# this run started itself is stopped.
case_board_stop_spares_strangers() {
  BOARD_DIR=$CASE_DIR/board
  start_stranger
  mkdir -p "$BOARD_DIR/running/run.ended"
  echo "$STRANGER $STRANGER_START watchdog" >"$BOARD_DIR/running/run.ended/$STRANGER"
  fake_emulator
  board_track_processes
  echo "$STRANGER 1 watchdog" >"$BOARD_RUNNING/$STRANGER"
  board_start "$CASE_DIR" "$CASE_DIR/console.log" board.task=none
  local watchdog=$BOARD_WATCHDOG emulator
  wait_until 2 pgrep -P "$watchdog" >/dev/null || { fail "the emulator stand-in did not start"; return; }
  emulator=$(pgrep -P "$watchdog")
  board_stop_all
  expect_alive "$STRANGER" "the stranger"
  expect_gone "$emulator" "the emulator this run started"
  expect_gone "$watchdog" "its watchdog"
}

# An emulator that outlives its watchdog's limit is stopped, and the script
# is told so in one line.
case_board_watchdog_says_so() {
  BOARD_DIR=$CASE_DIR/board
  fake_emulator
  board_track_processes
  local status=0
  BOARD_BOOT_LIMIT=1 board_boot "$CASE_DIR" "$CASE_DIR/console.log" 2>"$CASE_DIR/stderr" || status=$?
  [ "$status" != 0 ] || fail "a boot stopped by its watchdog counted as finished"
  grep -q 'stopped by its watchdog after 1 s' "$CASE_DIR/stderr" || fail "no word of the watchdog: $(cat "$CASE_DIR/stderr")"
}

# A part of the board's cache is up to date only with its key and its files
# as made: one whose file changed since stops the script, which says so and
# names board.sh clean; one never marked made is made again. board.sh
# clean empties the cache but for the try devices and the bench's results.
case_board_broken_cache_said() {
  local part=$CASE_DIR/board/part status=0
  BOARD_DIR=$CASE_DIR/board
  mkdir -p "$part" "$BOARD_DIR/by-hand/try" "$BOARD_DIR/bench"
  echo image >"$part/flash.img"
  made_from "$part" key-1 flash.img
  up_to_date "$part" key-1 || fail "a part as it was made is not up to date"
  echo changed >"$part/flash.img"
  (up_to_date "$part" key-1) 2>"$CASE_DIR/stderr" || status=$?
  [ "$status" = 2 ] || fail "a part changed since it was made: status $status, expected 2"
  grep -q "the board's cache is broken: $part is not as it was made (bash scripts/board.sh clean" \
    "$CASE_DIR/stderr" || fail "no word of the broken cache: $(cat "$CASE_DIR/stderr")"
  ! up_to_date "$part" key-2 || fail "a part made from another key is up to date"
  [ -z "$(ls -A "$part")" ] || fail "a part to be made again was not emptied: $(ls -A "$part")"
  echo image >"$part/flash.img"
  ! up_to_date "$part" key-2 || fail "a part never marked made is up to date"
  echo image >"$part/flash.img"
  made_from "$part" key-2 flash.img
  board_clean 2>/dev/null
  [ "$(ls -A "$BOARD_DIR")" = "$(printf '%s\n' .lock bench by-hand)" ] ||
    fail "board.sh clean left $(ls -A "$BOARD_DIR" | paste -sd' '), not the lock, bench and by-hand"
}

# Every part of the board is made again when any of its inputs changes: a
# change to any one of them, each in turn, changes the part's key. The
# inputs are named here, not taken from the keys' own lists, so that one
# left out of a key fails the case. Paths are in the case's folder: a copy
# of tests/, scripts/lib/ and examples/, the board's cache (board/) and build (build/).
case_board_image_key_covers_inputs() {
  local -a cases=(
    # the part's key | its inputs
    'board_packages_key|tests/board/board_build.sh tests/board/board_run.sh lists/Packages'
    'board_kernel_key /cache/linux-image.deb|tests/board/board_build.sh tests/board/board_run.sh'
    'board_driver_key /cache/headers.deb|tests/board/board_build.sh tests/board/board_run.sh
      tests/board/block2mtd-flash-chip.patch'
    'board_image_key 6.1.0-0-armmp|tests/board/board_build.sh tests/board/board_run.sh tests/board/init
      tests/board/buzzer tests/board/board-mark tests/fixtures/used.vesk scripts/lib/test_lib.sh
      scripts/lib/binary_facts.sh tests/lib/expected_factory.sh build/reset_config build/factory.vesk board/block2mtd/.key
      build/tests/kernel/old_kernel'
    'board_flash_key|tests/board/board_build.sh tests/board/board_run.sh board/initramfs/.key'
    'board_card_key|tests/board/board_build.sh tests/board/board_run.sh examples/autorun.sh'
    'board_states_tool_key|tests/board/board_build.sh tests/board/board_run.sh tests/board/crash_states.cpp'
  )
  local entry key inputs input before
  cp -r "$here/.." "$CASE_DIR/tests"
  mkdir -p "$CASE_DIR/scripts"
  cp -r "$here/../../scripts/lib" "$CASE_DIR/scripts/lib"
  cp -r "$here/../../examples" "$CASE_DIR/examples"
  mkdir -p "$CASE_DIR/lists" "$CASE_DIR/build" "$CASE_DIR/board/block2mtd" "$CASE_DIR/board/initramfs"
  echo lists >"$CASE_DIR/lists/Packages"
  echo tool >"$CASE_DIR/build/reset_config"
  mkdir -p "$CASE_DIR/build/tests/kernel" && echo launcher >"$CASE_DIR/build/tests/kernel/old_kernel"
  chmod +x "$CASE_DIR/build/tests/kernel/old_kernel"
  cp "$here/../../config/factory.vesk" "$CASE_DIR/build/factory.vesk"
  echo driver >"$CASE_DIR/board/block2mtd/.key"
  echo image >"$CASE_DIR/board/initramfs/.key"
  # shellcheck disable=SC2317 # called by board_image_key
  board_deb() { echo "/cache/$1.deb"; }
  BOARD_SOURCE=$CASE_DIR/tests/board BOARD_TOP=$CASE_DIR BOARD_DIR=$CASE_DIR/board
  BOARD_APT_LISTS=$CASE_DIR/lists BOARD_AUTORUN=$CASE_DIR/examples/autorun.sh
  BOARD_USED_CONFIG=$CASE_DIR/tests/fixtures/used.vesk
  RESET_CONFIG_TOOL=$CASE_DIR/build/reset_config RESET_CONFIG_FACTORY_FILE=$CASE_DIR/build/factory.vesk
  for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' key inputs <<<"$entry" || true
    for input in $inputs; do
      # shellcheck disable=SC2086 # the key's function and its arguments
      before=$($key)
      echo '# changed' >>"$CASE_DIR/$input"
      # shellcheck disable=SC2086
      [ "$($key)" != "$before" ] || fail "${key%% *}: a change to $input keeps the part"
    done
  done
}

# The board's packages are looked up with apt-cache (seconds a call) twice,
# for the kernel's release and for every version, and not again while apt's
# lists stay the same; a change to them looks them up anew.
case_board_packages_looked_up_once() {
  local calls=$CASE_DIR/apt-cache-calls
  mkdir -p "$CASE_DIR/bin" "$CASE_DIR/lists"
  echo one >"$CASE_DIR/lists/Packages"
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '%s\n' '#!/bin/sh' 'echo "$*" >>"$CALLS"' 'case $1 in' \
    '  depends) echo "  Depends: linux-image-6.1.0-9-armmp:armhf" ;;' \
    '  policy) shift; for p; do echo "$p:"; echo "  Installed: (none)"; echo "  Candidate: 1:2.0-1"; done ;;' \
    'esac' >"$CASE_DIR/bin/apt-cache"
  chmod +x "$CASE_DIR/bin/apt-cache"
  local PATH=$CASE_DIR/bin:$PATH CALLS=$calls
  export CALLS
  BOARD_DIR=$CASE_DIR/board BOARD_APT_LISTS=$CASE_DIR/lists
  board_resolve
  [ "$BOARD_RELEASE" = 6.1.0-9-armmp ] || fail "release '$BOARD_RELEASE'"
  [ "${BOARD_VERSIONS[linux-headers-6.1.0-9-common]:-}" = 1:2.0-1 ] || fail "no version of the common headers"
  [ "${BOARD_VERSIONS[busybox-static:armhf]:-}" = 1:2.0-1 ] || fail "no version of BusyBox"
  [ "$(wc -l <"$calls")" = 2 ] || fail "first look-up: $(wc -l <"$calls") apt-cache calls, expected 2"
  : >"$calls"
  board_resolve
  [ ! -s "$calls" ] || fail "unchanged lists: apt-cache was asked again ($(cat "$calls"))"
  [ "$BOARD_RELEASE" = 6.1.0-9-armmp ] || fail "release from the cache '$BOARD_RELEASE'"
  echo two >>"$CASE_DIR/lists/Packages"
  board_resolve
  [ "$(wc -l <"$calls")" = 2 ] || fail "changed lists: $(wc -l <"$calls") apt-cache calls, expected 2"
}

# An architecture the boards do not know stops a board script before it does
# anything, with one line that names the known ones.
case_board_unknown_arch() {
  local status=0
  BOARD_ARCH=sparc bash "$here/../board/board_test.sh" --list >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" || status=$?
  [ "$status" = 2 ] || fail "status $status, expected 2"
  [ ! -s "$CASE_DIR/stdout" ] || fail "it went on: $(cat "$CASE_DIR/stdout")"
  [ "$(cat "$CASE_DIR/stderr")" = "board: unknown BOARD_ARCH 'sparc' (known: armhf arm64)" ] ||
    fail "said: $(cat "$CASE_DIR/stderr")"
}

# board_expect_timed_cut's verdicts on consoles as a cut would leave them.
case_board_timed_cut_judged() {
  local -a cases=(
    # marks seen before the cut | mark | expected | stored | fails
    'reset begins,beep -t 3 begins|beep -t 3 begins|old|old|no'
    'reset begins,beep -t 3 begins,beep -t 3 ends|beep -t 3 begins|old|old|yes'
    'reset begins,beep -t 3 begins,beep -t 3 ends,autorun gone,beep -t 5 begins,beep -t 5 ends,reset ends|beep -t 5 begins|new|new|yes'
    '|beep -t 3 begins|old|old|yes'
    'reset begins,beep -t 3 begins,beep -t 3 ends|autorun gone|any|old|yes'
    'reset begins,beep -t 3 begins,beep -t 3 ends,autorun gone|autorun gone|any|new|no'
    'reset begins,beep -t 3 begins,beep -t 3 ends,autorun gone,beep -t 5 begins|beep -t 5 begins|new|old|yes'
  )
  local entry marks mark expected stored fails dir n=0 outer_dir=$CASE_DIR
  for entry in "${cases[@]}"; do
    IFS='|' read -r marks mark expected stored fails <<<"$entry"
    n=$((n + 1))
    dir=$outer_dir/cut-$n
    mkdir -p "$dir"
    tr ',' '\n' <<<"$marks" | sed '/^$/d; s/^/@@board mark /' >"$dir/run.log"
    echo "$stored|present|same" >"$dir/outcome"
    CASE_DIR=$dir
    board_expect_timed_cut "$dir" "$mark" "$expected" >/dev/null
    CASE_DIR=$outer_dir
    if [ "$fails" = yes ] && [ ! -s "$dir/failures" ]; then fail "case $n ($marks) passed"; fi
    if [ "$fails" = no ] && [ -s "$dir/failures" ]; then fail "case $n ($marks) failed: $(cat "$dir/failures")"; fi
  done
}

# A case that cannot run says why and exits 77, which ctest reads as a skip
# (SKIP_RETURN_CODE): neither a pass nor the status 2 of a failed command.
case_not_run_reads_as_skipped() {
  local status=0
  printf 'source %q\nCASE=probe\nnot_run "no such device"\necho "went on"\n' "$here/../../scripts/lib/test_lib.sh" \
    >"$CASE_DIR/script.sh"
  bash "$CASE_DIR/script.sh" >"$CASE_DIR/out" 2>&1 || status=$?
  [ "$status" = 77 ] || fail "status $status, expected 77"
  [ "$(cat "$CASE_DIR/out")" = 'probe: not run: no such device' ] || fail "said: $(cat "$CASE_DIR/out")"
}

# Two runs of one case at once in the same folder: the second waits for the
# first to end instead of emptying its folder under it, and both pass.
case_runs_of_one_case_take_turns() {
  local first second
  cat >"$CASE_DIR/script.sh" <<SCRIPT
source $(printf '%q' "$here/../../scripts/lib/test_lib.sh")
strict_mode
case_slow() {
  echo "\$1" >"\$CASE_DIR/mine"
  sleep 2
  [ "\$(cat "\$CASE_DIR/mine" 2>&1)" = "\$1" ] || fail "another run took the folder under the case"
  echo "\$(date +%s.%N) \$1" >>$(printf '%q' "$CASE_DIR/ends")
}
CASE_NAME=slow CASE_FUNCTION=case_slow
begin_case slow $(printf '%q' "$CASE_DIR/work")
case_slow "\$1"
end_case
SCRIPT
  bash "$CASE_DIR/script.sh" first >"$CASE_DIR/first.out" 2>&1 &
  first=$!
  wait_until 5 test -s "$CASE_DIR/work/slow/mine" || fail "the first run never began"
  bash "$CASE_DIR/script.sh" second >"$CASE_DIR/second.out" 2>&1 || fail "the second run failed: $(cat "$CASE_DIR/second.out")"
  wait "$first" || fail "the first run failed: $(cat "$CASE_DIR/first.out")"
  second=$(awk '{ print $2 }' "$CASE_DIR/ends" 2>/dev/null | paste -sd' ')
  [ "$second" = 'first second' ] || fail "the runs ended as '$second', expected 'first second'"
  [ ! -e "$CASE_DIR/work/.slow.running" ] || fail "the claim outlived its runs"
}

# A case that needs root, run by another user, is not run: it says so and
# exits 77, for ctest to show it as skipped (the board's exited 2, a
# failure). Each script runs as nobody, its folders in this case's.
case_device_cases_without_root_not_run() {
  local script case status
  needs_root "to run the scripts as another user"
  mkdir -p "$CASE_DIR/work"
  chmod 777 "$CASE_DIR" "$CASE_DIR/work"
  while read -r script case; do
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups env RESET_CONFIG_BUILD="$CASE_DIR/work/build" \
      E2E_WORK="$CASE_DIR/work/e2e" AUTORUN_WORK="$CASE_DIR/work/autorun" BOARD_WORK="$CASE_DIR/work/board" \
      BOARD_DIR="$CASE_DIR/work/board-cache" bash "$here/../$script" "$case" >"$CASE_DIR/out" 2>&1 || status=$?
    [ "$status" = 77 ] || fail "$script $case as nobody: status $status, expected 77: $(cat "$CASE_DIR/out")"
    grep -q "^$case: not run: needs root" "$CASE_DIR/out" || fail "$script $case as nobody said: $(cat "$CASE_DIR/out")"
  done <<'SCRIPTS'
e2e/e2e_test.sh ends.fifo_config
e2e/autorun_test.sh card_flush_hangs
board/board_test.sh reset.jffs2
SCRIPTS
}

# lint.sh refuses a check it does not know, or a wrong number of
# arguments, with its usage and status 2, before it installs anything
# (stand-ins for the package tools, first on PATH, record any call).
case_lint_refuses_unknown_checks() {
  local refused
  recording_stand_ins apt-get apt-cache
  for refused in '' manual 'clang-tidy' 'shellcheck extra' 'cppcheck a b'; do
    expect_refused lint.sh "$refused"
  done
  [ ! -e "$CASE_DIR/called" ] || fail "lint.sh installed before it refused: $(paste -sd, "$CASE_DIR/called")"
}

# recording_stand_ins PROGRAM...: each PROGRAM in CASE_DIR/bin, which records
# its call in CASE_DIR/called and fails.
recording_stand_ins() {
  local program
  mkdir -p "$CASE_DIR/bin"
  for program in "$@"; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$program" "$CASE_DIR" >"$CASE_DIR/bin/$program"
    chmod +x "$CASE_DIR/bin/$program"
  done
}

# expect_refused SCRIPT WORDS: scripts/SCRIPT given WORDS (one argument a
# word), with the stand-ins first on PATH, exits 2 with its usage.
expect_refused() {
  local status=0
  # shellcheck disable=SC2086 # one argument a word
  PATH=$CASE_DIR/bin:$PATH bash "$here/../../scripts/$1" $2 >"$CASE_DIR/stdout" \
    2>"$CASE_DIR/stderr" </dev/null || status=$?
  [ "$status" = 2 ] || fail "$1 $2: status $status, expected 2"
  grep -q "^usage: $1" "$CASE_DIR/stderr" || fail "$1 $2: no usage: $(cat "$CASE_DIR/stderr")"
}

# test.sh and bench.sh take no argument: one given is refused with the
# script's usage and status 2 before anything is installed, added, built,
# tested or measured (stand-ins for those tools, first on PATH, record any
# call).
case_scripts_of_no_argument_refuse_one() {
  local refused script
  recording_stand_ins apt-get apt-cache dpkg cmake ctest valgrind gdb
  for script in test.sh bench.sh; do
    for refused in --help host 'host fuzz'; do
      expect_refused "$script" "$refused"
    done
  done
  [ ! -e "$CASE_DIR/called" ] || fail "a script went on before it refused: $(paste -sd, "$CASE_DIR/called")"
}

# The tests' packages on a fresh machine (no foreign architecture, nothing
# installed), as CI's run meets it: every foreign architecture added, then
# one apt-get update, then one install of every test package. Stand-ins
# for dpkg, dpkg-query, apt-get and flock, first on PATH, record the calls.
case_test_packages_on_a_fresh_machine() {
  local program expected
  mkdir -p "$CASE_DIR/bin"
  for program in dpkg apt-get; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\n' "$program" "$CASE_DIR" >"$CASE_DIR/bin/$program"
  done
  # dpkg knows no foreign architecture; dpkg-query, no package.
  printf '[ "$1" != --print-architecture ] || echo amd64\n' >>"$CASE_DIR/bin/dpkg"
  printf '#!/bin/sh\nexit 1\n' >"$CASE_DIR/bin/dpkg-query"
  printf '#!/bin/sh\nshift\nexec "$@"\n' >"$CASE_DIR/bin/flock"
  chmod +x "$CASE_DIR"/bin/*
  PATH=$CASE_DIR/bin:$PATH bash -c 'source "$1"; ensure_test_packages; declare -p TEST_PACKAGES >"$2"' \
    sh "$here/../../scripts/packages.sh" "$CASE_DIR/packages" >"$CASE_DIR/stdout" 2>&1 ||
    fail "ensure_test_packages failed: $(cat "$CASE_DIR/stdout")"
  # shellcheck source=/dev/null
  source "$CASE_DIR/packages"
  {
    for program in armhf armel arm64; do echo "dpkg --add-architecture $program"; done
    echo 'apt-get update -q'
    echo "apt-get install -y -q ${TEST_PACKAGES[*]}"
  } >"$CASE_DIR/expected-calls"
  grep -v '^dpkg --print' "$CASE_DIR/called" >"$CASE_DIR/calls" || true
  expect_same_bytes 'the package calls' "$CASE_DIR/expected-calls" "$CASE_DIR/calls"
}

# A command that fails in a script under strict_mode ends it, naming the
# command and where it stood.
case_error_policy_names_the_command() {
  local status=0
  printf 'source %q\nstrict_mode\nstep() { false; echo "went on"; }\nstep\n' "$here/../../scripts/lib/test_lib.sh" >"$CASE_DIR/script.sh"
  bash "$CASE_DIR/script.sh" >"$CASE_DIR/out" 2>&1 || status=$?
  [ "$status" = 2 ] || fail "status $status, expected 2"
  grep -q "error: 'false' failed with status 1 (script.sh:3)" "$CASE_DIR/out" || fail "said: $(cat "$CASE_DIR/out")"
  ! grep -q 'went on' "$CASE_DIR/out" || fail "the script went on after the failure"
}

# A test script runs a case by hand as ctest runs it: its build and scratch
# folder default to the host build's (here a build folder of the case's
# own, so as not to share the project's); a case that cannot run says what
# it needs and exits 77; a listing cut short by its reader says nothing.
case_script_case_by_hand() {
  local e2e=$here/../e2e/e2e_test.sh status=0
  env -u HARNESS_WORK RESET_CONFIG_BUILD="$CASE_DIR/build" bash "$here/harness_test.sh" \
    error_policy_names_the_command >"$CASE_DIR/by-hand.out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "a harness case by hand: status $status: $(cat "$CASE_DIR/by-hand.out")"
  [ -d "$CASE_DIR/build/tests/harness/error_policy_names_the_command" ] ||
    fail "a harness case by hand left no folder in the build's tests/harness"
  status=0
  env -u E2E_WORK RESET_CONFIG_BUILD="$CASE_DIR/none" bash "$e2e" ends.fifo_config >"$CASE_DIR/e2e.out" 2>&1 ||
    status=$?
  [ "$status" = 77 ] || fail "an e2e case without a build: status $status, expected 77"
  grep -qE '^ends\.fifo_config: not run: needs (root|a configured build)' "$CASE_DIR/e2e.out" ||
    fail "an e2e case without a build said: $(cat "$CASE_DIR/e2e.out")"
  { bash "$e2e" --list 2>"$CASE_DIR/list.err" || true; } | head -n 1 >/dev/null
  [ ! -s "$CASE_DIR/list.err" ] || fail "e2e_test.sh --list | head -n 1 said: $(cat "$CASE_DIR/list.err")"
}

# --- lint.sh figures on documents and sources made wrong ------------------------------

# lint_copy: what lint.sh figures and lists read, copied into CASE_DIR/top, with the
# project's build folder linked in (the dynamic builds it reads glibc's
# need from).
lint_copy() {
  local top=$here/../..
  rm -rf "$CASE_DIR/top"
  mkdir -p "$CASE_DIR/top"
  cp -r "$top/README.md" "$top/CHANGELOG.md" "$top/CMakeLists.txt" "$top/CMakePresets.json" "$top/docs" \
    "$top/src" "$top/config" "$top/cmake" "$top/scripts" "$top/tests" "$CASE_DIR/top/"
  ln -s "$top/build" "$CASE_DIR/top/build"
}

# expect_lint_figures_fails TABLE [CHECK]: for each row of TABLE
# ("name|edit|line"), lint.sh CHECK (by default figures) on a fresh copy
# that the shell command edit changed (run in the copy) fails, with line in
# what it says; the copy unchanged passes. An edit holds no "|" (sed's \x7c
# stands for one).
expect_lint_figures_fails() {
  local check=${2:-figures} name edit line status
  lint_copy
  bash "$CASE_DIR/top/scripts/lint.sh" "$check" >"$CASE_DIR/lint.out" 2>&1 ||
    { fail "lint.sh $check fails on the project as it is: $(cat "$CASE_DIR/lint.out")"; return; }
  while IFS='|' read -r name edit line; do
    lint_copy
    (cd "$CASE_DIR/top" && eval "$edit")
    status=0
    bash "$CASE_DIR/top/scripts/lint.sh" "$check" >"$CASE_DIR/lint.out" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
      fail "$name: lint.sh $check passed"
    elif ! grep -qF -- "$line" "$CASE_DIR/lint.out"; then
      fail "$name: status $status without the line '$line': $(cat "$CASE_DIR/lint.out")"
    fi
  done <<<"$1"
}

# A copy of a bound, a length or a status that is not the code's fails,
# wherever it stands, in digits or in words; so does a change to the code
# that the documents do not follow.
# lint.sh lists: a preset table or a case name that CMakePresets.json or
# the test scripts do not have, a table of a suite's cases short of one, a
# preset's setting in building.md that its preset does not make, a board
# whose preset registers another board's tests or none, a family of
# end-to-end cases that testing.md names or leaves out wrongly, or a file
# that the layout (docs/layout.md) leaves out.
# name | the mistake made by hand | a line lint.sh lists must say
case_lint_lists() {
  expect_lint_figures_fails 'preset-renamed|sed -i "s/^\x7c \`sanitize\` /\x7c \`sanitise\` /" docs/building.md|docs/building.md: names the preset sanitise, which CMakePresets.json has not
preset-left-out|sed -i "/^\x7c \`fuzz\` /d" docs/testing.md|docs/testing.md: leaves out the test preset fuzz
preset-added|sed -i "/\"configurePresets\": \[/a {\"name\": \"debug\", \"inherits\": \"host\"}," CMakePresets.json|docs/building.md: leaves out the configure preset debug
case-renamed|sed -i "s/board\.cut\.jffs2/board.cut.ubifs-writer/" docs/testing.md|names the case board.cut.ubifs-writer, which no test script lists
case-pattern-of-none|sed -i "s/board\.together\.FLASH/board.apart.FLASH/" docs/testing.md|names the case board.apart.FLASH, which no test script lists
table-short|sed -i "/^\x7c \`release\.maker_release\` /d" docs/release.md|docs/release.md: its table of release cases leaves out release.maker_release
setting-in-another-preset|sed -i "s/(\`OFF\` in \`sanitize\`)/(\`OFF\` in \`fuzz\`)/" docs/building.md|docs/building.md: says RESET_CONFIG_CHECK_FOOTPRINT is OFF in fuzz, where CMakePresets.json gives it otherwise
setting-in-one-more|sed -i "s/(\`ON\` in \`armhf-static\`, \`arm64-static\`)/(\`ON\` in \`armhf-static\`, \`armel-static\`, \`arm64-static\`)/" docs/building.md|docs/building.md: says RESET_CONFIG_BOARD is ON in armel-static, where CMakePresets.json gives it otherwise
setting-of-static-presets|sed -i "s/(\`static\` in \`-static\` presets)/(\`shared\` in \`-static\` presets)/" docs/building.md|docs/building.md: says RESET_CONFIG_LINKAGE is shared in host-static, where CMakePresets.json gives it otherwise
family-renamed|sed -i "s/\`temp_files\`, \`ends\`)/\`temp_files\`, \`endings\`)/" docs/testing.md|docs/testing.md: names the family endings, which tests/e2e/e2e_test.sh has not
family-added|sed -i "s/^readonly FAMILIES=(lookups /readonly FAMILIES=(lookups extras /; s/^declare -A TABLES=()\$/declare -A TABLES=([extras]=\"one x\")/" tests/e2e/e2e_test.sh|docs/testing.md: leaves out the family extras
layout-file-added|touch src/new_module.cpp|docs/layout.md: the layout leaves out src/new_module.cpp
layout-row-removed|sed -i "/^\x7c \`src\/report\.\*\` /d" docs/layout.md|docs/layout.md: the layout leaves out src/report.hpp
board-preset-swapped|sed -i "s/qemu-aarch64-static  arm64-static/qemu-aarch64-static  armhf-static/" tests/board/board_run.sh|the arm64 board runs armhf-static, whose board tests are the armhf board'"'"'s
board-preset-without-board|sed -i "s/qemu-arm-static      armhf-static/qemu-arm-static      armel-static/" tests/board/board_run.sh|the armhf board runs armel-static, which has no board tests' lists
}

# name | the mistake made by hand | a line lint.sh figures must say
case_lint_figures_code() {
  expect_lint_figures_fails 'lock-in-page|sed -i "s/After 10 seconds of waiting/After 11 seconds of waiting/" docs/reset_config.8|docs/reset_config.8: says '"'"'After 11 seconds of waiting'"'"', where src/bounds.hpp gives lock 10
lock-in-code|sed -i "s/kLockWait = 10.000/kLockWait = 11'"'"'000/; s/== 153.000/== 154'"'"'000/" src/bounds.hpp|docs/behaviour.md: says '"'"'the lock 10 s'"'"', where src/bounds.hpp gives lock 11
pause-in-words|sed -i "s/Pauses one second/Pauses two seconds/" docs/behaviour.md|docs/behaviour.md: says '"'"'Pauses two seconds'"'"', where src/bounds.hpp gives pause 1
pause-as-a-second|sed -i "s/two beeps and a second/two beeps and two seconds/" docs/integrating.md|docs/integrating.md: says '"'"'beeps and two seconds'"'"'
longest|sed -i "s/takes 153 s/takes 152 s/" docs/reset_config.8|docs/reset_config.8: says '"'"'a run takes 152 s at most'"'"'
user-name-length|sed -i "s/at most 87 bytes/at most 86 bytes/" docs/behaviour.md|where src/config_lookup.hpp gives user 87
piece-in-code|sed -i "s/kPieceLength = 99/kPieceLength = 100/" src/config_lookup.hpp|docs/behaviour.md: says '"'"'88 for Password'"'"', where src/config_lookup.hpp gives password 89
failed-status|sed -i "s/255 means a step failed/254 means a step failed/" README.md|README.md: says '"'"'254 means a step failed'"'"', where src/reset_config.cpp gives failed 255
separator|sed -i "s/starts three bytes after/starts four bytes after/" docs/behaviour.md|docs/behaviour.md: says '"'"'starts four bytes after'"'"', where src/config_file.hpp gives separator 3
wording-lost|sed -i "s/stayed locked for 10 seconds/stayed locked too long/" docs/reset_config.8|docs/reset_config.8: does not state lock in the words lint.sh reads there'
}

# A version, a limit or the factory file's shape that is not its source's
# fails: the toolchain's, the built tools', the build's, the default file's.
case_lint_figures_build() {
  expect_lint_figures_fails 'glibc|sed -i "s/glibc 2\.[0-9]*/glibc 2.36/" docs/building.md|docs/building.md: says '"'"'glibc 2.36'"'"', where objdump -T
ld|sed -i "s/GNU ld 2.39/GNU ld 2.38/" docs/building.md|docs/building.md: says '"'"'GNU ld 2.38 or newer'"'"', where src/CMakeLists.txt gives ld 2.39
ld-toolchain|sed -i "s/GNU ld 2.39/GNU ld 9.99/" docs/building.md src/CMakeLists.txt|src/CMakeLists.txt: ld 9.99 is named the oldest with --package-metadata, but ld.bfd
lld-toolchain|sed -i "s/LLVM lld 15/LLVM lld 1/" docs/building.md src/CMakeLists.txt|src/CMakeLists.txt: lld 1 is named the oldest with --package-metadata, but ld.lld
demo-linux|sed -i "s/(Linux 6.7 or later, not in a chroot)/(Linux 6.8 or later, not in a chroot)/" scripts/demo.sh|docs/building.md: says '"'"'needs Linux 6.7 or later'"'"', where scripts/demo.sh gives demo_linux 6.8
cmake|sed -i "s/CMake 3.25 or newer/CMake 3.24 or newer/" docs/building.md|docs/building.md: says '"'"'CMake 3.24 or newer'"'"'
limit|sed -i "s/at most 4096 bytes/at most 4095 bytes/" docs/building.md|where cmake/factory_content.cmake gives limit 4096
lines|sed -i "s/^23 lines/24 lines/" docs/reset_config.8|docs/reset_config.8: says '"'"'24 lines with the credentials'"'"'
address|sed -i "s/^FTP Path : .*/FTP Path : 10.1.1.1/" config/factory.vesk|where config/factory.vesk gives address 10.1.1.1
page|sed -i "s/common-page-size=65536/common-page-size=16384/" cmake/toolchains/aarch64-linux-musl.cmake|docs/building.md: says '"'"'the 64 KiB alignment'"'"', where cmake/toolchains/aarch64-linux-musl.cmake gives page_kib 16
not-run|sed -i "s/says why and exits 77/says why and exits 78/" docs/testing.md|docs/testing.md: says '"'"'cannot run on the machine says why and exits 78'"'"', where scripts/lib/test_lib.sh gives not_run 77
oldest-kernel|sed -i "s/^oldest .*/oldest 2.6.16 2.6.16 3.8/" tests/kernel/system_calls.txt|docs/building.md: says '"'"'arm64-static (64-bit ARM) 3.7'"'"', where tests/kernel/system_calls.txt gives kernel_arm64 3.8
call-kernel|sed -i "s/^statx .*/statx 4.12 4.12 4.12/" tests/kernel/system_calls.txt|docs/building.md: says '"'"'statx 4.11'"'"', where tests/kernel/system_calls.txt gives call_statx 4.12'
}

# The digests, the date and the messages: a wrong one fails, and so does a
# document that no longer shows what lint.sh reads.
case_lint_figures_documents() {
  expect_lint_figures_fails 'page-digest-wrong|sed -i "s/\"sha256:[0-9a-f]*\"/\"sha256:$(printf %064d 0)\"/" docs/reset_config.8|docs/reset_config.8:
page-digest-skipped|sed -i "s/\"factory\":\"sha256:[0-9a-f]*\"/\"factory\":\"\"/" docs/reset_config.8|docs/reset_config.8: shows no factory digest in its version note
date|sed -i "s/^\.Dd .*/.Dd January 1, 2020/" docs/reset_config.8|docs/reset_config.8: .Dd January 1, 2020
message-wrong|sed -i "s/unable to open temp.vesk\` /unable to open temp.txt\` /" docs/behaviour.md|docs/behaviour.md: quotes '"'"'unable to open temp.txt'"'"'
figure-of-no-source|echo "A reset then waits 7 s more." >>docs/integrating.md|docs/integrating.md: states '"'"'7 s'"'"', which lint.sh holds to no source
messages-none-read|sed -i "s/^\\x7c \`\([^\`]*\)\` /\\x7c \"\1\" /" docs/behaviour.md|docs/behaviour.md: no message read from its table of messages'
}

# lint.sh mandoc, which a release runs on its manual page, holds the page's
# figures as figures does.
case_lint_mandoc_page_figures() {
  expect_lint_figures_fails 'lock|sed -i "s/After 10 seconds of waiting/After 11 seconds of waiting/" docs/reset_config.8|docs/reset_config.8: says '"'"'After 11 seconds of waiting'"'"', where src/bounds.hpp gives lock 10
wording-lost|sed -i "s/pieces of at most 99/pieces no longer than 99/" docs/reset_config.8|docs/reset_config.8: does not state piece in the words lint.sh reads there' mandoc
}

# --- the write log and the states built from it (crash_states) ------------------------

# The board's program that reads write logs and builds states, made here as
# the board's build makes it.
states_tool() {
  BOARD_STATES_TOOL=$CASE_DIR/tools/crash_states
  board_states_tool 2>/dev/null
}

# le BYTES N: N as BYTES bytes, little-endian.
le() {
  local i
  for ((i = 0; i < $1; i++)); do printf "\\x$(printf %02x $(($2 >> (8 * i) & 255)))"; done
}
zeros() { head -c "$1" /dev/zero; }

# Logs by hand, in the dm-log-writes format: log_super ENTRIES makes the
# superblock (512-byte sectors), log_entry SECTOR SECTORS FLAGS [DATA_LEN] an
# entry's sector; the data written follows as whole sectors.
log_super() { le 8 $((0x6a736677736872)); le 8 1; le 8 "$1"; le 4 512; zeros $((512 - 28)); }
log_entry() { le 8 "$1"; le 8 "$2"; le 8 "$3"; le 8 "${4:-0}"; zeros $((512 - 32)); }
sector_of() { printf '%s' "$1"; zeros $((512 - ${#1})); }  # sector_of TEXT: TEXT, then zeros

# crash_states reads the entries of a log written by hand (writes, a
# flush, a discard, a write with FUA, entries past the superblock's count,
# which it made at its last flush), and replays its writes on an image;
# a log it cannot read whole stops it with one line that says why.
case_write_log_read() {
  local log=$CASE_DIR/write.log status
  states_tool
  {
    log_super 3
    log_entry 2 1 0; sector_of one
    log_entry 0 0 1
    log_entry 4 2 2; sector_of two; sector_of three
    log_entry 6 1 4
    log_entry 1 1 0; sector_of four
  } >"$log"
  printf '%s\n' 'sector size 512, 5 entries, 3 at the last flush' '0 write 1024 512' '1 flush' \
    '2 write 2048 1024 fua' '3 discard 3072 512' '4 write 512 512' >"$CASE_DIR/expected"
  "$BOARD_STATES_TOOL" entries "$log" >"$CASE_DIR/actual"
  expect_same_bytes 'the entries' "$CASE_DIR/expected" "$CASE_DIR/actual"
  zeros 4096 | tr '\0' x >"$CASE_DIR/image"
  { head -c 512 "$CASE_DIR/image"; sector_of four; sector_of one; head -c 512 "$CASE_DIR/image"
    sector_of two; sector_of three; head -c 1024 "$CASE_DIR/image"; } >"$CASE_DIR/expected-image"
  "$BOARD_STATES_TOOL" replay "$log" "$CASE_DIR/image"
  expect_same_bytes 'the image replayed' "$CASE_DIR/expected-image" "$CASE_DIR/image"
  local -a cases=(
    # name | the log, as shell commands | what it says
    "not-a-log|sector_of hello|not a write log (magic)"
    "version-2|le 8 \$((0x6a736677736872)); le 8 2; le 8 0; le 4 512; zeros 484|log version 2, not 1"
    "entry-cut-short|head -c 700 < <(log_super 0; log_entry 2 1 0)|entry 0 is cut short"
    "data-cut-short|log_super 0; log_entry 2 2 0; sector_of one|entry 0: its data is cut short"
    "a-mark|log_super 0; log_entry 0 0 8 5; sector_of mark|entry 0: flags 0x8 (marks and other flags are not written by QEMU)"
    "counted-more|log_super 2; log_entry 2 1 0; sector_of one|the superblock counts 2 entries, the log holds 1"
  )
  local entry name commands says
  for entry in "${cases[@]}"; do
    IFS='|' read -r name commands says <<<"$entry"
    eval "$commands" >"$CASE_DIR/$name.log"
    status=0
    "$BOARD_STATES_TOOL" entries "$CASE_DIR/$name.log" >/dev/null 2>"$CASE_DIR/$name.err" || status=$?
    [ "$status" = 2 ] || fail "$name: status $status, expected 2"
    [ "$(cat "$CASE_DIR/$name.err")" = "crash_states: $CASE_DIR/$name.log: $says" ] ||
      fail "$name: said '$(cat "$CASE_DIR/$name.err")'"
  done
}

# A recording made by hand: a flash of 4 sectors, a card of 2 and a marker
# disk; before the reset a mark, then the mark "reset begins", two writes to
# the flash (its sectors 0 and 2) one after the other, and two to the card in flight together
# (the second done first), then a mark. Its states: every prefix, the mix of
# the card's writes that is no prefix, and each flash write torn three ways
# (crash_states.cpp); the checker's disk gives each of them as crash_states
# image does, when its index is followed as the board follows it.
case_states_built() {
  local rec=$CASE_DIR/rec
  states_tool
  mkdir -p "$rec"
  printf '%s\n' 'flash 0 2048' 'card 2048 1024' 'marker 3072 512' >"$rec/layout"
  { zeros 2048 | tr '\0' '\377'; zeros 1536; } >"$rec/start.img"
  {
    log_super 0
    log_entry 6 1 0; sector_of boot
    log_entry 6 1 0; sector_of 'reset begins'
    log_entry 0 1 0; printf 'ABCD'; zeros 508 | tr '\0' '\377'
    log_entry 2 1 0; printf '\017\360'; zeros 510 | tr '\0' '\377'
    log_entry 4 1 0; sector_of card-0
    log_entry 5 1 0; sector_of card-1
    log_entry 6 1 0; sector_of 'reset ends'
  } >"$rec/write.log"
  trace_write() { echo "virtio_blk_handle_write vdev $1 req $2 sector $3 nsectors 1"; }
  trace_done() { echo "virtio_blk_rw_complete vdev $1 req $2 ret 0"; }
  {
    trace_write 0xm 0x1 0; trace_done 0xm 0x1
    echo 'virtio_blk_rw_complete vdev 0xf req 0x9 ret 0'  # a read
    trace_write 0xm 0x1 0; trace_done 0xm 0x1
    trace_write 0xf 0x2 0; trace_done 0xf 0x2
    trace_write 0xf 0x2 2; trace_done 0xf 0x2
    trace_write 0xc 0x3 0; trace_write 0xc 0x4 1; trace_done 0xc 0x4; trace_done 0xc 0x3
    trace_write 0xm 0x1 0; trace_done 0xm 0x1
  } >"$rec/trace.log"
  "$BOARD_STATES_TOOL" build "$rec" >"$CASE_DIR/made"
  printf '%s\n' 'writes 4 flash 2 card 2' 'states 12 prefix 5 inflight 1 torn 6 same 5' >"$CASE_DIR/expected-made"
  expect_same_bytes 'what the states are made of' "$CASE_DIR/expected-made" "$CASE_DIR/made"
  printf '%s\n' "# state kind prefix missing extra torn mark (crash_states build $rec all)" \
    '0 prefix 0 - - - reset begins' '1 torn 0 - - 1:first reset begins' '2 torn 0 - - 1:second reset begins' \
    '3 torn 0 - - 1:random reset begins' '4 prefix 1 - - - reset begins' '5 torn 1 - - 2:first reset begins' \
    '6 torn 1 - - 2:second reset begins' '7 torn 1 - - 2:random reset begins' '8 prefix 2 - - - reset begins' \
    '9 prefix 3 - - - reset begins' '10 inflight 2 - 4 - reset begins' '11 prefix 4 - - - reset begins' \
    >"$CASE_DIR/expected-states"
  expect_same_bytes 'the states' "$CASE_DIR/expected-states" "$rec/states"
  # State 10: the flash's two writes, and of the card the second write alone.
  "$BOARD_STATES_TOOL" image "$rec" 10 "$CASE_DIR"
  { printf ABCD; zeros 1020 | tr '\0' '\377'; printf '\017\360'; zeros 1022 | tr '\0' '\377'; } \
    >"$CASE_DIR/expected-flash"
  { zeros 512; sector_of card-1; } >"$CASE_DIR/expected-card"
  expect_same_bytes 'state 10: the flash' "$CASE_DIR/expected-flash" "$CASE_DIR/flash.img"
  expect_same_bytes 'state 10: the card' "$CASE_DIR/expected-card" "$CASE_DIR/card.img"
  follow_checker_disk "$rec"
  # The flash table's torn column, as board_states passes it: "all" is every
  # flash write, as no limit is; a number chooses that many.
  local limit made torn
  for limit in all:6 2:6 1:3 0:0; do
    made=$("$BOARD_STATES_TOOL" build "$rec" "${limit%:*}")
    torn=$(sed -n 's/.* torn \([0-9]*\) .*/\1/p' <<<"$made")
    [ "$torn" = "${limit#*:}" ] || fail "crash_states build REC ${limit%:*}: $torn torn states, expected ${limit#*:}"
  done
}

# follow_checker_disk REC: REC's checker disk followed as the board's
# checker follows it (tests/board/init), each state's disks compared with
# what crash_states image makes of it.
follow_checker_disk() {
  local rec=$1 disk=$1/states.img bytes data what a b c d n=0
  read -r _ bytes data < <(head -n1 "$disk")
  mkdir -p "$CASE_DIR/checker" "$CASE_DIR/alone"
  while read -r what a b c d; do
    case $what in
      base) dd if="$disk" of="$CASE_DIR/checker/$a.img" bs=512 skip=$((data + b / 512)) count=$((c / 512)) status=none ;;
      put) dd if="$disk" of="$CASE_DIR/checker/$a.img" bs=512 skip=$((data + d / 512)) seek=$((b / 512)) \
             count=$((c / 512)) conv=notrunc status=none ;;
      check)
        [ "$a" = "$n" ] || fail "the checker's disk gives state $a after state $((n - 1))"
        "$BOARD_STATES_TOOL" image "$rec" "$a" "$CASE_DIR/alone"
        cmp -s "$CASE_DIR/checker/flash.img" "$CASE_DIR/alone/flash.img" || fail "state $a: the checker's flash differs"
        cmp -s "$CASE_DIR/checker/card.img" "$CASE_DIR/alone/card.img" || fail "state $a: the checker's card differs"
        n=$((n + 1)) ;;
    esac
  done < <(dd if="$disk" bs=512 skip=1 status=none | head -c "$bytes")
  [ "$n" = "$(grep -c '^[0-9]' "$rec/states")" ] || fail "the checker's disk gives $n states"
}

# --- the checks every test script shares ------------------------------------------

# A case of its own, in a script of its own, that runs COMMAND... as its one
# check; its output in CASE_DIR/NAME.out, its exit status in STATUS.
run_as_case() {  # run_as_case NAME COMMAND...
  local name=$1
  shift
  STATUS=0
  # shellcheck disable=SC2016 # expanded by the script
  printf '%s\n' "source $(printf %q "$here/../../scripts/lib/test_lib.sh")" strict_mode \
    "begin_case $(printf %q "$name") $(printf %q "$CASE_DIR")" '"$@"' end_case >"$CASE_DIR/$name.sh"
  bash "$CASE_DIR/$name.sh" "$@" >"$CASE_DIR/$name.out" 2>&1 || STATUS=$?
}

# A case runs in the C locale and in UTC whatever its caller's, and so does
# every program it starts: ls and sort order names alike on every machine.
case_case_runs_in_c_locale_and_utc() {
  LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=Asia/Tokyo run_as_case locale printenv LC_ALL TZ
  [ "$STATUS" = 0 ] || fail "the case ended with status $STATUS: $(head -n 3 "$CASE_DIR/locale.out")"
  [ "$(head -n 2 "$CASE_DIR/locale.out" | paste -sd' ')" = 'C UTC' ] ||
    fail "a case's programs got LC_ALL and TZ: $(head -n 2 "$CASE_DIR/locale.out" | paste -sd' '), expected C UTC"
}

# expect_same_bytes passes files equal byte for byte, and fails the case on
# any other pair, with a line that names what differs.
case_expect_same_bytes_verdicts() {
  local -a cases=(
    # name | expected (printf format, or "none": no file) | actual | fails
    'equal|line one\nline two\n|line one\nline two\n|no'
    'both-empty|||no'
    'one-byte-different|line one\nline two\n|line one\nline twO\n|yes'
    'missing-final-newline|line one\nline two\n|line one\nline two|yes'
    'one-byte-more|line one\n|line one\n\n|yes'
    'no-actual-file|line one\n|none|yes'
    'no-expected-file|none|line one\n|yes'
  )
  local entry name expected actual fails
  for entry in "${cases[@]}"; do
    IFS='|' read -r name expected actual fails <<<"$entry"
    # shellcheck disable=SC2059 # the table's formats
    [ "$expected" = none ] || printf "$expected" >"$CASE_DIR/$name.expected"
    # shellcheck disable=SC2059
    [ "$actual" = none ] || printf "$actual" >"$CASE_DIR/$name.actual"
    run_as_case "$name" expect_same_bytes 'the file' "$CASE_DIR/$name.expected" "$CASE_DIR/$name.actual"
    if [ "$fails" = yes ]; then
      [ "$STATUS" = 1 ] || fail "$name: the case ended with status $STATUS, expected 1 (a failed check)"
      grep -qx 'FAIL: the file differs (expected, then actual, with cat -A):' "$CASE_DIR/$name.out" ||
        fail "$name: no line saying the file differs: $(head -n 3 "$CASE_DIR/$name.out")"
    else
      [ "$STATUS" = 0 ] || fail "$name: the case ended with status $STATUS: $(head -n 3 "$CASE_DIR/$name.out")"
    fi
  done
}

# wait_until gives up once its time has passed, however long each try
# takes (its last try may end past it), and no sooner; a command that
# succeeds ends it at once. Timed inside the process that waits, whose own
# start does not count.
case_wait_until_gives_up_in_time() {
  local -a cases=(
    # command | seconds | status | at least (ms) | at most (ms)
    'false|1|1|950|1700'
    'slow_false|1|1|950|2000'
    'true_at_third_try|2|0|0|700'
  )
  local entry command seconds status least most elapsed actual
  for entry in "${cases[@]}"; do
    IFS='|' read -r command seconds status least most <<<"$entry"
    rm -f "$CASE_DIR/tries"
    actual=0
    # A wait that never ends is stopped by timeout, which started it.
    # shellcheck disable=SC2016 # expanded by the waiting shell
    elapsed=$(TRIES=$CASE_DIR/tries timeout 5 bash -c 'source "$1"; shift
      slow_false() { sleep 0.3; false; }
      true_at_third_try() { echo >>"$TRIES"; [ "$(wc -l <"$TRIES")" -ge 3 ]; }
      started=${EPOCHREALTIME/./} status=0
      wait_until "$@" || status=$?
      echo $(((${EPOCHREALTIME/./} - started) / 1000))
      exit "$status"' wait "$here/../../scripts/lib/test_lib.sh" "$seconds" "$command") || actual=$?
    [ "$actual" != 124 ] || { fail "wait_until $seconds $command did not give up within 5 s"; continue; }
    [ "$actual" = "$status" ] || fail "wait_until $seconds $command: status $actual, expected $status"
    if [ "$elapsed" -lt "$least" ] || [ "$elapsed" -gt "$most" ]; then
      fail "wait_until $seconds $command took $elapsed ms, expected $least to $most"
    fi
  done
}

# marked_environment LAYOUT MARK: in ENVIRONMENT, the environment of a
# process laid out so, with the case's MARK in it or something like it.
marked_environment() {
  case $1 in
    alone) ENVIRONMENT=("CASE_MARK=$2") ;;
    first) ENVIRONMENT=("CASE_MARK=$2" A=1 B=2) ;;
    last) ENVIRONMENT=(A=1 B=2 "CASE_MARK=$2") ;;
    after-a-long-one) ENVIRONMENT=("LONG=$(printf '%0100000d' 0)" "CASE_MARK=$2") ;;
    after-a-line-break) ENVIRONMENT=($'TEXT=one\ntwo' "CASE_MARK=$2" B=2) ;;
    another-mark-that-begins-so) ENVIRONMENT=("CASE_MARK=$2.other" B=2) ;;
    inside-another-value) ENVIRONMENT=("OTHER=CASE_MARK=$2" B=2) ;;
    a-line-of-its-own-in-a-value) ENVIRONMENT=($'OTHER=one\nCASE_MARK='"$2" B=2) ;;
  esac
}

# The scan for processes a case left behind finds a process that carries
# the case's mark wherever its environment holds it, and no process that
# carries something else.
case_leftover_scan_finds_the_mark() {
  local -a cases=(
    # layout | found
    alone:yes first:yes last:yes after-a-long-one:yes after-a-line-break:yes
    another-mark-that-begins-so:no inside-another-value:no a-line-of-its-own-in-a-value:no
  )
  local mark="$CASE_DIR/a case.1" entry layout found pid
  for entry in "${cases[@]}"; do
    IFS=: read -r layout found <<<"$entry"
    marked_environment "$layout" "$mark"
    start_background env -i "${ENVIRONMENT[@]}" sleep 600
    pid=$BACKGROUND_PID
    wait_until 2 runs_as sleep "$pid" || { fail "$layout: the process never started"; continue; }
    if processes_of_case "$mark" | grep -qx "$pid"; then
      [ "$found" = yes ] || fail "$layout: the scan found a process without the mark"
    else
      [ "$found" = no ] || fail "$layout: the scan missed a process with the mark"
    fi
    stop_if_still "$pid" "$BACKGROUND_START"
  done
}
runs_as() { [ "$(cat "/proc/$2/comm" 2>/dev/null)" = "$1" ]; }  # runs_as NAME PID

choose_case "$@"
default_case_settings HARNESS_WORK harness
run_case "$HARNESS_WORK"
