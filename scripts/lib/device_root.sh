# shellcheck shell=bash
# A simulated device: a root folder with BusyBox for the device's commands,
# dash as /bin/sh, recording stand-ins for buzzer, rm and sync, and the tool
# with the C library it was built against (none for a static tool). The tool
# runs there under chroot, in a mount namespace of its own, where a test may
# mount over the root's folders and nothing of the machine's; each test case
# runs on a device of its own (run_device_case). Sourced by the end-to-end
# tests (e2e_test.sh, autorun_test.sh) and the demonstration, after
# scripts/lib/test_lib.sh and the build's settings. Needs root.

# Each stand-in logs its call (and, with the seconds since boot, when it
# began) and the signals it was started with ignored (SigIgn, a mask), takes
# its time where a case asks it to, does
# the real work with BusyBox, then shows its call on standard output where it
# ran, unless /var/log/quiet exists: last, as output that nobody takes can
# end or stall a command that prints. rm and sync leave a stamp when they end
# and begin: the pause between them is measured from those.
# shellcheck disable=SC2016 # a script of its own, expanded where it runs
readonly STAND_IN='#!/bin/sh
name=${0##*/}
call="$name${*:+ $*}"
echo "$call" >>/var/log/commands
read -r uptime _ </proc/uptime && echo "$uptime $call" >>/var/log/command-times
busybox sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status >>/var/log/signals
# A case may make a command take its time: /var/log/slow-NAME holds the
# seconds, and meanwhile /var/log/NAME.pid names this process.
if [ -e "/var/log/slow-$name" ]; then
  echo $$ >"/var/log/$name.pid"
  busybox sleep "$(busybox cat "/var/log/slow-$name")"
fi
status=0
case $name in
  sync) busybox touch /var/log/sync.stamp; busybox sync; status=$? ;;
  rm) busybox rm "$@"; status=$?; busybox touch /var/log/rm.stamp ;;
esac
[ -e /var/log/quiet ] || echo "[$call]"
exit $status
'

# make_device_root ROOT: a new device root with the build's tool, and its
# emulator when the tool is cross-built. Its BusyBox and shell are this
# machine's, or DEVICE_BUSYBOX and DEVICE_SHELL: programs of the tool's own
# architecture, the shell with the C library of the tool's compiler.
DEVICE_BUSYBOX='' DEVICE_SHELL=''
make_device_root() {
  local root=$1 name
  rm -rf "$root"
  mkdir -p "$root"/{bin,usr/bin,usr/sbin,tmp,proc,var/log,mnt/mtd/config,mnt/sd}
  chmod 1777 "$root/tmp"
  if [ -n "$DEVICE_SHELL" ]; then
    copy_into "$root" "$DEVICE_BUSYBOX" /bin/busybox
    copy_into "$root" "$DEVICE_SHELL" /bin/sh
    install_tool_runtime "$root" "$root/bin/sh"
  else
    copy_into "$root" /bin/busybox
    install_host_program "$root" /bin/dash /bin/sh
  fi
  for name in buzzer rm sync; do
    printf '%s' "$STAND_IN" >"$root/usr/bin/$name"
    chmod 755 "$root/usr/bin/$name"
  done
  copy_into "$root" "$RESET_CONFIG_TOOL" /usr/sbin/reset_config
  install_tool_runtime "$root" "$RESET_CONFIG_TOOL"
  install_device_emulator "$root"
}

# Where a cross-built tool's emulator lives in the root; it must be a static
# program, such as qemu-arm-static.
device_emulator_path() { echo "/usr/bin/${RESET_CONFIG_EMULATOR[0]##*/}"; }

