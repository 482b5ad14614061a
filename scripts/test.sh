#!/usr/bin/env bash
# Runs every test: unit and end-to-end on this machine and on both ARM targets
# under qemu. Installs what it needs. Run as root (the device runs under chroot).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
ensure_packages "${TEST_PACKAGES[@]}"
cd "$top"

for preset in host armhf armel sanitize; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
