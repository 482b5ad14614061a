#!/usr/bin/env bash
# End-to-end tests: the real reset_config in a simulated device root.
#   e2e_test.sh --list    names the cases
#   e2e_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 77 not run)
# A case is a function case_NAME, or a row of a family's table (FAMILY.ROW:
# lookups, installs, temp_files, ends), which case_FAMILY runs.
# Taken from the environment: RESET_CONFIG_BUILD (the configured build whose
# tool is tested, by default build/host), E2E_WORK (scratch, by default
# RESET_CONFIG_BUILD/tests/e2e) and RESET_CONFIG_KERNEL (where set, the tool
# is held to that kernel's system calls: device_root.sh). Each case runs in
# a mount namespace of its own (the script enters one and runs again there),
# so that its mounts (a read-only or full flash, a full /tmp) are made, seen
# by its checks and ended with it, and none reaches the machine.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
# shellcheck source=../../scripts/lib/device_root.sh
source "$here/../../scripts/lib/device_root.sh"
# shellcheck source=../lib/expected_factory.sh
source "$here/../lib/expected_factory.sh"
strict_mode

readonly ALL_COMMANDS='buzzer -t 3
rm /mnt/sd/autorun.sh
sync
buzzer -t 5'
# A run whose install failed keeps the card's autorun script: no rm.
readonly NOT_INSTALLED_COMMANDS='buzzer -t 3
sync
buzzer -t 5'
readonly CONFIG=/mnt/mtd/config/config.vesk
readonly CONFIG_FOLDER=/mnt/mtd/config

# A configuration that differs from the factory one everywhere but its keys.
used_config() {
  printf '%s\n' '[LANGUAGE]' 'Deutsch' '[AP]' 'AP_ACCOUNT : 1' 'SSID : HomeNet' \
    'Key : 0000000000' '[FTP]' 'FTP Path : 10.9.8.7' "User Name : $1" "Password : $2" \
    '[Wi-Fi Setting]' 'QUINDEL SSID : Renamed' 'Channel : 11' '[MISC]' \
    'Download Enable : yes' 'Power Saving : off' 'Buzzer Mode : Silent'
}

# The lookups' lines: found_lines USER SHOWN_PASSWORD for both keys found;
# UNREADABLE_LINES where the stored configuration cannot be read.
found_lines() { printf '%s\n' "Finding:\"User Name\": Got: \"$1\"" "Finding:\"Password\": Got: \"$2\""; }
ALICE_FOUND=$(found_lines alice '********')
UNREADABLE_LINES=$(printf '%s\n' 'Can not read config.vesk' 'Can not read config.vesk')
readonly ALICE_FOUND UNREADABLE_LINES
readonly LOCKED_LINE='config.vesk is locked by another process; going on without the lock'

# --- preparing the device (in the case's own mount namespace) ----------------

# What a failed step's line says after its message: the step and its reason.
readonly NOT_REGULAR='looking at the stored file: not a regular file'

# A device in use: alice's configuration stored, the card's script there.
# A case that needs another stored configuration stores its own, or removes it.
new_device() {
  make_device_root "$ROOT"
  echo 'echo autorun' >"$ROOT/mnt/sd/autorun.sh"
  used_config 'alice' 's3cret' | store_config
}

# The stored configuration, from standard input; a copy is kept to compare.
store_config() {
  cat >"$ROOT$CONFIG"
  cp "$ROOT$CONFIG" "$CASE_DIR/stored-before"
}

# --- running the tool ---------------------------------------------------------

# run_tool [--stdout HOW | --job NAME] [--] [ARGS...]: the tool in the device
# with ARGS, under DEVICE_TRACER and with DEVICE_ENVIRONMENT (device_root.sh),
# which a case sets for the next run alone: the run clears them.
# In the foreground: its exit status in STATUS, the milliseconds it took in
# ELAPSED_MS (the clock since boot, which setting the date does not move),
# its standard output and error in the case folder's stdout and stderr, its
# standard output given as HOW says: file (the default), gone (a pipe whose
# reader has gone), stalled (a full pipe that nobody reads), size-limited
# (the tool under a file-size limit of TOOL_FILE_SIZE_LIMIT bytes, 0 unless
# a row sets it, its standard output and error through pipes).
# With --job NAME: started in the background (start_background, its pid in
# BACKGROUND_PID), its output in stdout.NAME and stderr.NAME; wait_tool NAME
# waits for it.
# A device that cannot be set up is no failed check: the case stops there
# and says why in one line.
declare -A TOOL_JOBS=()
run_tool() {
  local how=file job='' started
  while [ $# -gt 0 ]; do
    case $1 in
      --stdout) how=$2; shift 2 ;;
      --job) job=$2; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  if [ -n "$job" ]; then
    start_background tool_job "$@" >"$CASE_DIR/stdout.$job" 2>"$CASE_DIR/stderr.$job"
    TOOL_JOBS[$job]=$BACKGROUND_PID
  else
    STATUS=0
    centiseconds_since_boot
    started=$CENTISECONDS
    "tool_stdout_${how//-/_}" "$@"
    centiseconds_since_boot
    ELAPSED_MS=$(((CENTISECONDS - started) * 10))
    echo "$CASE: the run took $ELAPSED_MS ms, exit status $STATUS"
    stop_if_no_device
    expect_calls_known
  fi
  DEVICE_TRACER=() DEVICE_ENVIRONMENT=()
}

# Under an older kernel's calls (RESET_CONFIG_KERNEL, device_root.sh), every
# call the tool made is in tests/kernel/system_calls.txt: one that is not
# fails with ENOSYS, which a run may survive without showing it.
expect_calls_known() {
  [ -n "${RESET_CONFIG_KERNEL:-}" ] || return 0
  grep -q ' held to the calls of Linux ' "$CASE_DIR/old-kernel.log" 2>/dev/null ||
    { fail "no old_kernel log: the tool was not held to an older kernel's calls"; return; }
  expect_calls_in_table "$CASE_DIR/old-kernel.log"
}

# A run of the tool as a job: its exit status is the tool's, which wait_tool
# reports (a failed run is no error of the script's).
tool_job() { run_in_device "$ROOT" "$@" || exit $?; }

# wait_tool NAME: waits for the job run_tool --job NAME started; its exit
# status in STATUS, and its output the case folder's stdout and stderr, which
# the checks read.
wait_tool() {
  STATUS=0
  wait "${TOOL_JOBS[$1]}" || STATUS=$?
  echo "$CASE: the run $1 ended, exit status $STATUS"
  cp "$CASE_DIR/stdout.$1" "$CASE_DIR/stdout"
  cp "$CASE_DIR/stderr.$1" "$CASE_DIR/stderr"
  stop_if_no_device
  expect_calls_known
}

stop_if_no_device() {
  if [ "$STATUS" = 90 ]; then not_run "$(sed -n 's/^device_root: //p' "$CASE_DIR/stderr")"; fi
}

