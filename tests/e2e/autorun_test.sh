#!/usr/bin/env bash
# End-to-end tests of the sample card script, examples/autorun.sh, as a
# device's boot runs it: BusyBox's sh runs the very file from the card of a
# simulated device root, and the script runs the real reset_config there.
#   autorun_test.sh --list    names the cases
#   autorun_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 77 not run)
# Taken from the environment: RESET_CONFIG_BUILD (the configured build whose
# tool is tested, by default build/host) and AUTORUN_WORK (scratch, by
# default RESET_CONFIG_BUILD/tests/autorun). Each case runs in a mount
# namespace of its own, as the end-to-end tests do (scripts/lib/device_root.sh):
# its /dev/kmsg, read-only or full card and /tmp are mounts of that
# namespace alone.
# The checks: where the lines go (the kernel log only where /dev/kmsg is a
# character device, else standard output), the card's log (appended, the
# tool's lines and exit status), what nobody may see (the password, a
# complaint of the shell's), the script's exit status (the tool's), the
# failure sound, and that the script's end is never held by what the tool
# left running.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
# shellcheck source=../../scripts/lib/device_root.sh
source "$here/../../scripts/lib/device_root.sh"
# shellcheck source=../lib/expected_factory.sh
source "$here/../lib/expected_factory.sh"
strict_mode

readonly SAMPLE=$top/examples/autorun.sh
readonly CARD_LOG=/mnt/sd/reset_config.log
readonly CONFIG=/mnt/mtd/config/config.vesk
# A password that no log may show.
readonly PASSWORD='pw-Never-Logged'
readonly FOUND='Finding:"User Name": Got: "alice"
Finding:"Password": Got: "********"'
readonly BEEPS='buzzer -t 3
buzzer -t 5'
# The failure sound, after the tool's beeps.
readonly FAILURE_SOUND='buzzer -t 1
buzzer -t 1
buzzer -t 1'

# --- the device (in the case's own mount namespace) ----------------------------

# A device in use, with the sample on its card as a device maker copies it,
# and a /dev without a kernel log: a case gives it one. The commands are
# quiet, as BusyBox's are: the lines logged are the tool's own.
new_device() {
  make_device_root "$ROOT"
  mkdir -p "$ROOT/dev"
  touch "$ROOT/var/log/quiet"
  card_sample
  sed "s/^Password : .*/Password : $PASSWORD/" "$top/tests/fixtures/used.vesk" |
    sed "s/^User Name : .*/User Name : alice/" >"$ROOT$CONFIG"
  cp "$ROOT$CONFIG" "$CASE_DIR/stored-before"
}

