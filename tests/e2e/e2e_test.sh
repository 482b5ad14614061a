#!/usr/bin/env bash
# End-to-end tests: the real reset_config in a simulated device root.
#   e2e_test.sh --list    names the cases
#   e2e_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 2 not run)
# Taken from the environment: RESET_CONFIG_BUILD (the configured build whose
# tool is tested) and E2E_WORK (scratch). Each case runs in a mount namespace
# of its own (the script enters one and runs again there), so that its mounts
# (a read-only or full flash, a full /tmp) are made, seen by its checks and
# ended with it, and none reaches the machine.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/test_lib.sh
source "$here/../lib/test_lib.sh"
# shellcheck source=device_root.sh
source "$here/device_root.sh"
# shellcheck source=../factory_config.sh
source "$here/../factory_config.sh"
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

# --- preparing the device (in the case's own mount namespace) ----------------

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

read_only() {  # read_only FOLDER: the root's FOLDER mounted read-only
  mount --bind "$ROOT$1" "$ROOT$1"
  mount -o remount,bind,ro "$ROOT$1"
}

# fill FILE: zeros until the file system holding FILE has no room left.
fill() {
  dd if=/dev/zero of="$1" bs=1k 2>/dev/null || true
  [ -s "$1" ] || not_run "could not fill the file system of $1"
}

fill_tmp() {
  mount -t tmpfs -o size=16k tmpfs "$ROOT/tmp"
  fill "$ROOT/tmp/filler"
}

# The flash as a small tmpfs holding the stored configuration and a filler
# that takes the rest of its room.
fill_flash() {
  cp -a "$ROOT$CONFIG_FOLDER" "$CASE_DIR/flash-config"
  mount -t tmpfs -o size=64k tmpfs "$ROOT/mnt/mtd"
  cp -a "$CASE_DIR/flash-config" "$ROOT$CONFIG_FOLDER"
  fill "$ROOT/mnt/mtd/filler"
}

# run_tool [ARGS...]: the tool in the device; its output in the case folder,
# its exit status in STATUS. A device that cannot be set up is no failed
# check: the case stops there and says why in one line.
run_tool() {
  STATUS=0
  run_in_device "$ROOT" "$@" >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" || STATUS=$?
  if [ "$STATUS" = 90 ]; then not_run "$(sed -n 's/^device_root: //p' "$CASE_DIR/stderr")"; fi
}

# --- what a device owner would check --------------------------------------