# The ways of giving the tool its standard output (run_tool --stdout). The
# tool runs in a subshell where a pipe is given, so that no signal meant for
# it ends this script.
tool_stdout_file() { run_in_device "$ROOT" "$@" >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" || STATUS=$?; }

tool_stdout_gone() {
  local reader writer
  mkfifo "$CASE_DIR/pipe"
  exec {reader}<>"$CASE_DIR/pipe" {writer}>"$CASE_DIR/pipe" {reader}<&-
  (run_in_device "$ROOT" "$@") >&"$writer" 2>"$CASE_DIR/stderr" {writer}>&- || STATUS=$?
  exec {writer}>&-
}

tool_stdout_stalled() {
  local reader
  mkfifo "$CASE_DIR/pipe"
  exec {reader}<>"$CASE_DIR/pipe"
  dd if=/dev/zero of="$CASE_DIR/pipe" bs=4096 count=1024 oflag=nonblock status=none 2>/dev/null || true
  ! dd if=/dev/zero of="$CASE_DIR/pipe" bs=1 count=1 oflag=nonblock status=none 2>/dev/null ||
    not_run "the pipe could not be filled"
  (run_in_device "$ROOT" "$@") >"$CASE_DIR/pipe" 2>"$CASE_DIR/stderr" {reader}<&- || STATUS=$?
  exec {reader}<&-
}

tool_stdout_size_limited() {
  { DEVICE_FILE_SIZE_LIMIT=${TOOL_FILE_SIZE_LIMIT:-0} run_in_device "$ROOT" "$@" ||
      echo "$?" >"$CASE_DIR/status"; } \
    2> >(cat >"$CASE_DIR/stderr") | cat >"$CASE_DIR/stdout"
  wait "$!"
  STATUS=$(cat "$CASE_DIR/status" 2>/dev/null || echo 0)
}

# expect_took LOW-HIGH [WHY]: the last run took LOW seconds or more, and
# less than HIGH.
expect_took() {
  [ "$ELAPSED_MS" -ge $((${1%-*} * 1000)) ] && [ "$ELAPSED_MS" -lt $((${1#*-} * 1000)) ] ||
    fail "the run took $ELAPSED_MS ms, expected $1 s${2:+: $2}"
}

# --- what a device owner would check --------------------------------------


# Standard output is the given lines. (A check never runs at the end of a
# pipeline: there it would fail in a subshell, unseen.)
expect_stdout_lines() {
  printf '%s\n' "$@" >"$CASE_DIR/expected-stdout"
  expect_same_bytes stdout "$CASE_DIR/expected-stdout" "$CASE_DIR/stdout"
}

# expect_stdout_begins LINE... LAST: standard output is the LINEs, then one
# line that begins with LAST.
expect_stdout_begins() {
  local count last
  printf '%s\n' "$@" >"$CASE_DIR/expected-stdout"
  count=$(wc -l <"$CASE_DIR/expected-stdout")
  head -n $((count - 1)) "$CASE_DIR/expected-stdout" >"$CASE_DIR/expected-stdout-lines"
  head -n $((count - 1)) "$CASE_DIR/stdout" >"$CASE_DIR/stdout-lines"
  expect_same_bytes 'stdout, but its last line' "$CASE_DIR/expected-stdout-lines" "$CASE_DIR/stdout-lines"
  last=$(tail -n 1 "$CASE_DIR/stdout")
  [ "$(wc -l <"$CASE_DIR/stdout")" = "$count" ] && [[ $last == "${*: -1}"* ]] ||
    fail "stdout's last line is not one that begins with '${*: -1}': $(tail -n 2 "$CASE_DIR/stdout" | cat -A)"
}

expect_no_stderr() { [ ! -s "$CASE_DIR/stderr" ] || fail "stderr: $(cat "$CASE_DIR/stderr")"; }

expect_commands() {
  printf '%s\n' "$1" >"$CASE_DIR/expected-commands"
  expect_same_bytes 'commands run' "$CASE_DIR/expected-commands" "$ROOT/var/log/commands"
}

expect_stored_factory() {
  expected_factory "$1" "$2" >"$CASE_DIR/expected-config"
  expect_same_bytes 'stored configuration' "$CASE_DIR/expected-config" "$ROOT$CONFIG"
}

expect_stored_unchanged() { expect_same_bytes 'stored configuration' "$CASE_DIR/stored-before" "$ROOT$CONFIG"; }

# What is at the stored configuration's path, without opening it.
path_kind() { stat -c '%F %N' "$ROOT$CONFIG" 2>/dev/null || echo nothing; }

# expect_stored KIND PATH_KIND_BEFORE: the stored configuration as a table
# says: kept (as it was: the same bytes where it was a file, else whatever
# was at its path, path_kind's PATH_KIND_BEFORE), reset (the factory content
# with alice's credentials), reset-empty (with none).
expect_stored() {
  case $1:$2 in
    'kept:regular file '*) expect_stored_unchanged ;;
    kept:*) [ "$(path_kind)" = "$2" ] || fail "the stored configuration's path holds $(path_kind), expected $2" ;;
    reset:*) expect_stored_factory 'alice' 's3cret' ;;
    reset-empty:*) expect_stored_factory '' '' ;;
  esac
}

# stat's %a %u:%g of the stored configuration.
expect_stored_mode_owner() {
  local actual
  actual=$(stat -c '%a %u:%g' "$ROOT$CONFIG")
  [ "$actual" = "$1" ] || fail "stored configuration has mode and owner $actual, expected $1"
}

# The folder FOLDER (in the root) holds exactly the given names: an install
# leaves no new file behind.
expect_folder_holds() {
  local folder=$1 actual
  shift
  actual=$(ls -A "$ROOT$folder" | paste -sd' ')
  [ "$actual" = "$*" ] || fail "$folder holds '$actual', expected '$*'"
}

expect_temp_file() {
  local temp=$ROOT/tmp/temp.txt
  if [ -L "$temp" ] || [ ! -f "$temp" ]; then fail "/tmp/temp.txt is not a regular file"; return; fi
  [ "$(stat -c %a "$temp")" = 600 ] || fail "/tmp/temp.txt has mode $(stat -c %a "$temp"), expected 600"
  expected_factory "$1" "$2" >"$CASE_DIR/expected-temp"
  expect_same_bytes /tmp/temp.txt "$CASE_DIR/expected-temp" "$temp"
}

expect_autorun() {
  if [ "$1" = removed ] && [ -e "$ROOT/mnt/sd/autorun.sh" ]; then fail "autorun.sh still there"; fi
  if [ "$1" = kept ] && [ ! -e "$ROOT/mnt/sd/autorun.sh" ]; then fail "autorun.sh removed"; fi
}

# A second between the end of rm and the start of sync. File times come from
# the kernel's coarse clock, a tick or so behind: hence the small allowance.
expect_pause() {
  local rm_end sync_start
  rm_end=$(stat -c %.9Y "$ROOT/var/log/rm.stamp" 2>/dev/null) || { fail "rm did not run"; return; }
  sync_start=$(stat -c %.9Y "$ROOT/var/log/sync.stamp" 2>/dev/null) || { fail "sync did not run"; return; }
  expect_second_between rm "$rm_end" sync "$sync_start"
}

# Without rm, the pause lies between the first beep and sync: at least a
# second from the start of one to the start of the other (the commands'
# start times, in seconds since boot).
expect_pause_without_rm() {
  local times beep sync
  times=$ROOT/var/log/command-times
  beep=$(awk '$2 " " $3 " " $4 == "buzzer -t 3" { print $1; exit }' "$times")
  sync=$(awk '$2 == "sync" { print $1; exit }' "$times")
  [ -n "$beep" ] && [ -n "$sync" ] || { fail "the first beep or sync did not run"; return; }
  expect_second_between 'the first beep' "$beep" sync "$sync"
}

expect_second_between() {  # expect_second_between NAME TIME NAME TIME
  awk -v a="$2" -v b="$4" 'BEGIN { exit !(b - a >= 0.95) }' ||
    fail "pause between $1 and $3 was $(awk -v a="$2" -v b="$4" 'BEGIN { print b - a }') s"
}

# Standard output of a run that installed the new configuration: each
# stand-in's [command] where it ran, the lookups' lines (FOUND, none when
# empty), and a message where the rm failed.
expect_run_output() {  # FOUND [RM_MESSAGE]
  expect_stdout_lines '[buzzer -t 3]' ${1:+"$1"} '[rm /mnt/sd/autorun.sh]' ${2:+"$2"} '[sync]' '[buzzer -t 5]'
}

# A run whose install failed: the autorun script is kept, so that the next
# boot runs the reset again; the pause, sync and the closing beep still
# come. (FOUND: the lookups' lines; REASON: the failed step and why, as the
# line gives them.)
expect_not_installed() {  # FOUND REASON
  expect_status 255
  expect_commands "$NOT_INSTALLED_COMMANDS"
  expect_autorun kept
  expect_pause_without_rm
  expect_not_installed_output "$1" "$2"
}
expect_not_installed_output() {  # FOUND REASON
  expect_stdout_lines '[buzzer -t 3]' "$1" "unable to install config.vesk: $2" '[sync]' '[buzzer -t 5]'
}

# A run that stopped at the temporary file, saying MESSAGE after the
# lookups' lines (FOUND): only the first beep, the stored configuration and
# the autorun script untouched.
expect_stopped_at_temp() {  # FOUND MESSAGE
  expect_status 255
  expect_commands 'buzzer -t 3'
  expect_stored_unchanged
  expect_autorun kept
  expect_stdout_lines '[buzzer -t 3]' "$1" "$2"
}

# The device after a reset that carried USER and PASSWORD, by one run or
# several: the factory configuration stored with them, alone in its folder,
# the temporary file that held it, the autorun script gone.
expect_reset_state() {  # USER PASSWORD
  expect_stored_factory "$1" "$2"
  expect_temp_file "$1" "$2"
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
  expect_autorun removed
}

# A full, successful reset that carried USER and PASSWORD.
expect_complete_reset() {  # USER PASSWORD
  expect_status 0
  expect_commands "$ALL_COMMANDS"
  expect_reset_state "$1" "$2"
  expect_pause
  expect_given_signals
}

# The commands got the signal dispositions the tool was started with: this
# shell's, and those the case's caller set (CALLER_IGNORES, signal numbers).
# The signals the tool sets for itself (a reader that has gone, a file-size
# limit, its own timer, a continue) must not reach them. Signals 1 to 31
# only: the real-time ones are the C library's business (glibc keeps some
# for itself). (The mask cannot be seen here: dash, the device's /bin/sh,
# clears it before it starts a command; the unit tests check it.)
CALLER_IGNORES=''
expect_given_signals() {
  local expected actual
  [ -e "$ROOT/var/log/signals" ] || return 0
  # shellcheck disable=SC2086 # a list of words
  expected=$(standard_signals "$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)" $CALLER_IGNORES)
  actual=$(while read -r mask; do standard_signals "$mask"; done <"$ROOT/var/log/signals" | sort -u | paste -sd' ')
  [ "$actual" = "$expected" ] ||
    fail "the commands were started with the signals $actual ignored, expected $expected (SigIgn of signals 1 to 31)"
}
# standard_signals MASK [SIGNAL...]: MASK with the SIGNALs added, signals 1 to 31.
standard_signals() {
  local mask=$((0x$1)) signal
  for signal in "${@:2}"; do mask=$((mask | 1 << (signal - 1))); done
  printf '0x%08x\n' $((mask & 0x7fffffff))
}

# --- families of cases: tables ---------------------------------------------------

# A family FAMILY is a table, TABLES[FAMILY], of rows: a row's name and what
# the family's case, case_FAMILY, expects of it, one word a column. Each row
# has a function PREFIX_state_ROW (PREFIX: the family's name without its
# last "s") that makes its state on the device, and may have a
# PREFIX_check_ROW with checks of its own. A row is the case FAMILY.ROW.
readonly FAMILIES=(lookups installs temp_files ends)
declare -A TABLES=()

# read_row FAMILY [VARIABLE...]: the row the case names: its name in ROW, its
# other columns in the VARIABLEs; the family's prefix in ROW_PREFIX.
read_row() {
  ROW=${CASE_NAME#*.} ROW_PREFIX=${1%s}
  read -r _ "${@:2}" < <(awk -v name="$ROW" '$1 == name' <<<"${TABLES[$1]}")
}
make_row_state() { "${ROW_PREFIX}_state_$ROW"; }
row_checks() { ! declare -F "${ROW_PREFIX}_check_$ROW" >/dev/null || "${ROW_PREFIX}_check_$ROW"; }

table_rows() { awk 'NF { print $1 }' <<<"${TABLES[$1]}"; }  # table_rows FAMILY

# --- single cases ----------------------------------------------------------------

case_arguments_change_nothing() {
  run_tool -- --help -t 5 /mnt/mtd/config/config.vesk
  expect_complete_reset 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
}

case_card_read_only() {
  read_only /mnt/sd
  run_tool
  expect_status 255
  expect_commands "$ALL_COMMANDS"
  expect_stored_factory 'alice' 's3cret'
  expect_autorun kept
  expect_pause
  expect_run_output "$ALICE_FOUND" 'unable to remove autorun.sh'
}

case_autorun_absent() {
  rm "$ROOT/mnt/sd/autorun.sh"
  run_tool
  expect_complete_reset 'alice' 's3cret'
  # The device's rm says so; the tool itself says nothing.
  echo "rm: can't remove '/mnt/sd/autorun.sh': No such file or directory" >"$CASE_DIR/expected-stderr"
  expect_same_bytes stderr "$CASE_DIR/expected-stderr" "$CASE_DIR/stderr"
}

case_buzzer_missing() {
  rm "$ROOT/usr/bin/buzzer"
  run_tool
  expect_status 0
  expect_commands "$(printf '%s\n' "$ALL_COMMANDS" | grep -v buzzer)"
  expect_stored_factory 'alice' 's3cret'
  expect_autorun removed
}

# --- lookups, installs, temp_files: states of the device ---------------------

# Three families of rows, one table each, all run alike (run_state_row): the
# row's state made on the device in use, one run, and what the table says:
#   run: resets (a whole reset that carries FOUND_USER and FOUND_PASSWORD
#     over: alice's, or what the row's state sets), not-installed (the
#     install fails: the stored configuration as it was, nothing new in its
#     folder, the autorun script kept for the next boot), failed-late (the
#     install fails after its rename: the new configuration stored, the
#     autorun script kept; the reset run again does no harm), cannot-open or
#     cannot-write (the run stops at the temporary file, saying so, the
#     stored configuration and the card untouched);
#   lines: the lookups' lines, found (FOUND_USER and FOUND_PASSWORD masked,
#     or SHOWN_PASSWORD as the run shows it), none, unreadable, or
#     user_only (the user name found, the password's line not reached);
# and nothing on standard error. A failure's line gives the step and reason
# the row's state sets (FAILED_BECAUSE); a failed install leaves the names
# it sets in the folder (LEFT_IN_FOLDER, by default the stored file alone).

# lookups: what is stored, and what a reset finds in it.
# name              run     lines
TABLES[lookups]='
no_stored_config    resets  unreadable
well_formed         resets  found
crlf_lines          resets  found
hostile             resets  found
huge_binary         resets  none
open_interrupted    resets  found
read_fails_part_way resets  user_only
'

lookup_state_no_stored_config() { rm "$ROOT$CONFIG"; FOUND_USER='' FOUND_PASSWORD=''; }
# A configuration made anew is the tool's own: root's, for its owner alone.
lookup_check_no_stored_config() { expect_stored_mode_owner '600 0:0'; }

lookup_state_well_formed() {
  FOUND_USER='ftp-user_01' FOUND_PASSWORD='pa ss%s:word'
  used_config "$FOUND_USER" "$FOUND_PASSWORD" | store_config
}

# An empty password shows its entry's lone CR; it is carried as empty.
lookup_state_crlf_lines() {
  used_config 'alice' '' | sed 's/$/\r/' | store_config
  FOUND_PASSWORD='' SHOWN_PASSWORD=$'\r'
}

# Keys met inside other lines or past a line's first piece are not the entries.
lookup_state_hostile() {
  {
    printf 'SSID : MyPasswordNet\n\0\377\376 binary \0\n'
    printf '%099d' 0; printf 'Password : fake\n'
    printf 'User Name : %0200d\n' 7
    printf 'Password : %s\r\n' '$(reboot);`rm -rf /`'
    printf 'Password : second\n'
  } | store_config
  FOUND_USER=$(printf '%087d' 0) FOUND_PASSWORD='$(reboot);`rm -rf /`'
}

lookup_state_huge_binary() {
  head -c 4000000 /dev/urandom | tr -d '\n' | store_config
  FOUND_USER='' FOUND_PASSWORD=''
}

# A signal interrupts the open of the stored file: it is opened again, and
# both credentials carried over.
lookup_state_open_interrupted() {
  need_strace
  # The tool opens it with open or openat, as its C library does.
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -P "$CONFIG" -e 'trace=open,openat'
    -e 'inject=open,openat:error=EINTR:when=1')
}
lookup_check_open_interrupted() { expect_injected EINTR; }

# The stored file read in blocks, the second of which fails (a flash that
# gives an input/output error): the user name, read before, is kept, and the
# password, never reached, is said to be unreadable and written empty.
lookup_state_read_fails_part_way() {
  need_strace
  { used_config 'alice' 's3cret' | grep -v '^Password'; printf '%0600d\n' 0; echo 'Password : s3cret'; } |
    store_config
  # Its descriptor is known to strace by the path as this machine sees it.
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -P "$(realpath "$ROOT$CONFIG")" -e trace=read
    -e 'inject=read:error=EIO:when=2')
  FOUND_PASSWORD=''
}
lookup_check_read_fails_part_way() { expect_injected EIO; }

