#!/usr/bin/env bash
# What reset_config costs a device, for every build, dynamic and static: the
# stripped size and the shared libraries it needs (read by
# tests/lib/footprint.sh, as the footprint test reads them), and for the two
# builds for this machine the instructions one reset run executes in the
# tool's own process (callgrind) and its heap allocations. Valgrind runs host
# code only, so the ARM builds are measured for size and libraries.
#
# Heap allocations: memcheck counts the dynamic build's, but it sees only a
# malloc it can replace, one in a shared library; a static binary carries
# musl's own. For that one gdb counts the calls: breakpoints on malloc,
# calloc and realloc, and their hit counts once the run has ended.
#
# The run resets a scratch device made in a private mount namespace (tmpfs over
# /mnt and /tmp, a silent buzzer on PATH); the machine's own files are never
# touched. Run as root.
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/lib/test_lib.sh
source "$top/tests/lib/test_lib.sh"
strict_mode
source "$top/scripts/packages.sh"
ensure_architectures
ensure_packages "${TEST_PACKAGES[@]}"
cd "$top"

# on_scratch_device COMMAND...: one reset run by COMMAND (which ends with the
# tool) on a scratch device, in a private mount namespace; prints COMMAND's
# standard error (where valgrind reports) and, for gdb, its standard output.
on_scratch_device() {
  unshare --mount --propagation private bash -euc '
    mount -t tmpfs tmpfs /mnt && mount -t tmpfs tmpfs /tmp
    mkdir -p /mnt/mtd/config /mnt/sd /tmp/bin
    cp "$1" /mnt/mtd/config/config.vesk && shift
    echo "echo autorun" >/mnt/sd/autorun.sh
    printf "#!/bin/sh\nexit 0\n" >/tmp/bin/buzzer && chmod +x /tmp/bin/buzzer
    if [ "$1" = gdb ]; then PATH=/tmp/bin:$PATH "$@" 2>&1; else PATH=/tmp/bin:$PATH "$@" 2>&1 >/dev/null; fi
  ' bench "$top/tests/fixtures/used.vesk" "$@"
}

count_instructions() {
  on_scratch_device valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

count_allocations_memcheck() {
  on_scratch_device valgrind --tool=memcheck "$1" |
    sed -n 's/.*total heap usage: *\([0-9,]*\) allocs.*/\1/p'
}

# The calls to the allocating functions the binary has (a static binary holds
# only those it uses: the others' breakpoints stay pending and count nothing).
count_allocations_gdb() {
  local -a commands=(-ex 'set breakpoint pending on')
  local function
  for function in malloc calloc realloc; do
    commands+=(-ex "break $function" -ex "ignore \$bpnum 1000000")
  done
  on_scratch_device gdb -nx -batch "${commands[@]}" -ex run -ex 'info breakpoints' "$1" |
    awk '/breakpoint already hit/ { calls += $4 } END { print calls + 0 }'
}

printf '%-13s %10s  %-10s %14s  %s\n' build stripped needs instructions 'heap allocations'
for preset in host host-static armhf armhf-static armel armel-static arm64 arm64-static; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target reset_config >/dev/null
  (
    load_build_settings "build/$preset"
    binary=$RESET_CONFIG_TOOL
    size=$(stripped_size "$binary")
    needs=$(needed_libraries "$binary" | paste -sd, -)
    instructions=n/a allocations=n/a
    if [ ${#RESET_CONFIG_EMULATOR[@]} -eq 0 ]; then
      instructions=$(count_instructions "$binary")
      case $RESET_CONFIG_LINKAGE in
        dynamic) allocations="$(count_allocations_memcheck "$binary") (memcheck)" ;;
        static) allocations="$(count_allocations_gdb "$binary") (gdb)" ;;
      esac
    fi
    printf '%-13s %10s  %-10s %14s  %s\n' "$preset" "$size" "${needs:-nothing}" "$instructions" "$allocations"
  )
done
