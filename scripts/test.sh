#!/usr/bin/env bash
# Runs every test: on this machine unit and end-to-end tests with static
# analysis and the release's checks (scripts/release.sh), the same suite on
# the ARM targets (armhf, armel, arm64) under qemu, the end-to-end tests on
# the static builds against musl (this machine and the ARM targets), the
# suite with the sanitizers, the fuzz targets, and the static armhf and arm64
# tools on the emulated boards.
# Installs what it needs. Run as root (the simulated device runs under chroot).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
ensure_test_packages
cd "$top"

for preset in host armhf armel arm64 host-static armhf-static armel-static arm64-static sanitize fuzz; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The board tests belong to the armhf-static and arm64-static builds
# (configured and built above).
echo "=== board ==="
ctest --preset board
echo "=== board-arm64 ==="
ctest --preset board-arm64
