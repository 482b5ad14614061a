# Builds and runs a simulated device: a root folder with BusyBox for the
# device's commands, dash as /bin/sh, recording stand-ins for buzzer, cp, rm
# and sync, and the tool with the C library it was built against. Sourced by
# the end-to-end tests and the demonstration.
#
# Needs root: the tool runs under chroot in a private mount namespace, where a
# test may mount over the root's own folders and nothing of the machine's.

# The stand-in for every recorded command: logs the call (and, with the
# seconds since boot, when it began), shows it on standard output where it
# ran, then does the real work with BusyBox.
readonly STAND_IN='#!/bin/sh
name=${0##*/}
call="$name${*:+ $*}"
echo "$call" >>/var/log/commands
read -r uptime _ </proc/uptime && echo "$uptime $call" >>/var/log/command-times
echo "[$call]"
case $name in
  buzzer) exit 0 ;;
  sync) busybox touch /var/log/sync.stamp; exec busybox sync ;;
  rm) busybox rm "$@" 2>>/var/log/command-errors; status=$?
      busybox touch /var/log/rm.stamp; exit $status ;;
  *) exec busybox "$name" "$@" 2>>/var/log/command-errors ;;
esac
'

die() { echo "device_root: $*" >&2; exit 2; }

# copy_into ROOT FILE [PATH_IN_ROOT]
copy_into() {
  local dest="$1${3:-$2}"
  mkdir -p "$(dirname "$dest")" && cp -L "$2" "$dest" || die "cannot copy $2"
}

# A host program with the shared libraries it loads, at the same paths.
install_host_program() {
  local root=$1 program=$2 as=$3 lib
  copy_into "$root" "$program" "$as"
  for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
    copy_into "$root" "$lib"
  done
}

# Where the compiler CXX finds the target's library NAME, in the sysroot
# RESET_CONFIG_SYSROOT when one is set.
library_path() {
  "$1" ${RESET_CONFIG_SYSROOT:+"--sysroot=$RESET_CONFIG_SYSROOT"} -print-file-name="$2"
}

# The libraries FILE needs, and the ones they need, into ROOT/lib.
install_libraries() {
  local root=$1 cxx=$2 file=$3 lib path
  for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [ ! -e "$root/lib/$lib" ] || continue
    path=$(library_path "$cxx" "$lib")
    copy_into "$root" "$path" "/lib/$lib"
    install_libraries "$root" "$cxx" "$path"
  done
}

# The tool's program interpreter and libraries, taken from the compiler that
# built it, so that a cross-built tool runs on its own C library.
install_tool_runtime() {
  local root=$1 tool=$2 cxx=$3 interp
  interp=$(readelf -l "$tool" | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p')
  [ -n "$interp" ] || return 0
  [ -e "$root$interp" ] || copy_into "$root" "$(library_path "$cxx" "${interp##*/}")" "$interp"
  install_libraries "$root" "$cxx" "$tool"
}

# make_device_root ROOT TOOL CXX [EMULATOR]
make_device_root() {
  local root=$1 tool=$2 cxx=$3 emulator=${4:-} name
  rm -rf "$root"
  mkdir -p "$root"/{bin,usr/bin,usr/sbin,tmp,proc,var/log,mnt/mtd/config,mnt/sd} || die "cannot make $root"
  chmod 1777 "$root/tmp"
  copy_into "$root" /bin/busybox
  install_host_program "$root" /bin/dash /bin/sh
  for name in buzzer cp rm sync; do
    printf '%s' "$STAND_IN" >"$root/usr/bin/$name" && chmod 755 "$root/usr/bin/$name"
  done
  copy_into "$root" "$tool" /usr/sbin/reset_config
  install_tool_runtime "$root" "$tool" "$cxx"
  if [ -n "$emulator" ]; then
    copy_into "$root" "$(command -v "$emulator")" "/usr/bin/${emulator##*/}"
  fi
}

# The device's mounts are made in a mount namespace of its own, all of whose
# mounts are private first, so that none of them ever reaches the machine.
# `unshare --propagation private` cannot do that in a chroot: it changes the
# mount at "/", and a chroot's "/" is mostly no mount point; the mount that
# holds it, shared on most machines, would pass every mount made under the
# chroot back to the machine. Entering the new namespace again (setns) starts
# at the namespace's own root, where that mount can be named; the mount
# command there is the machine's, and it changes only this namespace's copies.
# A user namespace is no way out: the kernel refuses one to a chrooted caller.
#
# device_namespace COMMAND...: run there, with ROOT and SETUP in the
# environment. The messages of a setup that fails end in one line
# (setup_failed) and status 90.
device_namespace() {
  errors=$(mktemp) || { setup_failed 'no scratch file for its messages'; exit; }
  trap '[ $? != 90 ] || setup_failed "$stage" "$(cat "$errors")" 2>&3; rm -f "$errors"' EXIT
  exec 3>&2 2>"$errors"
  stage='its mounts cannot be made private (is /proc mounted?)'
  nsenter --mount=/proc/self/ns/mnt mount --make-rprivate / || exit 90
  stage='the mounts could not be made'
  mount -t proc proc "$ROOT/proc" || exit 90
  eval "$SETUP"
  exec 2>&3
  env -i PATH=/usr/bin:/bin "$(command -v chroot)" "$ROOT" "$@" 3>&-
  status=$?
  stage='what the mounts held could not be saved'
  if declare -F after_run >/dev/null; then after_run 2>"$errors" || exit 90; fi
  exit "$status"
}

# setup_failed WHAT [DETAIL]: says in one line that the device cannot be set
# up, and why (DETAIL's first line: a command's message); status 90.
setup_failed() {
  local detail=${2%%$'\n'*}
  echo "device_root: the device cannot be set up: $1${detail:+: $detail}" >&2
  return 90
}

# run_device ROOT SETUP [EMULATOR] [ARGS...]: runs the tool in the device
# root with a bare environment and /proc, after SETUP (shell text, run in the
# device's mount namespace with $ROOT set, ending with status 90 when it
# fails) has prepared the mounts; SETUP may define a function after_run,
# called there once the tool has ended (to save what only the namespace's
# mounts hold). Standard output and error go to the caller's. When the device
# cannot be set up, one line on standard error says why, and the status is 90
# ("the mounts could not be made"), never the tool's.
run_device() {
  local root=$1 setup=$2 emulator=${3:-} why
  shift 3
  local -a command=(/usr/sbin/reset_config "$@")
  [ -z "$emulator" ] || command=("/usr/bin/${emulator##*/}" "${command[@]}")
  # unshare's own failure would be indistinguishable from the tool's status.
  why=$(unshare --mount --propagation unchanged true 2>&1) ||
    { setup_failed "no mount namespace" "$why"; return; }
  env -i ROOT="$root" SETUP="$setup" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    unshare --mount --propagation unchanged \
    bash -c "$(declare -f device_namespace setup_failed)"'; device_namespace "$@"' \
    device "${command[@]}"
}
