# Builds and runs a simulated device: a root folder with BusyBox for the
# device's commands, dash as /bin/sh, recording stand-ins for buzzer, cp, rm
# and sync, and the tool with the C library it was built against. Sourced by
# the end-to-end tests and the demonstration.
#
# Needs root: the tool runs under chroot in a private mount namespace, where a
# test may mount over the root's own folders and nothing of the machine's.

# The stand-in for every recorded command: logs the call, shows it on standard
# output where it ran, then does the real work with BusyBox.
readonly STAND_IN='#!/bin/sh
name=${0##*/}
call="$name${*:+ $*}"
echo "$call" >>/var/log/commands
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

# run_device ROOT SETUP [EMULATOR] [ARGS...]: runs the tool in the device
# root with a bare environment and /proc, after SETUP (shell text, run in the
# private mount namespace with $ROOT set) has prepared the mounts; SETUP may
# define a function after_run, called there once the tool has ended (to save
# what only the namespace's mounts hold). Exit status 90 means the mounts could
# not be made. Standard output and error go to the caller's.
run_device() {
  local root=$1 setup=$2 emulator=${3:-}
  shift 3
  local -a command=(/usr/sbin/reset_config "$@")
  [ -z "$emulator" ] || command=("/usr/bin/${emulator##*/}" "${command[@]}")
  env -i ROOT="$root" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    unshare --mount --propagation private \
    bash -c 'mount -t proc proc "$ROOT/proc" || exit 90
      '"$setup"'
      env -i PATH=/usr/bin:/bin "$(command -v chroot)" "$ROOT" "$@"
      status=$?
      if declare -F after_run >/dev/null; then after_run || exit 90; fi
      exit $status' device "${command[@]}"
}
