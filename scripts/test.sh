#!/usr/bin/env bash
# Runs every test: each preset of CMakePresets.json built and tested in
# turn, then the emulated boards' test presets (docs/testing.md, "The
# suites"). Takes no argument. Installs what it needs. Run as root (the
# simulated device runs under chroot).
#   bash scripts/test.sh
set -euo pipefail
[ $# -eq 0 ] || { echo "usage: test.sh (no arguments: it runs every test)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
ensure_test_packages
cd "$top"

# Every configure preset, in CMakePresets.json's order; the test presets of
# no build of their own (the boards') run last, on builds made before.
mapfile -t PRESETS < <(project_presets configure)
mapfile -t TEST_ONLY_PRESETS < <(project_presets test | grep -vxF -f <(printf '%s\n' "${PRESETS[@]}"))
readonly PRESETS TEST_ONLY_PRESETS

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
for preset in "${TEST_ONLY_PRESETS[@]}"; do
  echo "=== $preset ==="
  ctest --preset "$preset"
done
