#!/usr/bin/env bash
# A static build's tool needs nothing from the device: no C library, no
# program interpreter, not even a file system around it.
#   self_contained_test.sh --list    names the cases
#   self_contained_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 77 not run)
# Taken from the environment: RESET_CONFIG_BUILD (the configured static build
# whose tool is tested, by default build/host-static) and SELF_CONTAINED_WORK
# (scratch, by default RESET_CONFIG_BUILD/tests/self_contained). Needs root
# (chroot).
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
# shellcheck source=../scripts/lib/device_root.sh
source "$here/../scripts/lib/device_root.sh"
strict_mode

# elf_files ROOT: the ELF files under ROOT, as paths in the root.
elf_files() {
  local file
  while IFS= read -r -d '' file; do
    if "$RESET_CONFIG_READELF" -h "$file" >/dev/null 2>&1; then echo "${file#"$1"}"; fi
  done < <(find "$1" -type f -print0)
}

machine() { "$RESET_CONFIG_READELF" -h "$1" | sed -n 's/^ *Machine: *//p'; }

# The end-to-end tests' device root holds the tool, the device's own programs
# (BusyBox, dash, the emulator) and what they load: nothing for the tool, which
# runs there on no C library at all while the end-to-end cases check it
# byte for byte.
case_device_root() {
  local root=$CASE_DIR/root path lib tool_machine
  local -A loaded=()
  make_device_root "$root"
  tool_machine=$(machine "$RESET_CONFIG_TOOL")

  # What the root's programs load, as ldd finds it on this machine.
  while IFS= read -r path; do
    [ "$path" != /usr/sbin/reset_config ] || continue
    for lib in $(ldd "$root$path" 2>/dev/null | grep -o '/[^ ]*' || true); do
      loaded[$lib]=1
    done
  done < <(elf_files "$root")

  while IFS= read -r path; do
    [ "$path" != /usr/sbin/reset_config ] || continue
    case $path in
      /bin/* | /usr/bin/*) ;;
      *) [ -n "${loaded[$path]:-}" ] || fail "the device root holds $path, which none of its programs loads" ;;
    esac
    if [ ${#RESET_CONFIG_EMULATOR[@]} -gt 0 ] && [ "$(machine "$root$path")" = "$tool_machine" ]; then
      fail "the device root holds $path, built for the tool's machine ($tool_machine)"
    fi
  done < <(elf_files "$root")
}

# In a root that holds nothing but the tool (and its emulator), the tool still
# starts and goes as far as it can: no configuration to read, no /tmp to write
# to, no shell for its commands.
case_empty_root() {
  local root=$CASE_DIR/root status=0
  local -a command
  mkdir -p "$root"
  copy_into "$root" "$RESET_CONFIG_TOOL" /usr/sbin/reset_config
  install_device_emulator "$root"
  mapfile -t command < <(device_tool_command)
  env -i "$(command -v chroot)" "$root" "${command[@]}" >"$CASE_DIR/stdout" 2>"$CASE_DIR/stderr" ||
    status=$?
  [ "$status" = 255 ] || fail "exit status $status, expected 255"
  printf '%s\n' 'Can not read config.vesk' 'Can not read config.vesk' 'unable to open temp.vesk' \
    >"$CASE_DIR/expected-stdout"
  expect_same_bytes stdout "$CASE_DIR/expected-stdout" "$CASE_DIR/stdout"
  [ ! -s "$CASE_DIR/stderr" ] || fail "stderr: $(cat "$CASE_DIR/stderr")"
}

choose_case "$@"
default_case_settings SELF_CONTAINED_WORK self_contained host-static
needs_built_tool
run_case "$SELF_CONTAINED_WORK" --needs-root chroot
