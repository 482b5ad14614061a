#!/usr/bin/env bash
# What reset_config costs a device, for every build, dynamic and static: the
# stripped size and the shared libraries it needs (read by
# scripts/lib/binary_facts.sh, as the footprint test reads them), and for the two
# builds for this machine the instructions one reset run executes in the
# tool's own process (callgrind) and its heap allocations. Valgrind runs host
# code only, so the ARM builds are measured for size and libraries.
#
# Heap allocations: memcheck counts the dynamic build's, but it sees only a
# malloc it can replace, one in a shared library; a static binary carries
# musl's own. For that one gdb counts the calls: breakpoints on malloc,
# calloc and realloc, and their hit counts once the run has ended.
#
# Each run resets a scratch device of its own, the end-to-end tests' device
# root (scripts/lib/device_root.sh) in build/PRESET/bench-device, entered as
# the tests enter it: the tool runs there under chroot, in a mount namespace
# whose mounts never reach the machine, valgrind or gdb started on this
# machine and following the run into the tool. The machine's own files are
# never touched. Takes no argument. Run as root.
#   bash scripts/bench.sh
[ $# -eq 0 ] || { echo "usage: bench.sh (no arguments: it measures every device build)" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/test_lib.sh
source "$top/scripts/lib/test_lib.sh"
# shellcheck source=lib/device_root.sh
source "$top/scripts/lib/device_root.sh"
source "$top/scripts/packages.sh"
strict_mode

# valgrind_in_device ROOT: what valgrind needs inside the device root, where
# it follows the run from chroot into the tool: its launcher (Debian's
# valgrind is a script that runs valgrind.bin, and runs it again at every
# program it follows), its tools and libraries, the C library's debugging
# symbols (memcheck needs those of the dynamic loader), and /dev/null for
# callgrind's output. The folders are bound, read-only, in the device's
# namespace alone.
valgrind_in_device() {
  local root=$1 folder
  install_host_program "$root" "$(command -v valgrind.bin)" "$(command -v valgrind.bin)"
  for folder in /usr/libexec/valgrind /usr/lib/debug; do
    mkdir -p "$root$folder"
    mount --bind -o ro "$folder" "$root$folder"
  done
  mkdir -p "$root/dev"
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
}

# The device's side: one reset, in the namespace that on_scratch_device made
# (below) and entered again. Prints the measuring command's standard error
# (where valgrind reports) and, for gdb, its standard output.
#   bench.sh --in-device PRESET ROOT COMMAND...
if [ "${1:-}" = --in-device ]; then
  load_build_info "$top/build/$2"
  root=$3
  shift 3
  private_device_mounts
  [ "$1" != valgrind ] || valgrind_in_device "$root"
  DEVICE_TRACER=("$@")
  if [ "$1" = gdb ]; then run_in_device "$root" 2>&1; else { run_in_device "$root" >/dev/null; } 2>&1; fi
  exit
fi

# on_scratch_device PRESET COMMAND...: one reset of a fresh scratch device
# with the preset's tool, run under COMMAND (a command line of this
# machine's, as DEVICE_TRACER takes it: it runs env, which runs chroot,
# which runs the tool).
on_scratch_device() {
  local preset=$1 root=$top/build/$1/bench-device
  shift
  make_device_root "$root"
  cp "$top/tests/fixtures/used.vesk" "$root/mnt/mtd/config/config.vesk"
  echo 'echo autorun' >"$root/mnt/sd/autorun.sh"
  in_device_namespace bash "$0" --in-device "$preset" "$root" "$@"
}

# valgrind follows the run into the tool, but not into the commands the tool
# runs (the device's /bin/sh and what it starts): those are not the tool's.
readonly FOLLOW_THE_TOOL=(--trace-children=yes '--trace-children-skip=/bin/*,/usr/bin/*')

count_instructions() {
  on_scratch_device "$1" valgrind --tool=callgrind --callgrind-out-file=/dev/null "${FOLLOW_THE_TOOL[@]}" |
    sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}

count_allocations_memcheck() {
  on_scratch_device "$1" valgrind --tool=memcheck "${FOLLOW_THE_TOOL[@]}" |
    sed -n 's/.*total heap usage: *\([0-9,]*\) allocs.*/\1/p'
}

# The calls to the allocating functions the binary has (a static binary holds
# only those it uses: the others' breakpoints stay pending and count nothing).
# The breakpoints are set once the process is the tool: at its second exec,
# where chroot runs the tool (env runs chroot at the first).
count_allocations_gdb() {
  local -a commands=(-ex 'catch exec' -ex run -ex continue -ex 'delete' -ex 'set breakpoint pending on')
  local function
  for function in malloc calloc realloc; do
    commands+=(-ex "break $function" -ex "ignore \$bpnum 1000000")
  done
  on_scratch_device "$1" gdb -nx -batch "${commands[@]}" -ex continue -ex 'info breakpoints' --args |
    awk '/breakpoint already hit/ { calls += $4 } END { print calls + 0 }'
}

# device_presets: the presets of a device's build, the builds the footprint
# test checks: not the sanitizers' (RESET_CONFIG_CHECK_FOOTPRINT off) nor
# the fuzz targets' (RESET_CONFIG_FUZZ on).
device_presets() {
  local preset settings
  for preset in $(project_presets configure); do
    settings=$(cmake --preset "$preset" -N)
    grep -qx -e ' *RESET_CONFIG_CHECK_FOOTPRINT="OFF"' -e ' *RESET_CONFIG_FUZZ="ON"' <<<"$settings" ||
      echo "$preset"
  done
}

ensure_test_packages
cd "$top"
printf '%-13s %10s  %-10s %14s  %s\n' build stripped needs instructions 'heap allocations'
for preset in $(device_presets); do
  build_tool "$preset" >/dev/null
  (
    load_build_info "build/$preset"
    binary=$RESET_CONFIG_TOOL
    size=$(stripped_size "$binary")
    needs=$(needed_libraries "$binary" | paste -sd, -)
    instructions=n/a allocations=n/a
    if [ ${#RESET_CONFIG_EMULATOR[@]} -eq 0 ]; then
      instructions=$(count_instructions "$preset")
      case $RESET_CONFIG_LINKAGE in
        dynamic) allocations="$(count_allocations_memcheck "$preset") (memcheck)" ;;
        static) allocations="$(count_allocations_gdb "$preset") (gdb)" ;;
      esac
    fi
    printf '%-13s %10s  %-10s %14s  %s\n' "$preset" "$size" "${needs:-nothing}" "$instructions" "$allocations"
  )
done