# expect_injected ERROR: the trace of the run shows ERROR injected.
expect_injected() {
  grep -q "= -1 $1 .*(INJECTED)" "$CASE_DIR/syscalls" ||
    fail "no call failed with $1 (trace: $CASE_DIR/syscalls)"
}

# installs: the flash, and what stands at the stored configuration's path.
# name                         run            lines
TABLES[installs]='
flash_read_only                not-installed  found
flash_full                     not-installed  found
stored_is_folder               not-installed  unreadable
stored_is_link                 resets         found
mode_and_owner_kept            resets         found
new_file_left_by_earlier_cut   resets         found
append_only_folder             not-installed  found
owner_set_then_io_error        not-installed  found
copied_then_io_error           not-installed  found
new_file_flushed_then_io_error not-installed  found
flush_interrupted_for_good     not-installed  found
renamed_then_interrupted       resets         found
renamed_then_io_error          resets         found
closed_then_io_error           failed-late    found
folder_flushed_then_io_error   failed-late    found
'

install_state_flash_read_only() { read_only /mnt/mtd; FAILED_BECAUSE='creating the new file: read-only file system'; }
install_state_flash_full() { full /mnt/mtd 64k; FAILED_BECAUSE='copying: no space left on device'; }

# A folder where the file should be can be neither read nor replaced.
install_state_stored_is_folder() {
  rm "$ROOT$CONFIG"
  mkdir "$ROOT$CONFIG" && echo 'inside' >"$ROOT$CONFIG/file"
  FAILED_BECAUSE=$NOT_REGULAR
}
install_check_stored_is_folder() {
  [ "$(cat "$ROOT$CONFIG/file" 2>&1)" = inside ] || fail "the folder at the stored configuration's path changed"
  expect_folder_holds "$CONFIG" file
}

