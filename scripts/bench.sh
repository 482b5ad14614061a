#!/usr/bin/env bash
# What reset_config costs a device, for the host and both ARM builds: the
# stripped size, the shared libraries it needs, and for the host build the
# instructions one reset run executes in the tool's own process (callgrind)
# and its heap allocations (memcheck). Valgrind runs host code only, so the
# ARM builds are measured for size and libraries.
#
# The run resets a scratch device made in a private mount namespace (tmpfs over
# /mnt and /tmp, a silent buzzer on PATH); the machine's own files are never
# touched. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
ensure_packages "${TEST_PACKAGES[@]}"
cd "$top"

# run_under_valgrind TOOL BINARY [OPTION...]: one reset under valgrind, in a
# private mount namespace; prints valgrind's report.
run_under_valgrind() {
  local tool=$1 binary=$2  # then valgrind options
  unshare --mount --propagation private bash -euc '
    mount -t tmpfs tmpfs /mnt && mount -t tmpfs tmpfs /tmp
    mkdir -p /mnt/mtd/config /mnt/sd /tmp/bin
    cp "$1" /mnt/mtd/config/config.vesk && shift
    echo "echo autorun" >/mnt/sd/autorun.sh
    printf "#!/bin/sh\nexit 0\n" >/tmp/bin/buzzer && chmod +x /tmp/bin/buzzer
    PATH=/tmp/bin:$PATH valgrind "$@" 2>&1 >/dev/null
  ' bench "$top/tests/fixtures/used.vesk" "--tool=$tool" "${@:3}" "$binary"
}

printf '%-6s %10s  %-12s %14s  %s\n' build stripped needs instructions 'heap allocations'
for preset in host armhf armel; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target reset_config >/dev/null
  binary=build/$preset/reset_config
  strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "build/$preset/CMakeCache.txt")
  "$strip_tool" -o "$binary.stripped" "$binary"
  size=$(stat -c %s "$binary.stripped")
  rm "$binary.stripped"
  needs=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | paste -sd, -)
  instructions=n/a allocations=n/a
  if [ "$preset" = host ]; then
    instructions=$(run_under_valgrind callgrind "$binary" --callgrind-out-file=/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p')
    allocations=$(run_under_valgrind memcheck "$binary" | sed -n 's/.*total heap usage: *\([0-9,]*\) allocs.*/\1/p')
  fi
  printf '%-6s %10s  %-12s %14s  %s\n' "$preset" "$size" "$needs" "$instructions" "$allocations"
done
