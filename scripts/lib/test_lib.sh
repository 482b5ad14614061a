# shellcheck shell=bash
# What every test script and every script that runs the tool on a simulated
# device or the emulated board shares: one error policy, named cases with
# their failures and clean-ups, one byte-for-byte comparison, a build's
# facts and the tool's build, and copying a program with the C library it
# runs on into a root.
# Sourced; sets no shell option until a script calls strict_mode.

# --- one error policy -----------------------------------------------------------

# Any command that fails, and is not tested with if, || or &&, ends the
# script with a line that says which command failed and where; pipelines fail
# when any part does, and unset variables are errors. Bash does not stop
# inside a function that is itself tested: so a function whose steps must
# all succeed is called as a command of its own, never as a condition, and
# only functions that answer a question (a check, a lookup) are tested.
strict_mode() {
  set -Eeuo pipefail
  shopt -s inherit_errexit
  trap 'error_trap $? "$BASH_COMMAND" "${BASH_SOURCE[0]##*/}:$LINENO"' ERR
}

error_trap() {  # error_trap STATUS COMMAND WHERE
  echo "${CASE:-${0##*/}}: error: '$2' failed with status $1 ($3)" >&2
  exit "$ERROR_STATUS"
}
# A script's own failure: 2, neither a failed check (1) nor a case that
# cannot run (77).
ERROR_STATUS=2

# --- named cases ------------------------------------------------------------------

# A test script defines its cases as functions case_NAME (a case KIND.DETAIL
# runs case_KIND; a script with such cases lists them with a function
# list_cases of its own) and runs one by name:
#   SCRIPT --list    the names of its cases
#   SCRIPT NAME      runs one; exit 0 passed, 1 a check failed, 77 not run
#                    (it cannot run here, and says what it needs)
list_case_functions() { declare -F | sed -n 's/^declare -f case_//p'; }