# The link stays, and the file it leads to, in its own folder, gets the new content.
install_state_stored_is_link() {
  mkdir -p "$ROOT/mnt/mtd/settings"
  mv "$ROOT$CONFIG" "$ROOT/mnt/mtd/settings/current.vesk"
  ln -s ../settings/current.vesk "$ROOT$CONFIG"
}
install_check_stored_is_link() {
  [ "$(readlink "$ROOT$CONFIG")" = ../settings/current.vesk ] || fail "the link was replaced"
  expect_folder_holds /mnt/mtd/settings current.vesk
}

# The stored file keeps its mode and its owner.
install_state_mode_and_owner_kept() { chown 1234:5678 "$ROOT$CONFIG" && chmod 640 "$ROOT$CONFIG"; }
install_check_mode_and_owner_kept() { expect_stored_mode_owner '640 1234:5678'; }

# A cut during an earlier install can leave its new file: it is replaced, not
# appended to, and gone afterwards.
install_state_new_file_left_by_earlier_cut() {
  head -c 300 "$CASE_DIR/stored-before" >"$ROOT$CONFIG.new"
  chmod 444 "$ROOT$CONFIG.new"
}

# A folder where files can be made but neither removed nor renamed: the new
# file cannot be installed, nor removed, and is left empty, so that the
# password is kept in the stored file alone.
install_state_append_only_folder() {
  chattr +a "$ROOT$CONFIG_FOLDER" 2>/dev/null || not_run "this file system has no append-only folders"
  when_finished chattr -a "$ROOT$CONFIG_FOLDER"
  FAILED_BECAUSE='renaming: operation not permitted' LEFT_IN_FOLDER='config.vesk config.vesk.new'
}
install_check_append_only_folder() {
  [ ! -s "$ROOT$CONFIG.new" ] || fail "the new file that could not be removed still holds $(wc -c <"$ROOT$CONFIG.new") bytes"
}

# A call that reports a failure after the kernel has done its work, as a
# network or FUSE file system can: each step of the install whose work may be
# done is made to say so in turn (lie_after). Before the rename the install
# fails and the stored file is as it was; a rename that happened is an
# install done, however it was reported; after the rename the new file is
# in place and the install fails (failed-late). The stored file is never
# emptied, and the line gives the step that failed and the reason reported.
install_state_owner_set_then_io_error() {
  lie_after EIO 1 fchmod config.vesk.new
  FAILED_BECAUSE='setting its owner and mode: input/output error'
}
install_state_copied_then_io_error() {
  lie_after EIO 1 write,pwrite64 config.vesk.new
  FAILED_BECAUSE='copying: input/output error'
}
install_state_new_file_flushed_then_io_error() {
  lie_after EIO 1 fsync config.vesk.new
  FAILED_BECAUSE='flushing the new file: input/output error'
}
install_state_renamed_then_interrupted() { lie_after EINTR 1 rename,renameat,renameat2; }
install_state_renamed_then_io_error() { lie_after EIO 1 rename,renameat,renameat2; }
# The new file's descriptor is the second of a file named config.vesk that
# is closed: the lookup's of the stored file comes first.
install_state_closed_then_io_error() {
  lie_after EIO 2 close /config.vesk
  FAILED_BECAUSE='closing the new file: input/output error'
}
install_state_folder_flushed_then_io_error() {
  lie_after EIO 1 fsync /mnt/mtd/config
  FAILED_BECAUSE='flushing the folder: input/output error'
}
install_check_owner_set_then_io_error() { expect_lie_told; }
install_check_copied_then_io_error() { expect_lie_told; }
install_check_new_file_flushed_then_io_error() { expect_lie_told; }
install_check_renamed_then_interrupted() { expect_lie_told; }
install_check_renamed_then_io_error() { expect_lie_told; }
install_check_closed_then_io_error() { expect_lie_told; }
install_check_folder_flushed_then_io_error() { expect_lie_told; }

# Every flush of the new file interrupted, for good: the tries are bounded,
# and the install fails with the reason, instead of holding the reset.
install_state_flush_interrupted_for_good() {
  need_strace
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -e trace=fsync -e 'inject=fsync:error=EINTR')
  FAILED_BECAUSE='flushing the new file: interrupted system call'
}
install_check_flush_interrupted_for_good() {
  local tries
  expect_injected EINTR
  tries=$(grep -c '^fsync(.*= -1 EINTR .*(INJECTED)' "$CASE_DIR/syscalls")
  [ "$tries" -le 100 ] || fail "the interrupted flush was tried $tries times, more than its 100"
}

# lie_after ERROR NTH CALLS [PATH_END]: in the next run, the NTH call of
# CALLS that succeeds (on a descriptor of a file whose path ends with
# PATH_END) reports ERROR instead (tests/e2e/lying_call.cpp). It traces
# this machine's system calls: an ARM tool's, under qemu-user, are those too.
lie_after() {
  [ "$(uname -m)" = x86_64 ] || not_run "lying_call knows x86-64 system calls only"
  g++ -std=c++20 -O2 -o "$CASE_DIR/lying_call" "$here/lying_call.cpp" ||
    { fail "lying_call did not build"; return; }
  DEVICE_TRACER=("$CASE_DIR/lying_call" "$CASE_DIR/lies" "$@" --)
}
expect_lie_told() {
  [ -s "$CASE_DIR/lies" ] || fail "no call was made to report a failure (lying_call's log: $CASE_DIR/lies)"
}

# temp_files: what /tmp is, and what stands at /tmp/temp.txt.
# name                         run            lines
TABLES[temp_files]='
tmp_not_writable               cannot-open    found
tmp_full                       cannot-write   found
folder_at_path                 cannot-open    found
planted_link                   resets         found
dangling_link                  resets         found
left_by_someone                resets         found
link_planted_after_removal     cannot-open    found
file_planted_after_removal     cannot-open    found
'

temp_file_state_tmp_not_writable() { read_only /tmp; }
temp_file_state_tmp_full() { full /tmp 16k; FAILED_BECAUSE='writing: no space left on device'; }
temp_file_state_folder_at_path() { mkdir -p "$ROOT/tmp/temp.txt/inside"; }

# A link planted where the temporary file goes must not lead the password
# elsewhere: neither over the file it points to, nor into a new one.
temp_file_state_planted_link() {
  echo 'not yours' >"$ROOT/mnt/mtd/victim"
  ln -s /mnt/mtd/victim "$ROOT/tmp/temp.txt"
}
temp_file_check_planted_link() {
  [ "$(cat "$ROOT/mnt/mtd/victim")" = 'not yours' ] || fail "link target was written"
}

temp_file_state_dangling_link() { ln -s /mnt/mtd/created-through-link "$ROOT/tmp/temp.txt"; }
temp_file_check_dangling_link() {
  [ ! -e "$ROOT/mnt/mtd/created-through-link" ] || fail "a file was created through the link"
}

temp_file_state_left_by_someone() {
  echo 'old content that is longer than nothing' >"$ROOT/tmp/temp.txt"
  chmod 666 "$ROOT/tmp/temp.txt"
}

# The old temporary file is removed just before the new one is made. A link
# planted in that moment must stop the run, not lead the password through it.
temp_file_state_link_planted_after_removal() {
  echo 'not yours' >"$ROOT/mnt/mtd/victim"
  plant_after_removal ln -s /mnt/mtd/victim "$ROOT/tmp/temp.txt"
}
temp_file_check_link_planted_after_removal() {
  [ "$(cat "$ROOT/mnt/mtd/victim")" = 'not yours' ] || fail "the link's target was written"
  [ -L "$ROOT/tmp/temp.txt" ] || fail "the planted link was replaced"
}

# So must a file planted there, another's and writable by all: the password
# never goes into a file the run did not make itself.
temp_file_state_file_planted_after_removal() { plant_after_removal plant_file "$ROOT/tmp/temp.txt"; }
temp_file_check_file_planted_after_removal() {
  [ "$(cat "$ROOT/tmp/temp.txt")" = 'not yours' ] || fail "the planted file was written"
  [ "$(stat -c '%a %u:%g' "$ROOT/tmp/temp.txt")" = '666 1234:5678' ] || fail "the planted file was taken over"
}
plant_file() { echo 'not yours' >"$1" && chown 1234:5678 "$1" && chmod 666 "$1"; }  # plant_file PATH

