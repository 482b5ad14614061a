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

readonly PRESETS=(host armhf armel arm64 host-static armhf-static armel-static arm64-static sanitize fuzz)

# build PRESET: configures and builds it, what the build says in
# build/PRESET.build.log, shown whole when it fails.
build() {
  local log=build/$1.build.log
  mkdir -p build
  if ! { cmake --preset "$1" -DBUILD_TESTING=ON && cmake --build --preset "$1"; } >"$log" 2>&1; then
    cat "$log"
    echo "test.sh: building $1 failed (the lines above, in $log)" >&2
    return 1
  fi
  echo "built $1 ($log)"
}

# unnice PID: gives the process and everything it has started the default
# priority back. Each process is reniced before its children are listed, so
# that a child started meanwhile inherits the new priority.
unnice() {
  local child
  renice -n 0 -p "$1" >/dev/null 2>&1 || return 0
  for child in $(pgrep -P "$1"); do unnice "$child"; done
}

# Each preset is built while the one before it is tested, at the lowest
# priority: the tests wait on timers and emulators more than they compute,
# and the build takes what they leave. Once the tests are done, the build
# gets the default priority back: on a machine busy with other work, a
# build at the lowest priority would get next to nothing. A run that stops
# early waits for that build before it ends, so that nothing outlives it.
trap wait EXIT
build "${PRESETS[0]}"
for i in "${!PRESETS[@]}"; do
  preset=${PRESETS[i]} next=${PRESETS[i + 1]:-}
  builder=''
  if [ -n "$next" ]; then
    (renice -n 19 -p "$BASHPID" >/dev/null && build "$next") &
    builder=$!
  fi
  echo "=== $preset ==="
  ctest --preset "$preset"
  [ -z "$builder" ] || { unnice "$builder"; wait "$builder"; }
done

# The board tests belong to the armhf-static and arm64-static builds
# (configured and built above).
echo "=== board ==="
ctest --preset board
echo "=== board-arm64 ==="
ctest --preset board-arm64