# card_sample [SED_SCRIPT]: the sample on the card, as it is, or changed by
# SED_SCRIPT (a setting). A cross-built tool needs its emulator: there the
# card's copy runs the tool through it, from a script of the root's own.
card_sample() {
  local tool=/usr/libexec/reset_config-emulated
  sed "${1:-}" "$SAMPLE" >"$ROOT/mnt/sd/autorun.sh"
  [ ${#RESET_CONFIG_EMULATOR[@]} -gt 0 ] || return 0
  mkdir -p "$ROOT${tool%/*}"
  printf '#!/bin/sh\nexec %s\n' "$(device_tool_command | paste -sd' ')" >"$ROOT$tool"
  chmod 755 "$ROOT$tool"
  sed -i "s|^TOOL=.*|TOOL=$tool|" "$ROOT/mnt/sd/autorun.sh"
}

# kmsg_stand_in: /dev/kmsg as a character device that keeps what is written
# to it: a pseudo-terminal in raw mode (every byte as written), whose other
# end `script` copies into CASE_DIR/kmsg.record. It ends when the case does.
kmsg_stand_in() {
  local pty=$CASE_DIR/pty done=$CASE_DIR/kmsg-done
  start_background script -q -f -c \
    "stty raw -echo && tty >'$pty' && while [ ! -e '$done' ]; do sleep 0.1; done" \
    "$CASE_DIR/kmsg.record" </dev/null >/dev/null 2>&1
  when_finished touch "$done"
  wait_until 10 test -s "$pty" || not_run "no pseudo-terminal for the kernel log's stand-in"
  touch "$ROOT/dev/kmsg"
  mount --bind "$(cat "$pty")" "$ROOT/dev/kmsg"
}

# A buzzer that never returns while the case runs: it gives up by itself
# after 50 s, and the case's clean-up lets it go at once.
hung_buzzer() {
  cat >"$ROOT/usr/bin/buzzer" <<'SCRIPT'
#!/bin/sh
echo "buzzer $*" >>/var/log/commands
tries=0
while [ ! -e /var/log/release ] && [ $tries -lt 500 ]; do busybox usleep 100000; tries=$((tries + 1)); done
SCRIPT
  when_finished touch "$ROOT/var/log/release"
}

# run_sample: the card's script run by BusyBox's sh, as the device's boot
# runs it (or by SAMPLE_SHELL, a command line of the root's), with a bare
# environment; its output in the case folder, its exit status in STATUS, its
# time in ELAPSED_MS. Stopped after 100 s.
SAMPLE_SHELL=(/bin/busybox sh)
run_sample() {
  local started
  mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
  centiseconds_since_boot
  started=$CENTISECONDS
  STATUS=0
  timeout -s KILL 100 env -i PATH=/usr/bin:/bin "$(command -v chroot)" "$ROOT" \
    "${SAMPLE_SHELL[@]}" /mnt/sd/autorun.sh >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" || STATUS=$?
  centiseconds_since_boot
  ELAPSED_MS=$(((CENTISECONDS - started) * 10))
  echo "$CASE: the script took $ELAPSED_MS ms, exit status $STATUS"
}

# --- what a device owner would check ------------------------------------------------

expect_empty() {  # expect_empty NAME FILE
  [ ! -s "$2" ] || fail "$1 is not empty: $(head -c 500 "$2")"
}

# expect_lines NAME EXPECTED_TEXT ACTUAL_FILE
expect_lines() {
  printf '%s\n' "$2" >"$CASE_DIR/expected-$1"
  expect_same_bytes "$1" "$CASE_DIR/expected-$1" "$3"
}

# untag FILE PREFIX: FILE's lines without PREFIX and their tag
# "reset_config[PID]: ", into FILE.lines; the pids into FILE.pids. A line
# without both is kept whole, and fails the comparison that follows.
untag() {
  sed "s/^$2reset_config\[[0-9]*\]: //" "$1" >"$1.lines"
  sed -n "s/^$2reset_config\[\([0-9]*\)\]: .*/\1/p" "$1" | sort -u >"$1.pids"
}

# expect_one_run FILE: the tagged lines of FILE come from one run of the
# script, the same as every other log of the case.
expect_one_run() {
  local pids
  pids=$(paste -sd' ' "$1.pids")
  case $pids in
    *' '*) fail "${1##*/} holds the lines of runs $pids" ;;
    '') ;;
    *)
      [ -z "${RUN_PID:-}" ] || [ "$pids" = "$RUN_PID" ] || fail "${1##*/} is tagged $pids, another log $RUN_PID"
      RUN_PID=$pids
      ;;
  esac
}

# expect_kernel_log LINES: the kernel log's stand-in got LINES, each a write
# of its own at level 5 ("<5>"), tagged.
expect_kernel_log() {
  local record=$CASE_DIR/kmsg.record
  wait_until 5 grep -q 'exit status' "$record" || true
  # script's own first and last lines.
  sed '1d; /^Script done on /d; /^$/d' "$record" >"$CASE_DIR/kmsg"
  untag "$CASE_DIR/kmsg" '<5>'
  expect_one_run "$CASE_DIR/kmsg"
  expect_lines 'kernel log' "$1" "$CASE_DIR/kmsg.lines"
}

# expect_logged_on_stdout LINES: the script's standard output holds LINES,
# tagged, and nothing else.
expect_logged_on_stdout() {
  untag "$CASE_DIR/stdout" ''
  expect_one_run "$CASE_DIR/stdout"
  expect_lines 'standard output' "$1" "$CASE_DIR/stdout.lines"
}