# install_device_emulator ROOT: a cross-built tool's emulator, this
# machine's, at its path in ROOT; nothing for a tool of this machine.
install_device_emulator() {
  [ ${#RESET_CONFIG_EMULATOR[@]} -gt 0 ] || return 0
  copy_into "$1" "$(command -v "${RESET_CONFIG_EMULATOR[0]}")" "$(device_emulator_path)"
}

# The command line that runs the tool in the root: through the emulator with
# its options, but for -L (the root holds the tool's libraries itself).
device_tool_command() {
  local -a command=()
  if [ ${#RESET_CONFIG_EMULATOR[@]} -gt 0 ]; then
    command=("$(device_emulator_path)")
    set -- "${RESET_CONFIG_EMULATOR[@]:1}"
    while [ $# -gt 0 ]; do
      if [ "$1" = -L ]; then shift 2; continue; fi
      command+=("$1")
      shift
    done
  fi
  printf '%s\n' "${command[@]}" /usr/sbin/reset_config
}

# --- the device's mount namespace ---------------------------------------------------

# in_device_namespace COMMAND...: runs COMMAND in a new mount namespace, which
# must begin with private_device_mounts. Status 90 and one line on standard
# error when no namespace can be made.
in_device_namespace() {
  local why
  # unshare's own failure could not be told from COMMAND's.
  why=$(unshare --mount --propagation unchanged true 2>&1) ||
    { device_setup_failed "no mount namespace" "$why"; return; }
  unshare --mount --propagation unchanged "$@"
}

# All mounts of the namespace made private, before any is made, so that none
# ever reaches the machine. `unshare --propagation private` cannot do that in
# a chroot: it changes the mount at "/", and a chroot's "/" is mostly no mount
# point; the mount that holds it, shared on most machines, would pass every
# mount made under the chroot back to the machine. Entering the namespace
# again (setns) starts at the namespace's own root, where that mount can be
# named; the mount command there is the machine's, and it changes only this
# namespace's copies. A user namespace is no way out: the kernel refuses one
# to a chrooted caller.
private_device_mounts() {
  local why
  why=$(nsenter --mount=/proc/self/ns/mnt mount --make-rprivate / 2>&1) ||
    device_setup_failed 'its mounts cannot be made private (is /proc mounted?)' "$why"
}

# device_setup_failed WHAT [DETAIL]: says in one line that the device cannot
# be set up, and why (DETAIL's first line: a command's message); status 90.
device_setup_failed() {
  local detail=${2:-}
  detail=${detail%%$'\n'*}
  echo "device_root: the device cannot be set up: $1${detail:+: $detail}" >&2
  return 90
}

# run_in_device ROOT [ARGS...]: the tool in the device root, with a bare
# environment and the root's /proc; inside the device's namespace. A test may
# run it under a command of this machine's (DEVICE_TRACER, a command line:
# strace, or timeout); LeakSanitizer cannot work under a tracer, so a
# sanitizer build is then told to leave its leak check out. A file-size
# limit (DEVICE_FILE_SIZE_LIMIT, bytes) is put on the tool by prlimit, the
# last command before chroot. A test may give
# the tool more environment (DEVICE_ENVIRONMENT, NAME=VALUE words), which the
# device's commands inherit: set by the root's own env, so that no program of
# this machine's (chroot) ever sees it.
DEVICE_TRACER=()
DEVICE_ENVIRONMENT=()
run_in_device() {
  local root=$1
  shift
  local -a command environment=(PATH=/usr/bin:/bin)
  mapfile -t command < <(device_tool_command)
  [ ${#DEVICE_ENVIRONMENT[@]} -eq 0 ] || command=(/bin/busybox env "${DEVICE_ENVIRONMENT[@]}" "${command[@]}")
  [ ${#DEVICE_TRACER[@]} -eq 0 ] || environment+=(ASAN_OPTIONS=detect_leaks=0)
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc" ||
    { device_setup_failed 'its /proc cannot be mounted'; return; }
  local -a kernel=() limit=()
  if [ -n "${RESET_CONFIG_KERNEL:-}" ]; then old_kernel_command "$root" || return; fi
  [ -z "${DEVICE_FILE_SIZE_LIMIT:-}" ] || limit=("$(command -v prlimit)" --fsize="$DEVICE_FILE_SIZE_LIMIT" --)
  "${DEVICE_TRACER[@]}" env -i "${environment[@]}" "${kernel[@]}" "${limit[@]}" \
    "$(command -v chroot)" "$root" "${command[@]}" "$@"
}

# old_kernel_command ROOT: in run_in_device's `kernel`, the launcher that
# holds the root's tool alone to the calls of the kernel RESET_CONFIG_KERNEL
# names (a version, or oldest: the oldest its build claims), each call it
# refuses logged in the case folder's old-kernel.log
# (tests/kernel/old_kernel.cpp). Only a static tool of this machine's can
# be held so: under an emulator the filter would see the emulator's calls.
old_kernel_command() {
  local launcher=$RESET_CONFIG_BUILD/tests/kernel/old_kernel why
  [ -x "$launcher" ] && [ ${#RESET_CONFIG_EMULATOR[@]} -eq 0 ] ||
    { device_setup_failed "no old_kernel launcher in this build for RESET_CONFIG_KERNEL"; return; }
  why=$("$launcher" --probe 2>&1) || { device_setup_failed "this kernel cannot hold the tool to an older one's calls" "$why"; return; }
  kernel=("$launcher" --kernel "$RESET_CONFIG_KERNEL" --program "$1/usr/sbin/reset_config"
    --log "$CASE_DIR/old-kernel.log" --)
}

# --- a case on a device of its own ------------------------------------------------

# run_device_case WORK [--in-namespace]: the case choose_case chose, on a
# device of its own (the calling script's new_device makes it in ROOT), in a
# mount namespace of its own: the script runs again there, with
# --in-namespace, so that the case's mounts (a read-only or full flash, a full
# /tmp) are made, seen by its checks and ended with it. Then no mount of the
# device may be left on the machine, nor a process of the case running: every
# process the case starts carries its mark (CASE_MARK). The caller has
# checked for root first (needs_root).
run_device_case() {
  local work=$1 why
  if [ "${2:-}" = --in-namespace ]; then
    # shellcheck disable=SC2034 # CASE names the case in test_lib.sh's lines
    CASE=$CASE_NAME CASE_DIR=$work/$CASE_NAME ROOT=$work/$CASE_NAME/root
    why=$(private_device_mounts 2>&1) || not_run "${why#device_root: }"
    new_device
    "$CASE_FUNCTION"
    exit 0
  fi
  begin_case "$CASE_NAME" "$work"
  ROOT=$CASE_DIR/root
  why=$(in_device_namespace true 2>&1) || not_run "${why#device_root: }"
  CASE_MARK=$CASE_DIR in_device_namespace bash "$0" "$CASE_NAME" --in-namespace || exit $?
  expect_no_mount_left
  expect_no_process_left "$CASE_DIR" "$(realpath "$ROOT")"
  end_case
}

# read_only FOLDER: the root's FOLDER mounted read-only.
read_only() {
  mount --bind "$ROOT$1" "$ROOT$1"
  mount -o remount,bind,ro "$ROOT$1"
}

# full FOLDER SIZE: the root's FOLDER a file system of SIZE (as tmpfs takes
# it) of its own, with what it held, then filled up.
full() {
  local kept=$CASE_DIR/full${1//\//-}
  cp -a "$ROOT$1" "$kept"
  mount -t tmpfs -o "size=$2" tmpfs "$ROOT$1"
  cp -a "$kept/." "$ROOT$1"
  dd if=/dev/zero of="$ROOT$1/filler" bs=1k 2>/dev/null || true
  [ -s "$ROOT$1/filler" ] || not_run "could not fill $1"
}

# Every mount made for the device lived and ended in its own namespace.
expect_no_mount_left() {
  local left
  left=$(awk -v root="$(realpath "$ROOT")" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo)
  [ -z "$left" ] || fail "mounts left on the machine: ${left//$'\n'/ }"
}
