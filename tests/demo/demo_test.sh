#!/usr/bin/env bash
# What scripts/demo.sh promises: it runs the build of the preset it is
# given, shows the credentials carried over by their key, masks the
# password on every line of the change, and refuses an argument it does not
# know before it does anything.
#   demo_test.sh --list    names the cases
#   demo_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 2 not run)
# Taken from the environment: DEMO_WORK (scratch, by default
# build/host/tests/demo). The demo runs from a copy
# of this source tree, so that the builds it makes are the copy's, never
# this tree's own build folders (which another preset's build may be
# using). Needs root, as the demo does.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$top/scripts/lib/test_lib.sh"
# shellcheck source=../../scripts/lib/binary_facts.sh
source "$top/scripts/lib/binary_facts.sh"
strict_mode

# copy_sources DEST: this source tree without its builds and releases.
copy_sources() {
  mkdir -p "$1"
  tar -C "$top" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
}

# demo SOURCE LOG ARGUMENT...: SOURCE's demo, its output in LOG, its exit
# status in STATUS.
demo() {
  STATUS=0
  bash "$1/scripts/demo.sh" "${@:3}" >"$2" 2>&1 </dev/null || STATUS=$?
}

# `demo.sh host-static` (a preset other than the default, host, that runs
# on this machine): that build is made, and no other; the device the demo
# resets holds that build's tool, static; the demo names its device root in
# that build, and the reset was whole.
case_runs_named_build() {
  local src=$CASE_DIR/src build=$CASE_DIR/src/build/host-static
  copy_sources "$src"
  demo "$src" "$CASE_DIR/demo.log" host-static
  [ "$STATUS" = 0 ] || { fail "the demo failed (status $STATUS): $(tail -n 3 "$CASE_DIR/demo.log")"; return; }
  [ -x "$build/reset_config" ] || { fail "no host-static build: the demo ran $(ls "$src/build")"; return; }
  [ ! -e "$src/build/host" ] || fail "the demo of host-static made the host build too"
  cmp -s "$build/reset_config" "$build/demo-device/usr/sbin/reset_config" ||
    fail "the demo's device holds another tool than the host-static build's"
  [ -z "$(program_interpreter "$build/demo-device/usr/sbin/reset_config")" ] ||
    fail "the demo's tool is not static: $(program_interpreter "$build/demo-device/usr/sbin/reset_config")"
  grep -qxF "=== Device root: $build/demo-device ===" "$CASE_DIR/demo.log" ||
    fail "the demo does not name the host-static build's device: $(grep 'Device root' "$CASE_DIR/demo.log" || true)"
  grep -qx '=== Exit status: 0 (the whole reset happened) ===' "$CASE_DIR/demo.log" ||
    fail "the demo's reset was not whole: $(grep 'Exit status' "$CASE_DIR/demo.log" || true)"
}

# The demo marks the credentials the reset carried over by their key and
# value, wherever a maker's layout puts their lines: the user name moved
# to another section, the password kept in place. A value that was not
# carried over is not marked, and the password shows nowhere.
case_carried_over_by_key() {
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

# The password is masked on every line of the change, the removed ones
# too: moved to the end of a maker's layout (removed in one place, added in
# another, and marked where it is added), or not carried over at all (a new
# value, unmarked). No value of it shows.
case_password_masked_on_every_line() {
  local -a cases=(
    # name | the new file's last lines | the change's lines after its two first (; between lines)
    'moved|[MISC];Buzzer Mode : Silent;Password : N0t$o%sSecret|-Password : ********; [MISC]; Buzzer Mode : Silent;+Password : ********    <- carried over'
    'not-carried-over|Password : factory-0000;[MISC];Buzzer Mode : Silent|-Password : ********;+Password : ********; [MISC]; Buzzer Mode : Silent'
  )
  local before=$CASE_DIR/before.vesk entry name last shown
  printf '%s\n' '[FTP]' 'User Name : ftp-camera-07' 'Password : N0t$o%sSecret' '[MISC]' 'Buzzer Mode : Silent' \
    >"$before"
  for entry in "${cases[@]}"; do
    IFS='|' read -r name last shown <<<"$entry"
    { printf '%s\n' '[FTP]' 'User Name : ftp-camera-07'; tr ';' '\n' <<<"$last"; } >"$CASE_DIR/$name.vesk"
    bash "$top/scripts/demo.sh" --config-change "$before" "$CASE_DIR/$name.vesk" >"$CASE_DIR/$name.shown"
    { printf '%s\n' '--- before' '+++ after' '@@ -1,5 +1,5 @@' ' [FTP]' ' User Name : ftp-camera-07    <- carried over'
      tr ';' '\n' <<<"$shown"; } >"$CASE_DIR/$name.expected"
    expect_same_bytes "$name: the change the demo shows" "$CASE_DIR/$name.expected" "$CASE_DIR/$name.shown"
    ! grep -qF -e 'N0t$o%sSecret' -e factory-0000 "$CASE_DIR/$name.shown" || fail "$name: the demo shows a password"
  done
}

# An argument the demo does not know (an option, a second word) stops it
# with its usage, before it installs or builds anything.
case_refuses_unknown_arguments() {
  local src=$CASE_DIR/src args
  copy_sources "$src"
  for args in '--preset host' 'host extra' '-x'; do
    # shellcheck disable=SC2086 # the words of the arguments
    demo "$src" "$CASE_DIR/demo.log" $args
    [ "$STATUS" = 2 ] || fail "demo.sh $args: status $STATUS, expected 2"
    grep -q '^usage: demo.sh' "$CASE_DIR/demo.log" || fail "demo.sh $args: no usage: $(head -n 3 "$CASE_DIR/demo.log")"
    [ ! -e "$src/build" ] || fail "demo.sh $args: it went on and made $src/build"
  done
}

choose_case "$@"
default_case_settings DEMO_WORK demo
run_case "$DEMO_WORK" --needs-root "the demo runs the tool under chroot"
