#!/usr/bin/env bash
# Builds reset_config for this machine and resets a simulated device with it:
# shows the stored configuration before and after, what the tool printed and
# the commands it ran. Run as root (the device runs under chroot).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
source "$top/tests/e2e/device_root.sh"
ensure_packages "${BUILD_PACKAGES[@]}"

cd "$top"
cmake --preset host >/dev/null
cmake --build --preset host --target reset_config

root=$top/build/host/demo-device
make_device_root "$root" build/host/reset_config "$(command -v g++)"
cp tests/fixtures/used.vesk "$root/mnt/mtd/config/config.vesk"
echo 'echo started from the memory card' >"$root/mnt/sd/autorun.sh"

section() { printf '\n=== %s ===\n' "$1"; }
section "Device root: $root"
section 'Stored configuration before (/mnt/mtd/config/config.vesk)'
cat "$root/mnt/mtd/config/config.vesk"
section 'Memory card before'
ls -l "$root/mnt/sd"

section 'Running /usr/sbin/reset_config (its output, with [command] where each command ran)'
status=0
run_device "$root" '' '' || status=$?
section "Exit status: $status"

section 'Commands run, in order'
cat "$root/var/log/commands"
section 'Stored configuration after'
cat "$root/mnt/mtd/config/config.vesk"
section 'Memory card after'
ls -l "$root/mnt/sd"
section 'Temporary file left behind'
ls -l "$root/tmp/temp.txt"
