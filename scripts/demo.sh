#!/usr/bin/env bash
# Builds reset_config with a preset and resets a simulated device with it:
# shows what the tool printed, what its exit status means, the commands it ran
# and when, and what changed in the stored configuration and on the memory
# card. Run as root (the device runs under chroot).
#   bash scripts/demo.sh [PRESET]    default: host, this machine's build
#
# An ARM build (armhf, armel, arm64 and their -static presets) runs under
# qemu in a device root of its own architecture: Debian's busybox-static and
# dash of that architecture (downloaded and unpacked, never installed), dash
# on the C library of the preset's cross compiler. dash is the shell, as in
# the end-to-end tests, so that the recording stand-ins for buzzer, rm and
# sync are the commands run (BusyBox's own shell would run its rm and sync);
# the stand-ins then do the work with the root's BusyBox. The root's
# programs, the tool's commands, run under qemu too: the emulator is
# registered for them in a user namespace of the demo's own, which has a
# binfmt_misc of its own (Linux 6.7 or later, and not in a chroot), so that
# nothing is registered on the machine.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/test_lib.sh"
source "$top/scripts/lib/device_root.sh"
source "$top/scripts/lib/config_format.sh"
source "$top/scripts/packages.sh"
strict_mode

# The emulator of an ARM build, registered for the programs of the device
# root (in the namespace below): Debian's magic and mask for its
# architecture, the emulator opened now (flag F), so that it need not be in
# the root for them.
register_emulator() {
  local emulator name magic mask offset
  emulator=$(command -v "${RESET_CONFIG_EMULATOR[0]}")
  name=${emulator##*/}
  name=${name%-static}
  read -r offset magic mask < <(awk '$1 == "offset" { o = $2 } $1 == "magic" { m = $2 } $1 == "mask" { k = $2 }
    END { print o, m, k }' "/usr/share/binfmts/$name")
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ':demo-%s:M:%s:%s:%s:%s:F' "$name" "$offset" "$magic" "$mask" "$emulator" \
    >/proc/sys/fs/binfmt_misc/register
}

# The stored configuration before and after as one whole unified diff: "-"
# lines are gone, "+" lines are new, and the credentials the reset carried
# over are marked by their key and value, wherever the factory layout puts
# their lines. The password is masked, as the tool masks it.
show_config_change() {
  load_config_format "$top"
  { diff -U 100 --label before --label after "$1" "$2" || [ $? = 1 ]; } |
    awk -v before="$1" -v user="$CONFIG_USER_NAME_KEY" -v password="$CONFIG_PASSWORD_KEY" \
      -v separator="$CONFIG_SEPARATOR" -v mask="$CONFIG_MASK" '
      # The key whose credential line TEXT is, or "".
      function key_of(text) {
        if (index(text, user separator) == 1) return user
        if (index(text, password separator) == 1) return password
        return ""
      }
      BEGIN {
        while ((getline line <before) > 0) {
          sub(/\r$/, "", line)
          key = key_of(line)
          if (key != "" && !(key in kept)) kept[key] = substr(line, length(key separator) + 1)
        }
      }
      /^[ +-]/ && (key = key_of(substr($0, 2))) != "" {
        sign = substr($0, 1, 1)
        value = substr($0, length(key separator) + 2)
        mark = (sign != "-" && (key in kept) && kept[key] == value) ? "    <- carried over" : ""
        if (key == password && value != "") value = mask
        $0 = sign key separator value mark
      }
      { print }'
}

# The change alone, as the demo shows it, between two files of one's own:
#   bash scripts/demo.sh --config-change BEFORE AFTER
if [ "${1:-}" = --config-change ]; then
  show_config_change "${2:?usage: demo.sh --config-change BEFORE AFTER}" "${3:?usage: demo.sh --config-change BEFORE AFTER}"
  exit
fi

# The device's side: one run of the tool, in the namespace this script made
# (below) and entered again.
if [ "${1:-}" = --in-device ]; then
  load_build_info "$top/build/$2"
  private_device_mounts
  if [ ${#RESET_CONFIG_EMULATOR[@]} -gt 0 ]; then
    register_emulator
    # A user namespace may not mount a /proc of its own: the machine's is
    # bound there instead.
    mount --rbind /proc "$3/proc"
  fi
  run_in_device "$3"
  exit
fi

usage() { echo "usage: demo.sh [PRESET]    (default: host)" >&2; exit 2; }
# One preset at most, and no option: anything else is refused before
# anything is installed or built.
case ${1:-} in -*) usage ;; esac
[ $# -le 1 ] || usage
preset=${1:-host}
arch=$(preset_architecture "$preset")
readonly CONFIG=/mnt/mtd/config/config.vesk
# The device programs' packages, kept between runs.
DEMO_DEBS=${DEMO_DEBS:-$top/build/demo/debs}

section() { printf '\n=== %s ===\n' "$1"; }

# What an exit status of the tool says (docs/behaviour.md, "Exit status and
# messages").
status_meaning() {
  case $1 in
    0) echo 'the whole reset happened' ;;
    255) echo "a step failed; the tool's message above says which" ;;
    *) echo 'not a status the tool gives: it did not run to its end' ;;
  esac
}

# The recorded commands with when each began, in seconds after the first.
show_command_times() {
  awk '!start { start = $1 } { time = $1; $1 = ""; printf "%6.2f s %s\n", time - start, $0 }' \
    "$1/var/log/command-times"
}

# The namespace the device runs in: a mount namespace; for an ARM build, in
# a user namespace as well, for a binfmt_misc of its own.
device_namespace() {
  if [ -z "$arch" ]; then
    in_device_namespace "$@"
  else
    unshare --user --map-root-user --mount --propagation unchanged "$@"
  fi
}

# Whether this machine gives a user namespace a binfmt_misc of its own; when
# it does not, one line says so.
user_binfmt_possible() {
  local why
  why=$(unshare --user --map-root-user --mount sh -c \
    'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2>&1) && return 0
  echo "demo: the $arch tool's commands cannot run here: qemu is registered for them in a user" \
    "namespace with a binfmt_misc of its own (Linux 6.7 or later, not in a chroot): ${why%%$'\n'*}" >&2
  return 1
}

# unpack_device_packages FOLDER: DEMO_DEVICE_PACKAGES of the preset's
# architecture unpacked into FOLDER, each downloaded when missing.
unpack_device_packages() {
  local package deb
  rm -rf "$1"
  mkdir -p "$1" "$DEMO_DEBS"
  for package in "${DEMO_DEVICE_PACKAGES[@]}"; do
    deb=$(compgen -G "$DEMO_DEBS/${package}_*_$arch.deb" | head -n1 || true)
    if [ -z "$deb" ]; then
      (cd "$DEMO_DEBS" && apt-get download -q -o APT::Sandbox::User=root "$package:$arch" >&2)
      deb=$(compgen -G "$DEMO_DEBS/${package}_*_$arch.deb" | head -n1)
    fi
    dpkg-deb -x "$deb" "$1"
  done
}

[ -z "$arch" ] || user_binfmt_possible || exit 1
[ -z "$arch" ] || ensure_architectures "$arch"
# shellcheck disable=SC2046 # one package a word
ensure_packages "${BUILD_PACKAGES[@]}" $(preset_packages "$preset")

cd "$top"
build_tool "$preset"

load_build_info "build/$preset"
root=$top/build/$preset/demo-device
if [ -n "$arch" ]; then
  unpack_device_packages "$top/build/$preset/demo-programs"
  DEVICE_BUSYBOX=$top/build/$preset/demo-programs/bin/busybox
  DEVICE_SHELL=$top/build/$preset/demo-programs/bin/dash
fi
make_device_root "$root"
cp tests/fixtures/used.vesk "$root$CONFIG"
cp examples/autorun.sh "$root/mnt/sd/autorun.sh"

section "Device root: $root"
section 'Memory card before (/mnt/sd)'
ls -l "$root/mnt/sd"

section 'Running /usr/sbin/reset_config (its output, with [command] where each command ran)'
status=0
device_namespace bash "$0" --in-device "$preset" "$root" || status=$?
# The line above says why the device could not be set up; the tool never ran.
[ "$status" != 90 ] || exit 1
section "Exit status: $status ($(status_meaning "$status"))"

section 'Commands run, in order, with when each began (the pause is between rm and sync)'
show_command_times "$root"
section "What changed in the stored configuration ($CONFIG)"
show_config_change tests/fixtures/used.vesk "$root$CONFIG"
section 'Memory card after'
ls -l "$root/mnt/sd"
section 'Temporary file left behind'
ls -l "$root/tmp/temp.txt"
