#!/usr/bin/env bash
# Builds reset_config for this machine and resets a simulated device with it:
# shows what the tool printed, what its exit status means, the commands it ran
# and when, and what changed in the stored configuration and on the memory
# card. Run as root (the device runs under chroot).
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/lib/test_lib.sh"
source "$top/tests/e2e/device_root.sh"
strict_mode

# The device's side: one run of the tool, in the namespace this script made
# (below) and entered again.
if [ "${1:-}" = --in-device ]; then
  load_build_settings "$top/build/host"
  private_device_mounts
  run_in_device "$2"
  exit
fi

source "$top/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

readonly CONFIG=/mnt/mtd/config/config.vesk

section() { printf '\n=== %s ===\n' "$1"; }

# What an exit status of the tool says (README, "Exit status and messages").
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

# The stored configuration before and after as one whole unified diff: "-"
# lines are gone, "+" lines are new, and the carried-over credentials are
# marked where they stayed. The password is masked, as the tool masks it.
show_config_change() {
  { diff -U 100 --label before --label after "$1" "$2" || [ $? = 1 ]; } |
    sed -E -e 's/^([ +-]Password : ).+$/\1********/' \
      -e 's/^ ((User Name|Password) : .*)$/ \1    <- carried over/'
}

cd "$top"
cmake --preset host >/dev/null
cmake --build --preset host --target reset_config

load_build_settings build/host
root=$top/build/host/demo-device
make_device_root "$root"
cp tests/fixtures/used.vesk "$root$CONFIG"
echo 'echo started from the memory card' >"$root/mnt/sd/autorun.sh"

section "Device root: $root"
section 'Memory card before (/mnt/sd)'
ls -l "$root/mnt/sd"

section 'Running /usr/sbin/reset_config (its output, with [command] where each command ran)'
status=0
in_device_namespace bash "$0" --in-device "$root" || status=$?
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