expect_status() { [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"; }

# Standard output is the given lines. (A check never runs at the end of a
# pipeline: there it would fail in a subshell, unseen.)
expect_stdout_lines() {
  printf '%s\n' "$@" >"$CASE_DIR/expected-stdout"
  expect_same_bytes stdout "$CASE_DIR/expected-stdout" "$CASE_DIR/stdout"
}

expect_no_stderr() { [ ! -s "$CASE_DIR/stderr" ] || fail "stderr: $(cat "$CASE_DIR/stderr")"; }

expect_commands() {
  printf '%s\n' "$1" >"$CASE_DIR/expected-commands"
  expect_same_bytes 'commands run' "$CASE_DIR/expected-commands" "$ROOT/var/log/commands"
}

expect_stored_factory() {
  factory_config "$1" "$2" >"$CASE_DIR/expected-config"
  expect_same_bytes 'stored configuration' "$CASE_DIR/expected-config" "$ROOT$CONFIG"
}

expect_stored_unchanged() { expect_same_bytes 'stored configuration' "$CASE_DIR/stored-before" "$ROOT$CONFIG"; }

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
  factory_config "$1" "$2" >"$CASE_DIR/expected-temp"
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

readonly ALICE_FOUND='Finding:"User Name": Got: "alice"
Finding:"Password": Got: "********"'

# Standard output of a run that installed the new configuration: each
# stand-in's [command] where it ran, the lookups' lines (FOUND), and a
# message where the rm failed.
expect_run_output() {  # FOUND [RM_MESSAGE]
  expect_stdout_lines '[buzzer -t 3]' "$1" '[rm /mnt/sd/autorun.sh]' ${2:+"$2"} '[sync]' '[buzzer -t 5]'
}

# A run whose install failed: the autorun script is kept, so that the next
# boot runs the reset again; the pause, sync and the closing beep still
# come. (FOUND: the lookups' lines.)
expect_not_installed() {  # FOUND
  expect_status 255
  expect_commands "$NOT_INSTALLED_COMMANDS"
  expect_autorun kept
  expect_pause_without_rm
  expect_stdout_lines '[buzzer -t 3]' "$1" 'unable to install config.vesk' '[sync]' '[buzzer -t 5]'
}

# ... and the stored configuration and its folder are as they were.
expect_install_failed() {  # FOUND
  expect_not_installed "$1"
  expect_stored_unchanged
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
}

# A run of alice's device that stopped at the temporary file, saying
# MESSAGE: only the first beep, the stored configuration and the autorun
# script untouched.
expect_stopped_at_temp() {  # MESSAGE
  expect_status 255
  expect_commands 'buzzer -t 3'
  expect_stored_unchanged
  expect_autorun kept
  expect_stdout_lines '[buzzer -t 3]' "$ALICE_FOUND" "$1"
}

# A full, successful reset that carried USER and PASSWORD.
expect_complete_reset() {
  expect_status 0
  expect_commands "$ALL_COMMANDS"
  expect_stored_factory "$1" "$2"
  expect_temp_file "$1" "$2"
  expect_autorun removed
  expect_pause
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
  expect_default_signals
}

# The commands got the signal dispositions the tool was started with, which
# are this shell's: the signals the tool ignores for itself (a reader that
# has gone, a file-size limit) must not reach them. Signals 1 to 31 only:
# glibc's posix_spawn (and so its system()) starts every child with its own
# real-time signals ignored.
expect_default_signals() {
  local expected actual
  [ -e "$ROOT/var/log/signals" ] || return 0
  expected=$(standard_signals "$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)")
  actual=$(while read -r mask; do standard_signals "$mask"; done <"$ROOT/var/log/signals" | sort -u | paste -sd' ')
  [ "$actual" = "$expected" ] ||
    fail "the commands were started with the signals $actual ignored, expected $expected (SigIgn of signals 1 to 31)"
}
standard_signals() { printf '0x%08x\n' $((0x$1 & 0x7fffffff)); }  # standard_signals SIGIGN_MASK

# --- the cases --------------------------------------------------------------

case_no_stored_config() {
  rm "$ROOT$CONFIG"
  run_tool
  expect_complete_reset '' ''
  expect_stored_mode_owner '600 0:0'
  expect_no_stderr
  expect_run_output "$(printf '%s\n' 'Can not read config.vesk' 'Can not read config.vesk')"
}

case_well_formed_config() {
  used_config 'ftp-user_01' 'pa ss%s:word' | store_config
  run_tool
  expect_complete_reset 'ftp-user_01' 'pa ss%s:word'
  expect_no_stderr
  expect_run_output 'Finding:"User Name": Got: "ftp-user_01"
Finding:"Password": Got: "********"'
}

case_arguments_change_nothing() {
  run_tool --help -t 5 /mnt/mtd/config/config.vesk
  expect_complete_reset 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
}

case_crlf_lines() {
  used_config 'alice' '' | sed 's/$/\r/' | store_config
  run_tool
  expect_complete_reset 'alice' ''
  expect_run_output "$(printf '%s\n' 'Finding:"User Name": Got: "alice"' \
    "Finding:\"Password\": Got: \"$(printf '\r')\"")"
}

# Keys met inside other lines or past a line's first piece are not the entries.
case_hostile_config() {
  {
    printf 'SSID : MyPasswordNet\n\0\377\376 binary \0\n'
    printf '%099d' 0; printf 'Password : fake\n'
    printf 'User Name : %0200d\n' 7
    printf 'Password : %s\r\n' '$(reboot);`rm -rf /`'
    printf 'Password : second\n'
  } | store_config
  run_tool
  local user
  user=$(printf '%087d' 0)
  expect_complete_reset "$user" '$(reboot);`rm -rf /`'
  expect_no_stderr
}

case_huge_binary_config() {
  head -c 4000000 /dev/urandom | tr -d '\n' | store_config
  run_tool
  expect_complete_reset '' ''
}

case_tmp_not_writable() {
  read_only /tmp
  run_tool
  expect_stopped_at_temp 'unable to open temp.vesk'
}

case_tmp_full() {
  fill_tmp
  run_tool
  expect_stopped_at_temp 'unable to write temp.vesk'
}

case_flash_read_only() {
  read_only /mnt/mtd
  run_tool
  expect_install_failed "$ALICE_FOUND"
}

case_flash_full() {
  fill_flash
  run_tool
  expect_install_failed "$ALICE_FOUND"
}

# A folder where the file should be can be neither read nor replaced.
case_stored_config_is_folder() {
  rm "$ROOT$CONFIG"
  mkdir "$ROOT$CONFIG" && echo 'inside' >"$ROOT$CONFIG/file"
  run_tool
  expect_not_installed "$(printf '%s\n' 'Can not read config.vesk' 'Can not read config.vesk')"
  [ "$(cat "$ROOT$CONFIG/file" 2>&1)" = inside ] || fail "the folder at the stored configuration's path changed"
  expect_folder_holds "$CONFIG" file
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
}

# The stored file keeps its mode and its owner.
case_mode_and_owner_kept() {
  chown 1234:5678 "$ROOT$CONFIG" && chmod 640 "$ROOT$CONFIG"
  run_tool
  expect_complete_reset 'alice' 's3cret'
  expect_stored_mode_owner '640 1234:5678'
}

# The link stays, and the file it leads to, in its own folder, gets the new content.
case_stored_config_is_link() {
  mkdir -p "$ROOT/mnt/mtd/settings"
  mv "$ROOT$CONFIG" "$ROOT/mnt/mtd/settings/current.vesk"
  ln -s ../settings/current.vesk "$ROOT$CONFIG"
  run_tool
  expect_complete_reset 'alice' 's3cret'
  [ "$(readlink "$ROOT$CONFIG")" = ../settings/current.vesk ] || fail "the link was replaced"
  expect_folder_holds /mnt/mtd/settings current.vesk
}

# A cut during an earlier install can leave its new file: it is replaced, not
# appended to, and gone afterwards.
case_new_file_left_by_earlier_cut() {
  head -c 300 "$CASE_DIR/stored-before" >"$ROOT$CONFIG.new"
  chmod 444 "$ROOT$CONFIG.new"
  run_tool
  expect_complete_reset 'alice' 's3cret'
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

# A link planted where the temporary file goes must not lead the password
# elsewhere: neither over the file it points to, nor into a new one.
case_temp_file_is_planted_link() {
  echo 'not yours' >"$ROOT/mnt/mtd/victim"
  ln -s /mnt/mtd/victim "$ROOT/tmp/temp.txt"
  run_tool
  expect_complete_reset 'alice' 's3cret'
  [ "$(cat "$ROOT/mnt/mtd/victim")" = 'not yours' ] || fail "link target was written"
}

case_temp_file_is_dangling_link() {
  ln -s /mnt/mtd/created-through-link "$ROOT/tmp/temp.txt"
  run_tool
  expect_complete_reset 'alice' 's3cret'
  [ ! -e "$ROOT/mnt/mtd/created-through-link" ] || fail "a file was created through the link"
}

case_temp_file_left_by_someone() {
  echo 'old content that is longer than nothing' >"$ROOT/tmp/temp.txt"
  chmod 666 "$ROOT/tmp/temp.txt"
  run_tool
  expect_complete_reset 'alice' 's3cret'
}

case_temp_path_is_a_folder() {
  mkdir -p "$ROOT/tmp/temp.txt/inside"
  run_tool
  expect_stopped_at_temp 'unable to open temp.vesk'
}

# --- a reset always ends -------------------------------------------------------

# A hostile state of the device a row: the stored configuration's kind or
# size, output that nobody takes, a command that never returns, a file-size
# limit. The run must end within its bounds (seconds, at least-at most: a
# beep is waited for 5 s at most) with its exit status, the stored
# configuration (old: as it was; not-a-file: whatever was at its path, still
# there; reset: the factory content with alice's credentials; reset-empty:
# with none), the autorun script and standard output as the row says
# (unseen: nobody takes it).
#   name                 seconds status stored      autorun output
readonly END_CASES='
fifo_config            0-4   255 not-a-file  kept    unreadable_not_installed
endless_config         0-4   255 not-a-file  kept    unreadable_not_installed
huge_config            0-6   0   reset-empty removed nothing_found
output_reader_gone     0-5   0   reset       removed unseen
output_stalled         0-6   0   reset       removed unseen
buzzer_never_returns   10-16 0   reset       removed whole_reset
file_size_limit        0-4   255 old         kept    write_failed
'

# The states, each made after the used configuration is stored. TOOL_STDOUT
# says how the tool's standard output is given (run_tool_to).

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

# What is at the stored configuration's path, without opening it.
path_kind() { stat -c '%F %N' "$ROOT$CONFIG"; }

expect_end_stored() {  # expect_end_stored KIND KIND_BEFORE
  case $1 in
    old) expect_stored_unchanged ;;
    not-a-file) [ "$(path_kind)" = "$2" ] || fail "the stored configuration's path holds $(path_kind), expected $2" ;;
    reset) expect_stored_factory 'alice' 's3cret' ;;
    reset-empty) expect_stored_factory '' '' ;;
  esac
}