# plant_after_removal COMMAND...: COMMAND in the moment after the run has
# removed the old /tmp/temp.txt, left by an earlier run: the run is held
# there for 3 s (its first removal of a file is the old temporary file's).
plant_after_removal() {
  need_strace
  echo 'left by an earlier run' >"$ROOT/tmp/temp.txt"
  DEVICE_TRACER=(strace -o /dev/null -e 'trace=unlink,unlinkat' -e 'inject=unlink,unlinkat:delay_exit=3000000:when=1')
  start_background when_true absent "$ROOT/tmp/temp.txt" "$@"
}

# run_state_row FAMILY: the row the case names, run as the tables above say.
run_state_row() {
  local run lines before found=''
  read_row "$1" run lines
  FOUND_USER=alice FOUND_PASSWORD=s3cret SHOWN_PASSWORD='' FAILED_BECAUSE='' LEFT_IN_FOLDER=config.vesk
  make_row_state
  before=$(path_kind)
  run_tool
  case $lines in
    found) found=$(found_lines "$FOUND_USER" "${SHOWN_PASSWORD:-********}") ;;
    unreadable) found=$UNREADABLE_LINES ;;
    user_only) found=$(printf '%s\n' "Finding:\"User Name\": Got: \"$FOUND_USER\"" 'Can not read config.vesk') ;;
  esac
  case $run in
    resets)
      expect_complete_reset "$FOUND_USER" "$FOUND_PASSWORD"
      expect_run_output "$found"
      ;;
    not-installed)
      expect_not_installed "$found" "$FAILED_BECAUSE"
      expect_stored kept "$before"
      # shellcheck disable=SC2086 # a list of names
      expect_folder_holds "$CONFIG_FOLDER" $LEFT_IN_FOLDER
      ;;
    failed-late)
      expect_not_installed "$found" "$FAILED_BECAUSE"
      expect_stored_factory "$FOUND_USER" "$FOUND_PASSWORD"
      expect_folder_holds "$CONFIG_FOLDER" config.vesk
      ;;
    cannot-*) expect_stopped_at_temp "$found" "unable to ${run#cannot-} temp.vesk${FAILED_BECAUSE:+: $FAILED_BECAUSE}" ;;
  esac
  expect_no_stderr
  row_checks
}
case_lookups() { run_state_row lookups; }
case_installs() { run_state_row installs; }
case_temp_files() { run_state_row temp_files; }

# --- ends: a reset always ends -------------------------------------------------

# A hostile state of the device a row: the stored configuration's kind or
# size, output that nobody takes, a command that never returns, a file-size
# limit, files replaced under the run, something at the new file's name, the
# signals, mask and timer a caller leaves, a run stopped and continued. The
# run must end within its bounds (seconds, at least-at most: a beep is
# waited for 5 s at most) with its exit status, the stored configuration
# (expect_stored), the autorun script and standard output as the row says
# (unseen: nobody takes it).
# name                       seconds status stored      autorun output
TABLES[ends]='
fifo_config                  0-4     255    kept        kept    unreadable_not_installed
endless_config               0-4     255    kept        kept    unreadable_not_installed
huge_config                  0-6     0      reset-empty removed nothing_found
output_reader_gone           0-5     0      reset       removed unseen
output_stalled               0-6     0      reset       removed unseen
buzzer_never_returns         10-16   0      reset       removed whole_reset
file_size_limit              0-4     255    kept        kept    write_failed
temp_replaced_before_copy    2-8     0      reset       removed whole_reset
config_replaced_between_keys 2-8     0      reset       removed whole_reset
folder_at_new_name           0-4     0      reset       removed whole_reset
alarm_ignored_by_caller      0-4     0      reset       removed whole_reset
alarm_blocked_output_stalled 0-6     0      reset       removed unseen
timer_left_by_caller         4-10    0      reset       removed whole_reset
stopped_during_rm            12-20   0      reset       removed whole_reset
path_from_caller             0-4     0      reset       removed whole_reset
continued_again_and_again    10-30   0      reset       removed whole_reset
console_at_input_card_locked 0-6     255    reset       kept    remove_failed
look_at_rm_fails             2-8     0      reset       removed whole_reset
file_size_limit_mid_write    0-4     255    kept        kept    write_cut_short
temp_replaced_after_writes   4-14    0      reset       removed whole_reset
console_at_input_dev_null    0-6     255    reset       kept    remove_failed
console_at_input_fifo_null   0-6     255    reset       kept    remove_failed
card_look_interrupted        0-6     0      reset       removed whole_reset
card_look_fails_rm_failed    0-6     255    reset       kept    remove_failed
'

# The states, each made after the used configuration is stored. TOOL_STDOUT
# says how the tool's standard output is given (run_tool --stdout), and
# DEVICE_TRACER what starts the tool (a command line of this machine's that
# runs the rest: the caller).

# A FIFO with no writer: opening it to read would wait for ever.
end_state_fifo_config() {
  rm "$ROOT$CONFIG"
  mkfifo "$ROOT$CONFIG"
}

# A link to a device that never runs dry.
end_state_endless_config() {
  mkdir -p "$ROOT/dev"
  touch "$ROOT/dev/zero"
  mount --bind /dev/zero "$ROOT/dev/zero"
  ln -sf /dev/zero "$ROOT$CONFIG"
}

# 8 GiB that read as NULs (sparse), the credentials at their end: past what
# the lookup reads, so they are not found.
end_state_huge_config() {
  rm "$ROOT$CONFIG"
  truncate -s 8G "$ROOT$CONFIG"
  printf '%s\n' 'User Name : far' 'Password : away' >>"$ROOT$CONFIG"
}

end_state_output_reader_gone() { TOOL_STDOUT=gone; }

# The commands print nothing here, as BusyBox's do: a stand-in that printed
# would stall until its own bound.
end_state_output_stalled() {
  TOOL_STDOUT=stalled
  touch "$ROOT/var/log/quiet"
}

# A buzzer that never returns while the reset runs; the case's clean-up
# lets it end (it gives up by itself after a minute in any case).
end_state_buzzer_never_returns() {
  cat >"$ROOT/usr/bin/buzzer" <<'SCRIPT'
#!/bin/sh
echo "buzzer $*" >>/var/log/commands
echo "[buzzer $*]"
tries=0
while [ ! -e /var/log/release ] && [ $tries -lt 600 ]; do busybox usleep 100000; tries=$((tries + 1)); done
SCRIPT
  when_finished touch "$ROOT/var/log/release"
}

end_state_file_size_limit() { TOOL_STDOUT=size-limited; }

# The run held 2 s just before it copies the new configuration (in the new
# file's fchmod), while /tmp/temp.txt is replaced by an empty file: what the
# run wrote is installed all the same.
end_state_temp_replaced_before_copy() {
  need_strace
  DEVICE_TRACER=(strace -o /dev/null -e trace=fchmod -e inject=fchmod:delay_enter=2000000)
  : >"$CASE_DIR/empty"
  start_background when_true exists "$ROOT$CONFIG.new" mv -f "$CASE_DIR/empty" "$ROOT/tmp/temp.txt"
}

# The run held 2 s once it has opened the stored configuration, while a
# settings program saves bob's in its place: both credentials come from the
# one file the run opened, alice's.
end_state_config_replaced_between_keys() {
  need_strace
  # The tool opens it with open or openat, as its C library does.
  DEVICE_TRACER=(strace -o /dev/null -P "$CONFIG" -e 'trace=open,openat'
    -e 'inject=open,openat:delay_exit=2000000:when=1')
  used_config 'bob' 'hunter2' >"$CASE_DIR/bobs-config"
  start_background when_true open_in_device "$ROOT$CONFIG" mv -f "$CASE_DIR/bobs-config" "$ROOT$CONFIG"
}

# A folder, not empty, at the name the new file is written under.
end_state_folder_at_new_name() {
  mkdir -p "$ROOT$CONFIG.new/inside"
  echo 'kept' >"$ROOT$CONFIG.new/inside/file"
  printf '%x' "$(stat -c %i "$ROOT$CONFIG.new")" >"$CASE_DIR/new-name-inode"
}
# It is moved aside whole, under its name, ".aside-" and its inode number in
# hexadecimal.
end_check_folder_at_new_name() {
  local aside
  aside=config.vesk.new.aside-$(cat "$CASE_DIR/new-name-inode")
  expect_folder_holds "$CONFIG_FOLDER" config.vesk "$aside"
  [ "$(cat "$ROOT$CONFIG_FOLDER/$aside/inside/file" 2>&1)" = kept ] || fail "the folder moved aside lost its content"
}

