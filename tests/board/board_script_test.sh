#!/usr/bin/env bash
# scripts/board.sh refuses what it does not know before anything is built,
# without an emulator.
#   board_script_test.sh --list | CASE
# Taken from the environment: BOARD_SCRIPT_WORK (scratch, by default
# build/host/tests/board_script).
# Needs root for nothing.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$top/scripts/lib/test_lib.sh"
strict_mode

# board.sh refuses a command or an argument it does not know with its
# usage and status 2, before it builds, installs or makes anything: its
# board folder stays empty and no build or package command runs (stand-ins
# for them, first on PATH, record any call).
case_refuses_unknown_arguments() {
  local stand_ins=$CASE_DIR/bin program refused words status
  mkdir -p "$stand_ins" "$CASE_DIR/board"
  for program in cmake apt-get apt-cache dpkg qemu-system-arm qemu-system-aarch64 mkfs.fat; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$program" "$CASE_DIR" >"$stand_ins/$program"
    chmod +x "$stand_ins/$program"
  done
  # One argument a word; '' is an empty one.
  while read -r -a words; do
    [ ${#words[@]} -gt 0 ] || continue
    words=("${words[@]/#\'\'/}")
    refused=${words[*]}
    status=0
    PATH=$stand_ins:$PATH BOARD_DIR=$CASE_DIR/board bash "$top/scripts/board.sh" "${words[@]}" \
      >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" </dev/null || status=$?
    [ "$status" = 2 ] || fail "board.sh $refused: exit status $status, expected 2"
    grep -q '^usage: board.sh ' "$CASE_DIR/stderr" || fail "board.sh $refused: no usage on standard error"
    [ ! -s "$CASE_DIR/stdout" ] || fail "board.sh $refused: printed $(head -c 200 "$CASE_DIR/stdout")"
  done <<'ARGUMENTS'
try --bogus
try --flash ubifs-writer
try --flash
try --state wet-card
try --state card
try --state flash
try --state '' --flash jffs2
try --state
try --state read-only-flash,locked-card
try --state Console
try --cut 0
try --cut four
try --cut 0-3
try --cut 3-
try --cut every
try --card
try --card /nonexistent/autorun.sh
try --card-log /tmp/reset.log
try --card-log /mnt/sd/
try --card-log
try --boot
try --boot /nonexistent/rcS
try --stored-mode 999
try --stored-mode rw
try --stored-owner root
try --stored-owner 1000
try --tool
try --stored /nonexistent/config.vesk
try --flash jffs2 extra
again now
again --state
again --state card
again --state locked-card --flash jffs2
frobnicate
reset jffs2 more
clean now
ARGUMENTS
  [ ! -e "$CASE_DIR/called" ] || fail "board.sh ran, before it refused: $(paste -sd, "$CASE_DIR/called")"
  [ -z "$(ls -A "$CASE_DIR/board")" ] || fail "board.sh made $(ls -A "$CASE_DIR/board" | paste -sd' ') before it refused"
  PATH=$stand_ins:$PATH BOARD_DIR=$CASE_DIR/board bash "$top/scripts/board.sh" help >"$CASE_DIR/help" ||
    fail "board.sh help failed"
  grep -qF '  try [--tool FILE] [--stored FILE] [--stored-mode MODE] [--stored-owner UID:GID] [--card FILE]' \
    "$CASE_DIR/help" || fail "board.sh help does not name try's options"
}

choose_case "$@"
default_case_settings BOARD_SCRIPT_WORK board_script
run_case "$BOARD_SCRIPT_WORK"