# expect_card_log [EARLIER] LINES: the card's log holds what it held before
# (EARLIER, a file), then this run's first line (the date, the time since
# boot), then LINES, all tagged; "none": there is no such log, or it is empty.
expect_card_log() {
  local log=$ROOT$CARD_LOG earlier=/dev/null
  if [ "$1" = none ]; then expect_empty "the card's log" "$log"; return; fi
  if [ $# = 2 ]; then earlier=$1; shift; fi
  [ -f "$log" ] || { fail "no log on the card"; return; }
  head -c "$(stat -c %s "$earlier")" "$log" >"$CASE_DIR/card-earlier"
  expect_same_bytes "the card's log's earlier lines" "$earlier" "$CASE_DIR/card-earlier"
  tail -c +"$(($(stat -c %s "$earlier") + 1))" "$log" >"$CASE_DIR/card"
  untag "$CASE_DIR/card" ''
  expect_one_run "$CASE_DIR/card"
  head -n 1 "$CASE_DIR/card.lines" |
    grep -Eqx 'begins [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}, [0-9]+\.[0-9]+ s after boot' ||
    fail "the card's log's first line of the run is '$(head -n 1 "$CASE_DIR/card")'"
  sed -i 1d "$CASE_DIR/card.lines"
  expect_lines "the card's log" "$1" "$CASE_DIR/card.lines"
}

# No log, no output of the case, shows the password.
expect_password_nowhere() {
  local file
  for file in "$CASE_DIR/stdout" "$CASE_DIR/stderr" "$CASE_DIR/kmsg.record" "$ROOT$CARD_LOG"; do
    [ ! -e "$file" ] || ! grep -qF "$PASSWORD" "$file" || fail "${file##*/} shows the password"
  done
}

# expect_reset made|not-made: the stored configuration was reset (alice's
# credentials carried over) and the card's script removed, or neither.
expect_reset() {
  if [ "$1" = made ]; then
    expected_factory alice "$PASSWORD" >"$CASE_DIR/expected-stored"
    expect_same_bytes 'stored configuration' "$CASE_DIR/expected-stored" "$ROOT$CONFIG"
    [ ! -e "$ROOT/mnt/sd/autorun.sh" ] || fail "autorun.sh still on the card"
  else
    expect_same_bytes 'stored configuration' "$CASE_DIR/stored-before" "$ROOT$CONFIG"
    [ -e "$ROOT/mnt/sd/autorun.sh" ] || fail "autorun.sh removed"
  fi
}

# expect_beeps BEEPS: the buzzer's calls, once the script's sound (run on
# by itself) has had its time, and a little more for a call too many.
expect_beeps() {
  wait_until 10 test "$(beeps | grep -c .)" -ge "$(grep -c . <<<"$1")" || true
  sleep 1.5
  beeps >"$CASE_DIR/beeps"
  expect_lines beeps "$1" "$CASE_DIR/beeps"
}
beeps() { grep '^buzzer' "$ROOT/var/log/commands" 2>/dev/null || true; }

# --- the cases -----------------------------------------------------------------

# /dev/kmsg the kernel's: the lines go there, each a write of its own, and
# onto the card's log, after what an earlier run left there.
case_kernel_log() {
  kmsg_stand_in
  printf 'reset_config[77]: an earlier run\n' >"$CASE_DIR/earlier"
  cp "$CASE_DIR/earlier" "$ROOT$CARD_LOG"
  run_sample
  expect_status 0
  expect_reset made
  expect_kernel_log "$FOUND"$'\nexit status 0'
  expect_empty 'standard output' "$CASE_DIR/stdout"
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log "$CASE_DIR/earlier" "$FOUND"$'\nexit status 0'
  expect_beeps "$BEEPS"
  expect_password_nowhere
}

# /dev/kmsg a plain file, as a /dev without devtmpfs can hold (or a /dev/kmsg
# that is missing there): it is never written, nor made; the lines go to
# standard output, whole.
case_kmsg_plain_file() {
  echo 'not the kernel log' >"$ROOT/dev/kmsg"
  cp "$ROOT/dev/kmsg" "$CASE_DIR/kmsg-before"
  run_sample
  expect_status 0
  expect_reset made
  expect_same_bytes /dev/kmsg "$CASE_DIR/kmsg-before" "$ROOT/dev/kmsg"
  expect_logged_on_stdout "$FOUND"$'\nexit status 0'
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log "$FOUND"$'\nexit status 0'
  expect_password_nowhere
}

# /dev/kmsg a character device that cannot be opened (no driver behind its
# number, as for a user without the right): the lines go to standard
# output, and no line comes with the shell's complaint.
case_kmsg_unopenable() {
  mknod "$ROOT/dev/kmsg" c 4095 0
  ! : 2>/dev/null >"$ROOT/dev/kmsg" || not_run "a device of number 4095,0 opens on this machine"
  run_sample
  expect_status 0
  expect_reset made
  expect_logged_on_stdout "$FOUND"$'\nexit status 0'
  expect_empty 'standard error' "$CASE_DIR/stderr"
}

case_kmsg_missing() {
  run_sample
  expect_status 0
  expect_reset made
  [ ! -e "$ROOT/dev/kmsg" ] || fail "/dev/kmsg was made: $(stat -c %F "$ROOT/dev/kmsg")"
  expect_logged_on_stdout "$FOUND"$'\nexit status 0'
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log "$FOUND"$'\nexit status 0'
}

# A card locked read-only: the reset fails (its script cannot be removed,
# as rm says with the tool's lines), the kernel log says why the card has no
# log, nothing complains about each line, and the failed reset sounds.
case_card_read_only() {
  kmsg_stand_in
  read_only /mnt/sd
  run_sample
  expect_status 255
  expect_kernel_log "no log on the card: $CARD_LOG cannot be written (Read-only file system)
$FOUND
rm: can't remove '/mnt/sd/autorun.sh': Read-only file system
unable to remove autorun.sh
exit status 255"
  expect_empty 'standard output' "$CASE_DIR/stdout"
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log none
  expect_beeps "$BEEPS"$'\n'"$FAILURE_SOUND"
  expect_password_nowhere
}

# A full card: the reset is whole (removing the script needs no room), the
# card's log is missing, and the kernel log says why.
case_card_full() {
  kmsg_stand_in
  full /mnt/sd 64k
  run_sample
  expect_status 0
  expect_reset made
  expect_kernel_log "no log on the card: $CARD_LOG cannot be written (No space left on device)
$FOUND
exit status 0"
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log none
  expect_beeps "$BEEPS"
}

# A /tmp that holds no file (read-only) or no line (full): the tool runs all
# the same, its lines on standard output, and both logs say why they are not
# there, and its status. The reset itself fails on /tmp, and sounds so.
case_tmp_read_only() {
  kmsg_stand_in
  read_only /tmp
  run_sample
  expect_tmp_failure 'Read-only file system' 'unable to open temp.vesk'
}

case_tmp_full() {
  kmsg_stand_in
  full /tmp 64k
  run_sample
  expect_tmp_failure 'No space left on device' 'unable to write temp.vesk: writing: no space left on device'
}

expect_tmp_failure() {  # expect_tmp_failure WHY TOOL_LINE
  local logged="no file in /tmp for the tool's lines ($1): they go to standard output
exit status 255"
  expect_status 255
  expect_reset not-made
  expect_kernel_log "$logged"
  expect_lines 'standard output' "$FOUND"$'\n'"$2" "$CASE_DIR/stdout"
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log "$logged"
  # The tool stops after its first beep.
  expect_beeps 'buzzer -t 3'$'\n'"$FAILURE_SOUND"
  expect_password_nowhere
}

# The failure sound is the sample's option: off, a failed reset beeps as the
# tool does, and nothing else changes.
case_failure_sound_off() {
  card_sample 's/^FAILURE_SOUND=yes$/FAILURE_SOUND=no/'
  grep -qx 'FAILURE_SOUND=no' "$ROOT/mnt/sd/autorun.sh" || fail "the sample has no FAILURE_SOUND=yes to turn off"
  read_only /mnt/mtd
  run_sample
  expect_status 255
  expect_logged_on_stdout "$FOUND"$'\nunable to install config.vesk: creating the new file: read-only file system\nexit status 255'
  expect_beeps "$BEEPS"
}

# A buzzer that never returns holds the tool's output file open after the
# tool has given up on it and ended: the script ends with the tool (the
# tool's bounds: two beeps of 5 s and its pause), its lines all logged, and
# does not wait for the buzzer (50 s), as a script reading a pipe would.
case_hung_buzzer() {
  kmsg_stand_in
  hung_buzzer
  run_sample
  expect_status 0
  expect_reset made
  expect_kernel_log "$FOUND"$'\nexit status 0'
  [ "$ELAPSED_MS" -lt 35000 ] || fail "the script took $ELAPSED_MS ms: it waited for the hung buzzer"
}

# A card whose flush never returns: the script ends with the tool all the
# same, as the flush runs on by itself. BusyBox's shell runs its own sync,
# never a stand-in: here the script runs under dash (the root's /bin/sh),
# which finds the commands on PATH, BusyBox's applets the script uses among
# them, and the stand-in sync that hangs when it is given a file (the
# card's log) and flushes as the tool's sync does when it is not.
case_card_flush_hangs() {
  local applet
  for applet in date mktemp sleep; do ln -s busybox "$ROOT/bin/$applet"; done
  cat >"$ROOT/usr/bin/sync" <<'SCRIPT'
#!/bin/sh
echo "sync $*" >>/var/log/commands
[ $# -gt 0 ] || exec busybox sync
tries=0
while [ ! -e /var/log/release ] && [ $tries -lt 500 ]; do busybox usleep 100000; tries=$((tries + 1)); done
SCRIPT
  when_finished touch "$ROOT/var/log/release"
  SAMPLE_SHELL=(/bin/sh)
  run_sample
  expect_status 0
  expect_reset made
  expect_logged_on_stdout "$FOUND"$'\nexit status 0'
  expect_empty 'standard error' "$CASE_DIR/stderr"
  expect_card_log "$FOUND"$'\nexit status 0'
  grep -qx "sync $CARD_LOG" "$ROOT/var/log/commands" ||
    fail "the card's log was never flushed: $(paste -sd, "$ROOT/var/log/commands")"
  [ "$ELAPSED_MS" -lt 30000 ] || fail "the script took $ELAPSED_MS ms: it waited for the card's flush"
}

# A tool that cannot run at all: missing (the shell's 127), not executable
# (126), or killed by a signal (128 + SIGKILL's 9). Nothing is reset, the
# script ends with that status, logged last, and the failure sound is
# heard: only the sound, as the tool never beeped.
# name            exit status
readonly TOOL_FAILURES='
missing           127
not_executable    126
killed            137
'
case_tool_fails() {
  local row=${CASE_NAME#*.} status tool=/usr/sbin/reset_config-stand-in
  status=$(awk -v name="$row" '$1 == name { print $2 }' <<<"$TOOL_FAILURES")
  case $row in
    missing) tool=/usr/sbin/reset_config-missing ;;
    not_executable) printf '#!/bin/sh\nexit 0\n' >"$ROOT$tool"; chmod 644 "$ROOT$tool" ;;
    killed) printf '#!/bin/sh\nkill -KILL $$\n' >"$ROOT$tool"; chmod 755 "$ROOT$tool" ;;
  esac
  sed -i "s|^TOOL=.*|TOOL=$tool|" "$ROOT/mnt/sd/autorun.sh"
  run_sample
  expect_status "$status"
  expect_reset not-made
  [ "$(tail -n 1 "$CASE_DIR/stdout")" = "reset_config[$(sed -n 's/^reset_config\[\([0-9]*\)\].*/\1/p' "$CASE_DIR/stdout" | head -n 1)]: exit status $status" ] ||
    fail "the script's last line is not its exit status $status: $(tail -n 3 "$CASE_DIR/stdout" | cat -A)"
  expect_card_log "$(sed -n 's/^reset_config\[[0-9]*\]: //p' "$CASE_DIR/stdout")"
  expect_beeps "$FAILURE_SOUND"
}