# choose_case SCRIPT_ARGUMENTS...: with --list, names the cases and exits;
# otherwise the case named, in CASE_NAME, and the function that runs it, in
# CASE_FUNCTION.
choose_case() {
  local names
  if [ "${1:-}" = --list ]; then
    # Listed whole before it is written: a reader that takes only the first
    # names (`--list | head -3`) then ends the listing at a write of the
    # shell's own, quietly, not a command of the listing's.
    if declare -F list_cases >/dev/null; then names=$(list_cases); else names=$(list_case_functions); fi
    printf '%s\n' "$names"
    exit 0
  fi
  CASE_NAME=${1:?usage: ${0##*/} --list | CASE}
  CASE_FUNCTION=case_${CASE_NAME%%.*}
  if declare -F list_cases >/dev/null; then
    # Not grep -q: it would leave list_cases writing to a pipe it has closed.
    list_cases | grep -xF -- "$CASE_NAME" >/dev/null || { echo "no case $CASE_NAME" >&2; exit 2; }
  fi
  declare -F "$CASE_FUNCTION" >/dev/null || { echo "no case $CASE_NAME" >&2; exit 2; }
}

# default_case_settings WORK_VARIABLE SUITE [PRESET]: a case run by hand gets
# what ctest would give it. RESET_CONFIG_BUILD defaults to the project's
# build of PRESET (by default host, build/host); WORK_VARIABLE, the scratch
# folder, to that build's tests/SUITE, as ctest's. (Called after
# choose_case, so that --list needs neither.)
default_case_settings() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  CASE_PRESET=${3:-host}
  RESET_CONFIG_BUILD=${RESET_CONFIG_BUILD:-$top/build/$CASE_PRESET}
  printf -v "$1" '%s' "${!1:-$RESET_CONFIG_BUILD/tests/$2}"
}

# needs_built_tool: a case that runs the tool cannot run without a
# configured build whose tool is built: it says so, and what to run.
needs_built_tool() {
  local fix="cmake --preset $CASE_PRESET && cmake --build --preset $CASE_PRESET, or RESET_CONFIG_BUILD=FOLDER"
  [ -f "$RESET_CONFIG_BUILD/build_info.sh" ] ||
    not_run "needs a configured build, and $RESET_CONFIG_BUILD is none ($fix)"
  load_build_info "$RESET_CONFIG_BUILD"
  [ -x "$RESET_CONFIG_TOOL" ] || not_run "needs the tool built, and $RESET_CONFIG_TOOL is not ($fix)"
}

# needs_root WHY: a case that needs root, run by another user, is not run.
needs_root() { [ "$(id -u)" = 0 ] || not_run "needs root ($*)"; }

# begin_case NAME WORK: a fresh scratch folder for the case, WORK/NAME, in
# CASE_DIR. The case, and every program it starts, runs in the C locale and
# in UTC, whatever the machine's: `ls` and `sort` order names by locale, and
# `date` shows the time zone's time. (Set here rather than when this file is
# sourced: scripts/release.sh sources it too, and must be seen to make the
# same release under the caller's own locale and time zone.)
begin_case() {
  export LC_ALL=C TZ=UTC
  CASE=$1 CASE_DIR=$2/$1
  claim_case_folder "$2" "$1"
  rm -rf "$CASE_DIR"
  mkdir -p "$CASE_DIR"
}

# claim_case_folder WORK NAME: the case's folder for this run alone. Another
# run of the same case in the same WORK (a second ctest, a run by hand)
# would empty it under this one: it is waited for, 10 minutes at most, the
# longest a case takes. The claim, WORK/.NAME.running, names its run's pid
# and start time; one whose run has ended is taken over.
claim_case_folder() {
  local claim=$1/.$2.running holder deadline
  mkdir -p "$1"
  centiseconds_since_boot
  deadline=$((CENTISECONDS + 60000))
  until mkdir "$claim" 2>/dev/null; do
    holder=$(cat "$claim/run" 2>/dev/null) || holder=''
    if [ -n "$holder" ] && [ "$(process_start "${holder% *}" || true)" != "${holder#* }" ]; then
      rm -rf "$claim"
      continue
    fi
    centiseconds_since_boot
    [ "$CENTISECONDS" -lt "$deadline" ] ||
      { echo "$2: another run of this case ($holder) still holds $1/$2" >&2; exit 2; }
    sleep 0.1
  done
  echo "$$ $(process_start $$)" >"$claim/run"
  when_finished rm -rf "$claim"
}

# end_case: the verdict, from the failures the checks recorded.
end_case() {
  if [ -s "$CASE_DIR/failures" ]; then
    echo "$CASE: $(wc -l <"$CASE_DIR/failures") check(s) failed; what it left is in $CASE_DIR"
    exit 1
  fi
  echo "$CASE: passed"
  exit 0
}

# run_case WORK [--needs-root WHY]: the case choose_case chose, from
# begin_case to its verdict; with --needs-root, run by another user than
# root it is not run, and says why it needs root.
run_case() {
  begin_case "$CASE_NAME" "$1"
  if [ "${2:-}" = --needs-root ]; then needs_root "$3"; fi
  "$CASE_FUNCTION"
  end_case
}

# begin_build_check NAME BUILD: a check of one configured build, whose
# script is given the build's folder: its facts loaded, and the case NAME
# begun in BUILD/tests.
begin_build_check() {
  load_build_info "$2"
  begin_case "$1" "$2/tests"
}

# not_run WHY: the case cannot be carried out on this machine; no check
# failed. Also before the case has begun (a build or root it lacks).
not_run() {
  echo "${CASE:-${CASE_NAME:-${0##*/}}}: not run: $*"
  exit 77
}

# Failures go to a file, so that a check in a subshell or in another process
# of the same case counts too.
fail() {
  echo "FAIL: $*"
  echo "$*" >>"$CASE_DIR/failures"
}

# expect_status STATUS: the last run (which set STATUS) exited with STATUS.
# expect_calls_in_table LOG: the old_kernel launcher (tests/kernel/) logged
# in LOG no call that tests/kernel/system_calls.txt lacks.
expect_calls_in_table() {
  ! grep -E 'not in the table|another interface' "$1" ||
    fail "calls that tests/kernel/system_calls.txt lacks (above): add them, with the kernel that added each"
}

expect_status() { [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"; }

# expect_same_bytes WHAT EXPECTED ACTUAL: the files are equal byte for byte,
# or the failure shows both with cat -A (their first 2 KiB: a file can be
# huge).
expect_same_bytes() {
  if cmp -s "$2" "$3"; then return 0; fi
  fail "$1 differs (expected, then actual, with cat -A):"
  show_file_start "$2"
  echo '---'
  show_file_start "$3"
}
show_file_start() { head -c 2048 "$1" 2>&1 | cat -A || true; }

# when_finished COMMAND...: runs COMMAND when the script exits, however it
# exits; clean-ups run last registered, first run. Only for what this script
# itself started or made.
FINISHING=()
when_finished() {
  [ ${#FINISHING[@]} -gt 0 ] || trap run_when_finished EXIT
  FINISHING=("$(printf '%q ' "$@")" "${FINISHING[@]}")
}
run_when_finished() {
  local status=$? command
  trap - ERR
  for command in "${FINISHING[@]}"; do eval "$command" || true; done
  exit "$status"
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds, trying every 10 ms;
# false once SECONDS (whole seconds) have passed without. The time is
# taken from the clock, not counted in tries: on a loaded machine a try (the
# command and the pause's sleep) takes far longer than its 10 ms, and a wait
# that counted them would outlast its test's own limit.
wait_until() {
  local deadline
  centiseconds_since_boot
  deadline=$((CENTISECONDS + $1 * 100))
  shift
  until "$@"; do
    centiseconds_since_boot
    [ "$CENTISECONDS" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# centiseconds_since_boot: the monotonic clock of /proc/uptime, which setting
# the date does not move, in CENTISECONDS; read by the shell itself, in no
# process of its own.
centiseconds_since_boot() {
  local uptime
  read -r uptime _ </proc/uptime
  uptime=${uptime/./}
  CENTISECONDS=$((10#$uptime))
}

# --- processes ------------------------------------------------------------------------

# The start time of process PID, in clock ticks after boot (field 22 of its
# stat, counted after the command name, which may hold spaces).
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086 # split into the fields
  set -- $stat
  echo "${20}"
}

# start_background COMMAND...: COMMAND in the background, its pid in
# BACKGROUND_PID and its start time in BACKGROUND_START; stopped when the
# script ends, if that pid still names the process started here (one that
# has ended already is never signalled).
start_background() {
  "$@" &
  BACKGROUND_PID=$!
  BACKGROUND_START=$(process_start "$BACKGROUND_PID") || BACKGROUND_START=ended
  when_finished stop_if_still "$BACKGROUND_PID" "$BACKGROUND_START"
}
stop_if_still() {  # stop_if_still PID START
  if [ "$(process_start "$1" || true)" = "$2" ]; then kill "$1" 2>/dev/null || true; fi
}

# --- processes a case leaves behind ----------------------------------------------------

# A case runs with CASE_MARK in its environment, which every process it
# starts inherits; a program in a device root, started with an empty
# environment, is known by that root instead. expect_no_process_left MARK
# [ROOT] fails when one of them still runs after the case (given a few
# seconds to end, for those stopped as the case finished): a process left
# running holds the case's output, and ctest waits for it. Nothing is
# signalled here: the case's own clean-ups stop what it started.
expect_no_process_left() {
  local deadline=$((SECONDS + 5)) left
  until [ -z "$(processes_of_case "$@")" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      left=$(processes_of_case "$@" | while read -r pid; do
        echo "$pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true))"
      done | paste -sd, -)
      fail "processes of the case still running: ${left:-none by now}"
      return
    fi
    sleep 0.1
  done
}
# processes_of_case MARK [ROOT]: their pids. Read with the shell's own means,
# as a scan of every process must be quick.
processes_of_case() {
  local proc variable
  local -a environment
  for proc in /proc/[0-9]*; do
    environment=()
    mapfile -d '' -t environment 2>/dev/null <"$proc/environ" || continue
    for variable in "${environment[@]}"; do
      [ "$variable" != "CASE_MARK=$1" ] || { echo "${proc#/proc/}"; continue 2; }
    done
    if [ -n "${2:-}" ] && [ "$proc/root" -ef "$2" ]; then echo "${proc#/proc/}"; fi
  done
}

# --- the build ------------------------------------------------------------------------

# project_version TOP: the version TOP/CMakeLists.txt gives the project.
project_version() { sed -n 's/^project(reset_config VERSION \([0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"; }

# load_build_info BUILD: what a configured build wrote for its
# scripts (RESET_CONFIG_TOOL, RESET_CONFIG_CXX, RESET_CONFIG_EMULATOR...).
load_build_info() {
  if [ ! -f "$1/build_info.sh" ]; then
    echo "${0##*/}: $1 is not a configured build (cmake --preset PRESET)" >&2
    return 2
  fi
  # shellcheck source=/dev/null
  source "$1/build_info.sh"
}

# build_tool PRESET: configures the preset's build (build/PRESET), saying
# nothing, and builds the tool there, the build's own lines on standard
# output. cmake reads the presets in the project's top folder, where it runs.
build_tool() {
  local from=$PWD
  cd "$(dirname "${BASH_SOURCE[0]}")/../.."
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --target reset_config
  cd "$from"
}

# --- a program and its C library in a root folder -------------------------------------

# copy_into ROOT FILE [PATH_IN_ROOT]: FILE's content (links followed) at
# PATH_IN_ROOT, by default its own path.
copy_into() {
  local dest="$1${3:-$2}"
  mkdir -p "$(dirname "$dest")"
  cp -L "$2" "$dest"
}

# install_host_program ROOT PROGRAM AS: a program of this machine at AS, with
# the shared libraries it loads at their own paths.
install_host_program() {
  local root=$1 program=$2 as=$3 lib
  copy_into "$root" "$program" "$as"
  for lib in $(ldd "$program" | grep -o '/[^ ]*'); do
    copy_into "$root" "$lib"
  done
}

# Where the tool's compiler finds the target's library NAME.
library_path() {
  "$RESET_CONFIG_CXX" ${RESET_CONFIG_SYSROOT:+"--sysroot=$RESET_CONFIG_SYSROOT"} -print-file-name="$1"
}

# install_libraries ROOT FILE: the libraries FILE needs, and the ones they
# need, into ROOT/lib.
install_libraries() {
  local root=$1 file=$2 lib path
  for lib in $(needed_libraries "$file"); do
    [ ! -e "$root/lib/$lib" ] || continue
    path=$(library_path "$lib")
    copy_into "$root" "$path" "/lib/$lib"
    install_libraries "$root" "$path"
  done
}

# needed_libraries and program_interpreter: read as the footprint test reads them.
# shellcheck source=binary_facts.sh
source "$(dirname "${BASH_SOURCE[0]}")/binary_facts.sh"

# install_tool_runtime ROOT TOOL: the tool's program interpreter and
# libraries, taken from the compiler that built it, so that a cross-built
# tool runs on its own C library. A static tool gets none.
install_tool_runtime() {
  local root=$1 tool=$2 interpreter
  interpreter=$(program_interpreter "$tool")
  [ -n "$interpreter" ] || return 0
  [ -e "$root$interpreter" ] || copy_into "$root" "$(library_path "${interpreter##*/}")" "$interpreter"
  install_libraries "$root" "$tool"
}
