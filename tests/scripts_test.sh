#!/usr/bin/env bash
# Tests of what the scripts a person runs by hand show and refuse, without
# an emulator: the demo's change of the stored configuration, and the
# board's commands refused before anything is built.
#   scripts_test.sh --list | CASE
# Taken from the environment: SCRIPTS_WORK (scratch). Needs root for nothing.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=lib/test_lib.sh
source "$here/lib/test_lib.sh"
strict_mode

# The demo marks the credentials the reset carried over by their key and
# value, wherever a maker's layout puts their lines: the user name moved
# to another section, the password kept in place. A value that was not
# carried over is not marked, and the password shows nowhere.
case_demo_carried_over_by_key() {
  local before=$CASE_DIR/before.vesk after=$CASE_DIR/after.vesk
  printf '%s\n' '[FTP]' 'User Name : ftp-camera-07' 'Password : N0t$o%sSecret' '[MISC]' 'Buzzer Mode : Silent' \
    >"$before"
  printf '%s\n' '[FTP]' 'Password : N0t$o%sSecret' '[Système]' 'Mode : 1' 'User Name : ftp-camera-07' \
    >"$after"
  bash "$top/scripts/demo.sh" --config-change "$before" "$after" >"$CASE_DIR/shown"
  printf '%s\n' '--- before' '+++ after' '@@ -1,5 +1,5 @@' ' [FTP]' '-User Name : ftp-camera-07' \
    ' Password : ********    <- carried over' '-[MISC]' '-Buzzer Mode : Silent' '+[Système]' '+Mode : 1' \
    '+User Name : ftp-camera-07    <- carried over' >"$CASE_DIR/expected"
  expect_same_bytes 'the change the demo shows' "$CASE_DIR/expected" "$CASE_DIR/shown"
  # Another user name in the new file: not carried over.
  sed -i 's/^User Name : .*/User Name : someone-else/' "$after"
  bash "$top/scripts/demo.sh" --config-change "$before" "$after" >"$CASE_DIR/shown-other"
  grep -qx '+User Name : someone-else' "$CASE_DIR/shown-other" ||
    fail "another user name is shown as carried over: $(grep 'User Name' "$CASE_DIR/shown-other" | paste -sd' ')"
  ! grep -qF 'N0t$o%sSecret' "$CASE_DIR/shown" "$CASE_DIR/shown-other" || fail "the demo shows the password"
}

# board.sh refuses a command or an argument it does not know with its
# usage and status 2, before it builds, installs or makes anything: its
# board folder stays empty and no build or package command runs (stand-ins
# for them, first on PATH, record any call).
case_board_refuses_unknown_arguments() {
  local stand_ins=$CASE_DIR/bin program refused status
  mkdir -p "$stand_ins" "$CASE_DIR/board"
  for program in cmake apt-get apt-cache dpkg qemu-system-arm qemu-system-aarch64 mkfs.fat; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$program" "$CASE_DIR" >"$stand_ins/$program"
    chmod +x "$stand_ins/$program"
  done
  while read -r refused; do
    [ -n "$refused" ] || continue
    status=0
    # shellcheck disable=SC2086 # one argument a word
    PATH=$stand_ins:$PATH BOARD_DIR=$CASE_DIR/board bash "$top/scripts/board.sh" $refused \
      >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" </dev/null || status=$?
    [ "$status" = 2 ] || fail "board.sh $refused: exit status $status, expected 2"
    grep -q '^usage: board.sh ' "$CASE_DIR/stderr" || fail "board.sh $refused: no usage on standard error"
    [ ! -s "$CASE_DIR/stdout" ] || fail "board.sh $refused: printed $(head -c 200 "$CASE_DIR/stdout")"
  done <<'ARGUMENTS'
try --bogus
try --flash ubifs-writer
try --flash
try --state wet-card
try --cut 0
try --cut four
try --tool
try --stored /nonexistent/config.vesk
try --flash jffs2 extra
again now
frobnicate
reset jffs2 more
ARGUMENTS
  [ ! -e "$CASE_DIR/called" ] || fail "board.sh ran, before it refused: $(paste -sd, "$CASE_DIR/called")"
  [ -z "$(ls -A "$CASE_DIR/board")" ] || fail "board.sh made $(ls -A "$CASE_DIR/board" | paste -sd' ') before it refused"
  PATH=$stand_ins:$PATH BOARD_DIR=$CASE_DIR/board bash "$top/scripts/board.sh" help >"$CASE_DIR/help" ||
    fail "board.sh help failed"
  grep -q '^  try \[--tool FILE\] \[--stored FILE\] \[--flash jffs2|ubifs\] \[--state STATE\]... \[--cut N\]$' \
    "$CASE_DIR/help" || fail "board.sh help does not name try's options"
}

choose_case "$@"
run_case "${SCRIPTS_WORK:?}"
