#!/usr/bin/env bash
# Tests of old_kernel itself, the launcher that holds one program to an
# older kernel's system calls: it refuses what it does not know, holds the
# program it names, and leaves every other program alone.
#   old_kernel_test.sh --list | CASE
# Taken from the environment: RESET_CONFIG_BUILD (a static build of this
# machine's, whose tests/kernel/old_kernel is tested; by default
# build/host-static) and OLD_KERNEL_WORK (scratch, by default
# RESET_CONFIG_BUILD/tests/old_kernel).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
strict_mode

# A program of this machine's that makes calls the table lacks (its loader's
# mmap, brk) or that 2.6.15 lacks (newfstatat, statx): stat(1).
readonly STAT=/usr/bin/stat

# held KERNEL PROGRAM COMMAND...: COMMAND under old_kernel, PROGRAM held to
# KERNEL's calls; its status in STATUS, its output and the log in the case
# folder.
held() {
  STATUS=0
  # A program that a refused call kills: the shell's word of it goes with
  # the program's standard error.
  { "$LAUNCHER" --kernel "$1" --program "$2" --log "$CASE_DIR/log" -- "${@:3}" \
    >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr"; } 2>>"$CASE_DIR/stderr" || STATUS=$?
}

case_refuses_unknown_argument() {
  local argument
  for argument in --bogus --kernel --probe-all '--kernel 2.6.x'; do
    STATUS=0
    # shellcheck disable=SC2086 # the words of one argument list
    "$LAUNCHER" $argument -- /bin/true >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" || STATUS=$?
    expect_status 2
    grep -q '^usage: old_kernel ' "$CASE_DIR/stderr" || fail "'$argument': no usage on standard error"
    [ ! -s "$CASE_DIR/stdout" ] || fail "'$argument' printed on standard output"
  done
}

# The program named is held: under 2.6.15's calls stat(1) fails, and the
# log names the calls refused to it.
case_holds_the_program() {
  held 2.6.15 "$STAT" "$STAT" /
  [ "$STATUS" != 0 ] || fail "stat ran as on a newer kernel: status 0"
  grep -q "^old_kernel: $STAT held to the calls of Linux 2.6.15\$" "$CASE_DIR/log" ||
    fail "the log does not say whom it holds ($CASE_DIR/log)"
  grep -qE '^old_kernel: stat\[[0-9]+\]: .*: ENOSYS$' "$CASE_DIR/log" ||
    fail "the log names no call refused to stat ($CASE_DIR/log)"
}

# Every other program runs as it would without the launcher, started by
# the held one or not: stat(1) started by a shell, the program named being
# another.
case_leaves_other_programs() {
  held 2.6.15 /bin/true /bin/sh -c "$STAT -c %F /"
  expect_status 0
  [ "$(cat "$CASE_DIR/stdout")" = directory ] || fail "stat printed '$(cat "$CASE_DIR/stdout")'"
  [ "$(grep -vc ' held to the calls of ' "$CASE_DIR/log")" = 0 ] ||
    fail "calls refused to programs it does not hold ($CASE_DIR/log)"
}

choose_case "$@"
default_case_settings OLD_KERNEL_WORK old_kernel host-static
LAUNCHER=$RESET_CONFIG_BUILD/tests/kernel/old_kernel
[ -x "$LAUNCHER" ] || not_run "needs $LAUNCHER (cmake --build --preset host-static, or RESET_CONFIG_BUILD=FOLDER)"
begin_case "$CASE_NAME" "$OLD_KERNEL_WORK"
why=$("$LAUNCHER" --probe 2>&1) || not_run "this kernel cannot run old_kernel's filter: $why"
"$CASE_FUNCTION"
end_case