# A caller that ignores SIGALRM: the commands get it ignored too.
end_state_alarm_ignored_by_caller() {
  DEVICE_TRACER=(perl -e '$SIG{ALRM} = "IGNORE"; exec @ARGV or die "exec: $!"' --)
  CALLER_IGNORES=14
}

# A caller that blocks SIGALRM, and output that nobody takes: the tool's
# writes are still given up within their bound (SIGALRM interrupts them).
# The commands print nothing, as in output_stalled.
end_state_alarm_blocked_output_stalled() {
  DEVICE_TRACER=(perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGALRM)) or die; exec @ARGV or die "exec: $!"' --)
  end_state_output_stalled
}

# A caller that leaves a timer running (alarm 1) into a run whose first beep
# takes 2 s: SIGALRM would end it there, without a word.
end_state_timer_left_by_caller() {
  DEVICE_TRACER=(perl -e 'alarm 1; exec @ARGV or die "exec: $!"' --)
  echo 2 >"$ROOT/var/log/slow-buzzer"
}

# The run stopped for 11 s (past rm's 10 s bound) while its rm, which takes
# 2 s, runs, and both continued, as a job stopped with Ctrl-Z and brought
# back: the time stopped is not counted, and rm is seen to end.
end_state_stopped_during_rm() {
  echo 2 >"$ROOT/var/log/slow-rm"
  start_background stop_tool_during_rm 11
}
stop_tool_during_rm() {  # stop_tool_during_rm SECONDS
  local rm tool
  wait_until 20 test -s "$ROOT/var/log/rm.pid" || return 0
  rm=$(cat "$ROOT/var/log/rm.pid")
  tool=$(device_ancestor "$rm" /usr/sbin/reset_config) || { fail "the tool running rm was not found"; return; }
  kill -STOP "$tool" "$rm"
  sleep "$1"
  kill -CONT "$tool" "$rm"
}

# The commands found only on the PATH the caller gives, as a device's boot
# may: the tool's environment reaches them.
end_state_path_from_caller() {
  mkdir -p "$ROOT/opt/device/bin"
  mv "$ROOT/usr/bin/buzzer" "$ROOT/opt/device/bin/buzzer"
  DEVICE_ENVIRONMENT=(PATH=/opt/device/bin:/usr/bin:/bin)
}

# A continue sent to the tool every millisecond while its first beep never
# returns, though nothing ever stops it: every wait still ends within its
# bound, as continues that stopped nothing give no time back.
end_state_continued_again_and_again() {
  end_state_buzzer_never_returns
  start_background continue_tool_until_it_ends
}
continue_tool_until_it_ends() {
  local tool
  wait_until 10 device_tool_pid || { fail "the tool was never seen running"; return; }
  tool=$DEVICE_TOOL_PID
  # Only while the pid names the process found: it is never another's.
  perl -MTime::HiRes=usleep -e '
    my ($pid, $start) = @ARGV;
    sub start_of { open my $f, "<", "/proc/$pid/stat" or return ""; my @s = split / /, (split /\) /, <$f>)[-1]; $s[19] }
    while (start_of() eq $start) { kill "CONT", $pid; usleep 1000 }' "$tool" "$(process_start "$tool")"
}

# The card's script run at boot with the console at its standard input, and
# the card write-protected: BusyBox rm would ask whether to remove the file
# and wait for an answer. Nobody answers at boot: the commands get no
# terminal, and rm fails at once.
end_state_console_at_input_card_locked() {
  # shellcheck source=../../scripts/packages.sh
  source "$here/../../scripts/packages.sh"
  ensure_packages python3-minimal
  read_only /mnt/sd
  # A terminal of its own whose other end stays open, and silent, as long
  # as the tool and its commands live.
  # Python ignores SIGPIPE and SIGXFSZ for itself: the tool gets them as the
  # other cases give them.
  DEVICE_TRACER=(python3 -c 'import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
leader, follower = os.openpty()
os.dup2(follower, 0)
os.set_inheritable(leader, True)
os.execvp(sys.argv[1], sys.argv[1:])')
}

# The same with the device's own /dev/null, which the commands then get as
# their input.
end_state_console_at_input_dev_null() {
  end_state_console_at_input_card_locked
  mkdir -p "$ROOT/dev"
  touch "$ROOT/dev/null"
  mount --bind /dev/null "$ROOT/dev/null"
}

# A FIFO with no writer at /dev/null (an image made by hand): opening it
# must not wait, nor reading it; the commands get no input instead.
end_state_console_at_input_fifo_null() {
  end_state_console_at_input_card_locked
  mkdir -p "$ROOT/dev"
  mkfifo "$ROOT/dev/null"
}

# After rm has removed the card's script, every look at it is interrupted
# (a storm of signals): the look cannot tell, and rm's word that it removed
# the script is taken.
end_state_card_look_interrupted() { fail_card_looks EINTR; }
end_check_card_look_interrupted() { expect_injected EINTR; }

# Where rm failed (a locked card) and the look fails too (input/output
# errors), the script is not taken as gone.
end_state_card_look_fails_rm_failed() {
  read_only /mnt/sd
  fail_card_looks EIO
}
end_check_card_look_fails_rm_failed() { expect_injected EIO; }

# fail_card_looks ERROR: every look of the tool's at the card's script fails
# with ERROR (rm, a process of its own, is not traced).
fail_card_looks() {
  need_strace
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -P /mnt/sd/autorun.sh -e 'trace=lstat,newfstatat,statx'
    -e "inject=lstat,newfstatat,statx:error=$1")
}

# Every look at rm's end fails for a while (input/output errors, from the
# 50th look on, while rm takes 2 s): a failed look is no end, and rm is
# waited for.
end_state_look_at_rm_fails() {
  need_strace
  echo 2 >"$ROOT/var/log/slow-rm"
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -e trace=wait4 -e 'inject=wait4:error=EIO:when=50..70')
}
end_check_look_at_rm_fails() { expect_injected EIO; }

# A file-size limit of 100 bytes: the temporary file's first write goes
# through in part (the factory content's first piece is longer), the next
# one fails. A write cut short is no whole file: the run stops there.
end_state_file_size_limit_mid_write() {
  TOOL_STDOUT=size-limited TOOL_FILE_SIZE_LIMIT=100
  [ "$(expected_factory alice s3cret | wc -c)" -gt 100 ] || not_run "the factory content fits in 100 bytes"
}
end_check_file_size_limit_mid_write() {
  expect_commands 'buzzer -t 3'
  [ "$(stat -c %s "$ROOT/tmp/temp.txt" 2>&1)" = 100 ] ||
    fail "the temporary file holds $(stat -c %s "$ROOT/tmp/temp.txt" 2>&1) bytes, not the 100 the limit let through"
}

# The run held 1 s after each of its writes to /tmp/temp.txt; once the
# file is whole (the last write done), another whole configuration, mallory's,
# replaces it under its name, before the install has begun: the install
# copies what the run wrote, from its own descriptor, not the file now at
# that name.
end_state_temp_replaced_after_writes() {
  need_strace
  DEVICE_TRACER=(strace -o /dev/null -P "$(realpath "$ROOT")/tmp/temp.txt" -e trace=write
    -e inject=write:delay_exit=1000000)
  expected_factory mallory hunter2 >"$CASE_DIR/planted"
  start_background when_true temp_written "$(expected_factory alice s3cret | wc -c)" replace_temp_file
}
temp_written() { [ "$(stat -c %s "$ROOT/tmp/temp.txt" 2>/dev/null)" = "$1" ]; }
replace_temp_file() {
  [ ! -e "$ROOT$CONFIG.new" ] || echo "the install had begun" >"$CASE_DIR/replaced-late"
  cp "$CASE_DIR/planted" "$CASE_DIR/planted-copy"
  mv -f "$CASE_DIR/planted-copy" "$ROOT/tmp/temp.txt"
}
end_check_temp_replaced_after_writes() {
  expect_same_bytes 'the file at /tmp/temp.txt (the one planted)' "$CASE_DIR/planted" "$ROOT/tmp/temp.txt"
  [ ! -e "$CASE_DIR/replaced-late" ] || fail "/tmp/temp.txt was replaced after the install had begun"
}