# The boot's input never reaches the tool: the sample gives the tool
# /dev/null, whether the tool's lines go through a file in /tmp or, where
# /tmp holds none, straight to standard output. The script runs with an
# input that answers yes to anything; the tool is started through a
# stand-in that records what its input is, then runs the real tool. (The
# tool gives its own commands /dev/null as well, so nothing they do shows
# the sample's: that counts for a tool that does not, such as 1.1.0, whose
# rm, on a locked card, asked the console and took the next line typed.)
# name              /tmp             exit status
readonly TOOL_INPUTS='
lines_in_tmp        usable           0
lines_on_stdout     read-only        255
'
case_tool_input() {
  local row=${CASE_NAME#*.} tool=/usr/sbin/reset_config-input real tmp status
  read -r tmp status < <(awk -v name="$row" '$1 == name { print $2, $3 }' <<<"$TOOL_INPUTS")
  real=$(sed -n 's/^TOOL=//p' "$ROOT/mnt/sd/autorun.sh")
  printf '#!/bin/sh
busybox readlink /proc/self/fd/0 >/var/log/tool-input
exec %s
' "$real" >"$ROOT$tool"
  chmod 755 "$ROOT$tool"
  sed -i "s|^TOOL=.*|TOOL=$tool|" "$ROOT/mnt/sd/autorun.sh"
  [ "$tmp" = usable ] || read_only /tmp
  printf 'y\n%.0s' {1..100} >"$CASE_DIR/boot-input"
  run_sample <"$CASE_DIR/boot-input"
  expect_status "$status"
  [ "$(cat "$ROOT/var/log/tool-input" 2>/dev/null)" = /dev/null ] ||
    fail "the tool's input is '$(cat "$ROOT/var/log/tool-input" 2>/dev/null)', not /dev/null"
}

# --- running ---------------------------------------------------------------------

list_cases() {
  list_case_functions | grep -vx 'tool_fails\|tool_input'
  awk 'NF { print "tool_fails." $1 }' <<<"$TOOL_FAILURES"
  awk 'NF { print "tool_input." $1 }' <<<"$TOOL_INPUTS"
}

choose_case "$@"
default_case_settings AUTORUN_WORK autorun
needs_root "chroot, unshare --mount"
needs_built_tool
run_device_case "$AUTORUN_WORK" "${2:-}"