expect_end_output() {  # expect_end_output KIND
  local unreadable
  unreadable=$(printf '%s\n' 'Can not read config.vesk' 'Can not read config.vesk')
  case $1 in
    unreadable_not_installed)
      expect_stdout_lines '[buzzer -t 3]' "$unreadable" 'unable to install config.vesk' '[sync]' '[buzzer -t 5]' ;;
    nothing_found) expect_stdout_lines '[buzzer -t 3]' '[rm /mnt/sd/autorun.sh]' '[sync]' '[buzzer -t 5]' ;;
    whole_reset) expect_run_output "$ALICE_FOUND" ;;
    # The buzzer, writing its log under the same limit, is ended by it, and
    # the device's shell says so on standard error.
    write_failed) expect_stdout_lines "$ALICE_FOUND" 'unable to write temp.vesk'; return ;;
    unseen) ;;
  esac
  expect_no_stderr
}

case_ends() {
  local name=${CASE_NAME#*.} seconds status stored autorun output before started elapsed
  read -r _ seconds status stored autorun output < <(awk -v name="$name" '$1 == name' <<<"$END_CASES")
  TOOL_STDOUT='file'
  "end_state_$name"
  before=$(path_kind)
  # A run that never ends is stopped well past its bound, and fails as one.
  DEVICE_TRACER=(timeout -s KILL $((${seconds#*-} + 20)))
  started=$(date +%s%N)
  run_tool_to "$TOOL_STDOUT"
  DEVICE_TRACER=()
  elapsed=$((($(date +%s%N) - started) / 1000000))
  echo "$CASE: the run took $elapsed ms, exit status $STATUS"
  if [ "$elapsed" -lt $((${seconds%-*} * 1000)) ] || [ "$elapsed" -ge $((${seconds#*-} * 1000)) ]; then
    fail "the run took $elapsed ms, expected $seconds s"
  fi
  expect_status "$status"
  expect_end_stored "$stored" "$before"
  expect_autorun "$autorun"
  expect_end_output "$output"
  expect_default_signals
}

# run_tool_to HOW: run_tool, with the tool's standard output given as HOW
# says: file (the case folder's stdout), gone (a pipe whose reader has gone),
# stalled (a full pipe that nobody reads), size-limited (the tool under a
# file-size limit of 0, its standard output and error through pipes into the
# case folder). The tool runs in a subshell, so that no signal meant for it
# ends this script.
run_tool_to() {
  local reader writer
  STATUS=0
  case $1 in
    file) run_tool; return ;;
    gone)
      mkfifo "$CASE_DIR/pipe"
      exec {reader}<>"$CASE_DIR/pipe" {writer}>"$CASE_DIR/pipe" {reader}<&-
      (run_in_device "$ROOT") >&"$writer" 2>"$CASE_DIR/stderr" {writer}>&- || STATUS=$?
      exec {writer}>&-
      ;;
    stalled)
      mkfifo "$CASE_DIR/pipe"
      exec {reader}<>"$CASE_DIR/pipe"
      dd if=/dev/zero of="$CASE_DIR/pipe" bs=4096 count=1024 oflag=nonblock status=none 2>/dev/null || true
      ! dd if=/dev/zero of="$CASE_DIR/pipe" bs=1 count=1 oflag=nonblock status=none 2>/dev/null ||
        not_run "the pipe could not be filled"
      (run_in_device "$ROOT") >"$CASE_DIR/pipe" 2>"$CASE_DIR/stderr" {reader}<&- || STATUS=$?
      exec {reader}<&-
      ;;
    size-limited)
      { (ulimit -f 0 && run_in_device "$ROOT") || echo "$?" >"$CASE_DIR/status"; } \
        2> >(cat >"$CASE_DIR/stderr") | cat >"$CASE_DIR/stdout"
      wait "$!"
      STATUS=$(cat "$CASE_DIR/status" 2>/dev/null || echo 0)
      ;;
  esac
  if [ "$STATUS" = 90 ]; then not_run "the device cannot be set up"; fi
}

# --- resets at the same time -------------------------------------------------

readonly LOCKED_LINE='config.vesk is locked by another process; going on without the lock'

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
  local run runs=()
  factory_config 'alice' 's3cret' >"$CASE_DIR/expected-config"
  hold_runs_at_first_beep 4
  watch_stored_config "$CASE_DIR/stored-before" "$CASE_DIR/expected-config"
  for run in 1 2 3 4; do
    tool_job >"$CASE_DIR/stdout.$run" 2>"$CASE_DIR/stderr.$run" &
    runs+=($!)
  done
  for run in 1 2 3 4; do
    wait_status "${runs[run - 1]}"
    expect_status 0
    cp "$CASE_DIR/stdout.$run" "$CASE_DIR/stdout"
    expect_run_output "$ALICE_FOUND"
  done
  stop_watching
  [ "$(find "$ROOT/var/log/arrived" -type f | wc -l)" = 4 ] || fail "the runs did not all meet at the first beep"
  expect_removals_within 2
  expect_stored_factory 'alice' 's3cret'
  expect_temp_file 'alice' 's3cret'
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
  expect_autorun removed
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
  local tracer tracee started elapsed
  need_strace
  hold_flushes 4
  start_background tool_job_until_killed >"$CASE_DIR/stdout.killed" 2>&1
  DEVICE_TRACER=()
  wait_for_file "$ROOT$CONFIG.new" ||
    { fail "the first run was never seen in its install (no config.vesk.new while its flushes were held)"; return; }
  # This case's shell, strace, the tool.
  tracer=$(pgrep -P "$BACKGROUND_PID" -x strace)
  tracee=$(pgrep -P "$tracer")
  kill -KILL "$tracee"
  wait "$BACKGROUND_PID"
  started=$(date +%s%N)
  run_tool
  elapsed=$((($(date +%s%N) - started) / 1000000))
  expect_status 0
  expect_commands "buzzer -t 3
$ALL_COMMANDS"
  expect_stored_factory 'alice' 's3cret'
  expect_temp_file 'alice' 's3cret'
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
  expect_autorun removed
  expect_run_output "$ALICE_FOUND"
  [ "$elapsed" -lt 5000 ] || fail "the second run took $elapsed ms: it waited for the killed one"
}

# A run started while another is inside its install (the first run held 2 s
# in each of its flushes) waits for that install to end: both end as a run
# alone would, and neither takes the other's new file.
case_run_during_install() {
  local first
  need_strace
  hold_flushes 2
  start_background tool_job >"$CASE_DIR/stdout.first" 2>"$CASE_DIR/stderr.first"
  first=$BACKGROUND_PID
  DEVICE_TRACER=()
  wait_for_file "$ROOT$CONFIG.new" ||
    { fail "the first run was never seen in its install (no config.vesk.new while its flushes were held)"; return; }
  run_tool
  expect_status 0
  expect_run_output "$ALICE_FOUND"
  wait_status "$first"
  cp "$CASE_DIR/stdout.first" "$CASE_DIR/stdout"
  expect_status 0
  expect_run_output "$ALICE_FOUND"
  expect_stored_factory 'alice' 's3cret'
  expect_temp_file 'alice' 's3cret'
  expect_folder_holds "$CONFIG_FOLDER" config.vesk
  expect_autorun removed
}

# The old temporary file is removed just before the new one is made. A link
# planted in that moment (the run held there for 3 s) must stop the run, not
# lead the password through it.
case_temp_link_planted_after_removal() {
  need_strace
  echo 'not yours' >"$ROOT/mnt/mtd/victim"
  echo 'left by an earlier run' >"$ROOT/tmp/temp.txt"
  # The run's first removal of a file is the old temporary file's.
  DEVICE_TRACER=(strace -o /dev/null -e 'trace=unlink,unlinkat' -e 'inject=unlink,unlinkat:delay_exit=3000000:when=1')
  start_background tool_job >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr"
  DEVICE_TRACER=()
  wait_until 10 test ! -e "$ROOT/tmp/temp.txt" ||
    { fail "the run never removed the old /tmp/temp.txt"; return; }
  ln -s /mnt/mtd/victim "$ROOT/tmp/temp.txt"
  wait_status "$BACKGROUND_PID"
  [ "$(cat "$ROOT/mnt/mtd/victim")" = 'not yours' ] || fail "the link's target was written"
  [ -L "$ROOT/tmp/temp.txt" ] || fail "the planted link was replaced"
  expect_stopped_at_temp 'unable to open temp.vesk'
}

# The install's order, from its system calls: the new file written and
# flushed, then renamed over the stored one, then the folder flushed. Only
# that order leaves the old file or the new one whole after a power cut at
# any moment (the emulated board's cuts show it on real flash).
case_install_order() {
  need_strace
  DEVICE_TRACER=(strace -y -o "$CASE_DIR/syscalls"
    -e 'trace=openat,open,creat,write,writev,pwrite64,fsync,fdatasync,rename,renameat,renameat2')
  run_tool
  DEVICE_TRACER=()
  expect_complete_reset 'alice' 's3cret'
  expect_install_steps 'create write flush-new rename flush-folder'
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
  [[ $steps == *'rename flush-folder' ]] ||
    fail "the folder was not flushed after the rename: a cut can bring the old name back"
}

# install_steps TRACE: from strace -y output, the steps on config.vesk.new
# (known by the descriptor its creation returned) and on its folder.
install_steps() {
  awk '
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
  local started elapsed
  # --no-fork: the pid that the clean-up stops is the holder itself, not a
  # parent whose sleeping child would keep the output open for its minute.
  start_background flock --no-fork "$ROOT$CONFIG_FOLDER" sleep 60
  wait_for_lock "$ROOT$CONFIG_FOLDER" || { fail "the other program never took the lock"; return; }
  started=$(date +%s%N)
  run_tool
  elapsed=$((($(date +%s%N) - started) / 1000000))
  expect_complete_reset 'alice' 's3cret'
  expect_stdout_lines '[buzzer -t 3]' "$ALICE_FOUND" "$LOCKED_LINE" '[rm /mnt/sd/autorun.sh]' \
    '[sync]' '[buzzer -t 5]'
  # The bound, the one-second pause, and the rest of a reset.
  if [ "$elapsed" -lt 11000 ] || [ "$elapsed" -ge 16000 ]; then
    fail "the run took $elapsed ms, expected the 10 s bound and a reset (11 to 16 s)"
  fi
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
  DEVICE_ENVIRONMENT=()
  ! held_by_another "$ROOT$CONFIG_FOLDER" ||
    fail "the run ended while the other program still held the lock: it did not wait for it"
  expect_complete_reset 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
}

# A folder whose flock fails (ENOLCK, as on a file system without locks) is
# no lock held by another: the run neither waits nor says it is locked, and
# resets as a run alone would.
case_lock_fails() {
  local started elapsed
  need_strace
  DEVICE_TRACER=(strace -o "$CASE_DIR/syscalls" -e trace=flock -e inject=flock:error=ENOLCK)
  started=$(date +%s%N)
  run_tool
  elapsed=$((($(date +%s%N) - started) / 1000000))
  DEVICE_TRACER=()
  grep -q '^flock(.*ENOLCK.*(INJECTED)' "$CASE_DIR/syscalls" ||
    { fail "no flock failed with ENOLCK (trace: $CASE_DIR/syscalls)"; return; }
  [ "$elapsed" -lt 5000 ] || fail "the run took $elapsed ms: it waited for a lock nobody holds"
  ! grep -qF "$LOCKED_LINE" "$CASE_DIR/stdout" || fail "the run said '$LOCKED_LINE', but nobody holds it"
  expect_complete_reset 'alice' 's3cret'
  expect_run_output "$ALICE_FOUND"
}

# A run of the tool to start as a job: its exit status is the tool's, which
# wait_status reports (a failed run is no error of the script's).
tool_job() { run_in_device "$ROOT" || exit $?; }
tool_job_until_killed() { run_in_device "$ROOT" || [ $? = 137 ]; }

# wait_status PID: waits for the job PID; its exit status in STATUS.
wait_status() {
  STATUS=0
  wait "$1" || STATUS=$?
}

wait_for_file() { wait_until 10 test -e "$1"; }  # wait_for_file PATH

# wait_for_lock FOLDER: until someone holds its flock (10 s at most).
wait_for_lock() { wait_until 10 held_by_another "$1"; }
held_by_another() { ! flock -n "$1" true; }

# --- running ---------------------------------------------------------------

list_cases() {
  list_case_functions | grep -vx ends
  awk 'NF { print "ends." $1 }' <<<"$END_CASES"
}

choose_case "$@"
: "${RESET_CONFIG_BUILD:?} ${E2E_WORK:?}"
load_build_info "$RESET_CONFIG_BUILD"
run_device_case "$E2E_WORK" "${2:-}"