expect_end_output() {  # expect_end_output KIND
  case $1 in
    unreadable_not_installed) expect_not_installed_output "$UNREADABLE_LINES" "$NOT_REGULAR" ;;
    nothing_found) expect_run_output '' ;;
    whole_reset) expect_run_output "$ALICE_FOUND" ;;
    # The buzzer, writing its log under the same limit, is ended by it, and
    # the device's shell says so on standard error.
    write_failed) expect_stdout_lines "$ALICE_FOUND" 'unable to write temp.vesk: writing: file too large'; return ;;
    # The card's rm says why on standard error; it never asks.
    remove_failed)
      expect_run_output "$ALICE_FOUND" 'unable to remove autorun.sh'
      ! grep -q "remove '/mnt/sd/autorun.sh'?" "$CASE_DIR/stderr" || fail "rm asked: $(cat "$CASE_DIR/stderr")"
      return
      ;;
    # The limit let the buzzer write its log: its call shows. The failure's
    # line begins with its message (a reason may follow).
    write_cut_short) expect_stdout_begins '[buzzer -t 3]' "$ALICE_FOUND" 'unable to write temp.vesk' ;;
    unseen) ;;
  esac
  expect_no_stderr
}

case_ends() {
  local seconds status stored autorun output before
  read_row ends seconds status stored autorun output
  TOOL_STDOUT='file'
  make_row_state
  before=$(path_kind)
  # A run that never ends is stopped well past its bound, and fails as one.
  DEVICE_TRACER=(timeout -s KILL $((${seconds#*-} + 20)) "${DEVICE_TRACER[@]}")
  run_tool --stdout "$TOOL_STDOUT"
  expect_took "$seconds"
  expect_status "$status"
  expect_stored "$stored" "$before"
  expect_autorun "$autorun"
  expect_end_output "$output"
  row_checks
  expect_given_signals
}

# --- resets at the same time -------------------------------------------------

# A buzzer that holds every run at its first beep until RUNS runs have
# reached it (20 s at most), so that their resets overlap for certain.
hold_runs_at_first_beep() {  # hold_runs_at_first_beep RUNS
  mkdir -p "$ROOT/var/log/arrived"
  cat >"$ROOT/usr/bin/buzzer" <<SCRIPT
#!/bin/sh
echo "buzzer \$*" >>/var/log/commands
echo "[buzzer \$*]"
[ "\$*" = '-t 3' ] || exit 0
busybox mktemp /var/log/arrived/run.XXXXXX >>/var/log/arrivals
tries=0
while [ "\$(busybox ls /var/log/arrived | busybox wc -l)" -lt $1 ] && [ \$tries -lt 2000 ]; do
  busybox usleep 10000; tries=\$((tries + 1))
done
SCRIPT
}

# watch_stored_config OLD NEW: reads the stored configuration over and over
# until stop_watching, keeping every read that is neither OLD nor NEW whole.
watch_stored_config() {
  : >"$CASE_DIR/torn-reads"
  start_background bash -c '
    while [ ! -e "$4/stop-watching" ]; do
      cat "$3" >"$4/read" 2>/dev/null || continue
      cmp -s "$4/read" "$1" || cmp -s "$4/read" "$2" || cat "$4/read" >>"$4/torn-reads"
      echo >>"$4/reads"
    done' watcher "$1" "$2" "$ROOT$CONFIG" "$CASE_DIR"
  WATCHER=$BACKGROUND_PID
}
stop_watching() {
  touch "$CASE_DIR/stop-watching"
  wait "$WATCHER" || true
  [ -s "$CASE_DIR/reads" ] || fail "the stored configuration was never read meanwhile"
  [ ! -s "$CASE_DIR/torn-reads" ] || fail "a read found neither the old nor the new file whole"
}

# Four resets started together wait for one another's install: each ends as
# a reset alone would, and the stored file is whole at every moment. They
# wait for no more than the installs: their removals of the autorun script
# (each right after its run's install) all fall within 2 s, where a run that
# held the lock through its one-second pause would set them a second apart.
case_four_runs_at_once() {
  local run
  expected_factory 'alice' 's3cret' >"$CASE_DIR/expected-config"
  hold_runs_at_first_beep 4
  watch_stored_config "$CASE_DIR/stored-before" "$CASE_DIR/expected-config"
  for run in 1 2 3 4; do run_tool --job "$run"; done
  for run in 1 2 3 4; do
    wait_tool "$run"
    expect_status 0
    expect_run_output "$ALICE_FOUND"
  done
  stop_watching
  [ "$(find "$ROOT/var/log/arrived" -type f | wc -l)" = 4 ] || fail "the runs did not all meet at the first beep"
  expect_removals_within 2
  expect_reset_state 'alice' 's3cret'
}

# expect_removals_within SECONDS: every run's rm of the autorun script began
# within SECONDS of the first one's (the commands' start times).
expect_removals_within() {
  local spread
  spread=$(awk '$2 == "rm" { if (n++ == 0 || $1 < first) first = $1; if ($1 > last) last = $1 }
    END { printf "%.2f", last - first }' "$ROOT/var/log/command-times")
  awk -v spread="$spread" -v most="$1" 'BEGIN { exit !(spread <= most) }' ||
    fail "the runs' removals of the autorun script spread over $spread s (at most $1): a run held the lock past its install, and the others waited for it"
}

# --- runs held at a system call (strace) ----------------------------------------

need_strace() {
  # shellcheck source=../../scripts/packages.sh
  source "$here/../../scripts/packages.sh"
  ensure_packages strace procps
}

# hold_flushes SECONDS: every flush (fsync) of the next run started held that
# long before it is made.
hold_flushes() { DEVICE_TRACER=(strace -o /dev/null -e trace=fsync -e "inject=fsync:delay_enter=$(($1 * 1000000))"); }

# A run killed in the middle of its install (held in its first fsync, with
# the lock) does not hold up the next one, which cleans up after it.
case_killed_run_does_not_block() {
  local tracer tracee
  need_strace
  hold_flushes 4
  run_tool --job killed
  wait_for_file "$ROOT$CONFIG.new" ||
    { fail "the first run was never seen in its install (no config.vesk.new while its flushes were held)"; return; }
  # This case's shell, strace, the tool.
  tracer=$(pgrep -P "$BACKGROUND_PID" -x strace)
  tracee=$(pgrep -P "$tracer")
  kill -KILL "$tracee"
  wait_tool killed
  expect_status 137
  run_tool
  expect_status 0
  expect_commands "buzzer -t 3
$ALL_COMMANDS"
  expect_reset_state 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
  expect_took 0-5 "the second run waited for the killed one"
}

# A run started while another is inside its install (the first run held 2 s
# in each of its flushes) waits for that install to end: both end as a run
# alone would, and neither takes the other's new file.
case_run_during_install() {
  need_strace
  hold_flushes 2
  run_tool --job first
  wait_for_file "$ROOT$CONFIG.new" ||
    { fail "the first run was never seen in its install (no config.vesk.new while its flushes were held)"; return; }
  run_tool
  expect_status 0
  expect_run_output "$ALICE_FOUND"
  wait_tool first
  expect_status 0
  expect_run_output "$ALICE_FOUND"
  expect_reset_state 'alice' 's3cret'
}

# The install's order, from its system calls: the new file written and
# flushed, then renamed over the stored one, then the folder flushed, and
# all of it before rm of the card's script starts. Only that order leaves
# the old file or the new one whole after a power cut at any moment, and
# the script until the new one is on the flash (the emulated board's cuts
# show it on real flash). The commands' processes are traced too, for the
# moment rm starts.
case_install_order() {
  need_strace
  DEVICE_TRACER=(strace -f -y -o "$CASE_DIR/syscalls"
    -e 'trace=openat,open,creat,write,writev,pwrite64,fsync,fdatasync,rename,renameat,renameat2,execve')
  run_tool
  expect_complete_reset 'alice' 's3cret'
  expect_install_steps 'create write flush-new rename flush-folder rm'
}

# expect_install_steps EXPECTED: the install's steps as read from the trace,
# each named once however many calls it took.
expect_install_steps() {
  local steps
  steps=$(install_steps "$CASE_DIR/syscalls")
  [ "$steps" != "$1" ] || return 0
  fail "the install's steps were '$steps', expected '$1' (trace: $CASE_DIR/syscalls)"
  [[ $steps == *'write flush-new rename'* ]] ||
    fail "the new file was not flushed between its last write and the rename: a cut can leave it empty"
  [[ $steps == *'rename flush-folder'* ]] ||
    fail "the folder was not flushed after the rename: a cut can bring the old name back"
  [[ $steps == *' rm' ]] ||
    fail "a flush of the install came after rm started: the script can be gone before the new file is stored"
}

# install_steps TRACE: from strace -f -y output, the steps on config.vesk.new
# (known by the descriptor its creation returned) and on its folder, and the
# start of rm of the card's script.
install_steps() {
  awk '
    { sub(/^[0-9]+ +/, "") }
    /^execve\(.*"rm \/mnt\/sd\/autorun\.sh"/ { print "rm"; next }
    /^openat\(.*config\.vesk\.new".*O_CREAT.*= [0-9]+</ {
      new = $0; sub(/.*= /, "", new); sub(/<.*/, "", new); print "create"; next
    }
    new != "" && $0 ~ "^(write|writev|pwrite64)\\(" new "<" { print "write"; next }
    new != "" && $0 ~ "^f(data)?sync\\(" new "<" { print "flush-new"; next }
    /^rename(at2?)?\(.*config\.vesk\.new".*[\/"]config\.vesk"/ { print "rename"; next }
    /^f(data)?sync\([0-9]+<[^>]*\/mnt\/mtd\/config>\)/ { print "flush-folder"; next }
  ' "$1" | uniq | paste -sd' '
}

# A lock held by another program delays a run by the bound (10 s) and no
# more; the run says so, and resets all the same.
case_lock_held_by_another_program() {
  # --no-fork: the pid that the clean-up stops is the holder itself, not a
  # parent whose sleeping child would keep the output open for its minute.
  start_background flock --no-fork "$ROOT$CONFIG_FOLDER" sleep 60
  wait_for_lock "$ROOT$CONFIG_FOLDER" || { fail "the other program never took the lock"; return; }
  run_tool
  expect_complete_reset 'alice' 's3cret'
  expect_stdout_lines '[buzzer -t 3]' "$ALICE_FOUND" "$LOCKED_LINE" '[rm /mnt/sd/autorun.sh]' \
    '[sync]' '[buzzer -t 5]'
  expect_took 11-16 "the lock's 10 s bound, the one-second pause and the rest of a reset"
}

# --- the lock's wait and its failures ---------------------------------------------

# need_faketime: libfaketime's library for this machine in the device root,
# at its own path, in FAKETIME_LIBRARY. It reaches only a dynamic program of
# this machine: a static or an emulated tool is not run (such a build
# registers the case disabled).
need_faketime() {
  [ ${#RESET_CONFIG_EMULATOR[@]} -eq 0 ] && [ -n "$(program_interpreter "$RESET_CONFIG_TOOL")" ] ||
    not_run "libfaketime cannot reach a static or emulated tool"
  # shellcheck source=../../scripts/packages.sh
  source "$here/../../scripts/packages.sh"
  ensure_packages libfaketime
  FAKETIME_LIBRARY=$(dpkg-query -L "libfaketime:$(dpkg --print-architecture)" | grep '/libfaketime\.so\.1$')
  install_host_program "$ROOT" "$FAKETIME_LIBRARY" "$FAKETIME_LIBRARY"
  # Where it keeps the clock that a run's processes share.
  mkdir -p "$ROOT/dev/shm"
}

# The wait's bound is kept on the monotonic clock: a wall clock set while a
# run waits (a clock set at boot) neither cuts the wait short nor stretches
# it. Here the run's wall clock starts in 2000 and moves 10 s on at every
# reading (libfaketime, the monotonic clock left alone), while another
# program holds the lock for 2 s: the run must wait for it, take it, and say
# nothing of a lock.
case_lock_wait_on_monotonic_clock() {
  local year
  need_faketime
  DEVICE_ENVIRONMENT=("LD_PRELOAD=$FAKETIME_LIBRARY" 'FAKETIME=@2000-01-01 00:00:00 i10.0'
    FAKETIME_DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS=verify_asan_link_order=0)
  # The faked clock reaches a program of this machine in the device.
  install_host_program "$ROOT" "$(command -v date)" /usr/bin/date
  year=$(env -i "$(command -v chroot)" "$ROOT" /bin/busybox env "${DEVICE_ENVIRONMENT[@]}" /usr/bin/date +%Y)
  [ "$year" = 2000 ] || { fail "the faked clock does not reach the device: its date says $year"; return; }

  start_background flock --no-fork "$ROOT$CONFIG_FOLDER" sleep 2
  wait_for_lock "$ROOT$CONFIG_FOLDER" || { fail "the other program never took the lock"; return; }
  run_tool
  ! held_by_another "$ROOT$CONFIG_FOLDER" ||
    fail "the run ended while the other program still held the lock: it did not wait for it"
  # A whole reset but for the pause: libfaketime (0.9.10) fails every
  # clock_nanosleep to an absolute end with EINVAL, which the real clock
  # never does, so the tool's pause returns at once under it.
  expect_status 0
  expect_commands "$ALL_COMMANDS"
  expect_reset_state 'alice' 's3cret'
  expect_given_signals
  expect_run_output "$ALICE_FOUND"
}

# A folder whose flock fails (ENOLCK, as on a file system without locks) is
# no lock held by another: the run neither waits nor says it is locked, and
# resets as a run alone would.
case_lock_fails() {
  need_strace
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -e trace=flock -e inject=flock:error=ENOLCK)
  run_tool
  grep -q '^flock(.*ENOLCK.*(INJECTED)' "$CASE_DIR/syscalls" ||
    { fail "no flock failed with ENOLCK (trace: $CASE_DIR/syscalls)"; return; }
  expect_took 0-5 "it waited for a lock nobody holds"
  ! grep -qF "$LOCKED_LINE" "$CASE_DIR/stdout" || fail "the run said '$LOCKED_LINE', but nobody holds it"
  expect_complete_reset 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
}

# --- older kernels ---------------------------------------------------------------

# The oldest kernel a build claims is no guess: below it, the filter that
# holds the tool to a kernel's calls (tests/kernel/old_kernel.cpp) must make
# the reset fail. On x86-64, 2.6.15 lacks the *at calls: the install's first
# look at the stored file fails, and the device keeps its configuration and
# the card's script for a boot on a newer kernel.
case_kernel_older_than_claimed() {
  [ -x "$RESET_CONFIG_BUILD/tests/kernel/old_kernel" ] && [ ${#RESET_CONFIG_EMULATOR[@]} -eq 0 ] ||
    not_run "only a static tool of this machine's is held to a kernel's calls (host-static)"
  RESET_CONFIG_KERNEL=2.6.15 run_tool
  expect_not_installed "$ALICE_FOUND" 'looking at the stored file: function not implemented'
  expect_stored_unchanged
  grep -q ': newfstatat (Linux 2.6.16): ENOSYS$' "$CASE_DIR/old-kernel.log" ||
    fail "the filter did not refuse newfstatat (log: $CASE_DIR/old-kernel.log)"
}

# --- waiting for what a run does -------------------------------------------------

wait_for_file() { wait_until 10 test -e "$1"; }  # wait_for_file PATH

# wait_for_lock FOLDER: until someone holds its flock (10 s at most).
wait_for_lock() { wait_until 10 held_by_another "$1"; }
held_by_another() { ! flock -n "$1" true; }

# when_true CHECK ARGUMENT COMMAND...: COMMAND as soon as `CHECK ARGUMENT`
# holds (within 10 s, or the case fails: the moment it waits for never came).
when_true() {
  wait_until 10 "$1" "$2" || { fail "$1 $2 never held"; return; }
  "${@:3}"
}
exists() { [ -e "$1" ]; }
absent() { [ ! -e "$1" ]; }

# open_in_device FILE: a process of the device root has FILE open.
open_in_device() {
  local proc fd
  for proc in /proc/[0-9]*; do
    [ "$proc/root" -ef "$ROOT" ] || continue
    for fd in "$proc"/fd/*; do
      [ ! "$fd" -ef "$1" ] || return 0
    done
  done 2>/dev/null
  return 1
}

# device_tool_pid: the tool's process in the device root (under its
# emulator too) in DEVICE_TOOL_PID; false while there is none.
device_tool_pid() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$proc/root" -ef "$ROOT" ] 2>/dev/null || continue
    if tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | grep -qF /usr/sbin/reset_config; then
      DEVICE_TOOL_PID=${proc#/proc/}
      return 0
    fi
  done
  return 1
}

# device_ancestor PID TEXT: the nearest process above PID, in the device
# root, whose command line holds TEXT (the tool, under its emulator too).
device_ancestor() {
  local pid=$1 parent
  while parent=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ "${parent:-0}" -gt 1 ]; do
    pid=$parent
    if [ "/proc/$pid/root" -ef "$ROOT" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$2"; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# --- running ---------------------------------------------------------------

readonly TABLES

list_cases() {
  local family
  list_case_functions | grep -vxF -f <(printf '%s\n' "${FAMILIES[@]}")
  for family in "${FAMILIES[@]}"; do table_rows "$family" | sed "s/^/$family./"; done
}

choose_case "$@"
default_case_settings E2E_WORK e2e
needs_root "chroot, unshare --mount"
needs_built_tool
run_device_case "$E2E_WORK" "${2:-}"
