#!/usr/bin/env bash
# A plain configure and build with a toolchain file of one's own, as a device
# maker writes one: clang for armhf with GNU ld, and with LLVM's lld, tests
# off. Each must build the tool within a minute with no option to find;
# link-time optimisation is on where the toolchain can do it, and a
# configure that turns it off says so in one line.
#   toolchain_test.sh --list | clang.bfd | clang.lld
# Taken from the environment: TOOLCHAIN_WORK (scratch, by default
# build/host/tests/toolchain). Installs clang, lld
# and the armhf cross compiler (its C library, headers and binutils) when
# they are missing.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
# shellcheck source=../scripts/packages.sh
source "$top/scripts/packages.sh"
strict_mode

readonly LTO_OFF_LINE='-- reset_config: link-time optimisation off: '

list_cases() { printf '%s\n' clang.bfd clang.lld; }

case_clang() {
  local linker=${CASE_NAME#*.} build=$CASE_DIR/build started seconds lto_lines object
  ensure_packages clang lld g++-arm-linux-gnueabihf >&2
  cat >"$CASE_DIR/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=$linker)
EOF
  started=$(date +%s)
  if ! cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release --toolchain "$CASE_DIR/toolchain.cmake" \
    -DBUILD_TESTING=OFF >"$CASE_DIR/configure.log" 2>&1; then
    fail "the configure failed: $(tail -n 5 "$CASE_DIR/configure.log")"
    return
  fi
  if ! cmake --build "$build" >"$CASE_DIR/build.log" 2>&1; then
    fail "the build failed: $(tail -n 5 "$CASE_DIR/build.log")"
    return
  fi
  seconds=$(($(date +%s) - started))
  echo "clang with $linker: configured and built in $seconds s"
  [ "$seconds" -le 60 ] || fail "configuring and building took $seconds s, more than a minute"
  LC_ALL=C readelf -h "$build/reset_config" | grep -q 'Machine: *ARM$' || fail "reset_config is no ARM program"

  # With link-time optimisation clang writes its own code (LLVM bitcode,
  # which begins "BC" 0xc0 0xde) into the objects, for the linker to compile;
  # without, machine code (ELF, 0x7f "ELF").
  lto_lines=$(grep -c -- "$LTO_OFF_LINE" "$CASE_DIR/configure.log" || true)
  object=$(head -c 4 "$build/src/CMakeFiles/reset_config_core.dir/config_file.cpp.o" | od -An -tx1 | tr -d ' ')
  case $linker in
    # GNU ld's plugin cannot link clang's objects: off, in one line that says why.
    bfd) [ "$lto_lines" = 1 ] || fail "$lto_lines lines say link-time optimisation is off, expected 1"
         [ "$object" = 7f454c46 ] || fail "the objects begin with $object, expected machine code (ELF)" ;;
    lld) [ "$lto_lines" = 0 ] || fail "link-time optimisation is off with lld: $(grep -- "$LTO_OFF_LINE" "$CASE_DIR/configure.log")"
         [ "$object" = 4243c0de ] || fail "the objects begin with $object, expected LLVM bitcode" ;;
  esac
}

choose_case "$@"
default_case_settings TOOLCHAIN_WORK toolchain
run_case "$TOOLCHAIN_WORK"
