# shellcheck shell=bash
# What a build of reset_config costs a device, read from the binary itself:
# its stripped size, the shared libraries it needs and its program
# interpreter. The one place these are read, for the footprint test, the
# benchmark and the device roots. Sourced after the build's build_info.sh
# (RESET_CONFIG_STRIP, RESET_CONFIG_READELF); each function fails when its
# tool does, so that an unreadable binary never passes for one that needs
# nothing.

# stripped_size BINARY: its size in bytes once stripped.
stripped_size() {
  local stripped status=0
  stripped=$(mktemp) || return
  { "$RESET_CONFIG_STRIP" -o "$stripped" "$1" && stat -c %s "$stripped"; } || status=$?
  rm -f "$stripped"
  return "$status"
}

# needed_libraries BINARY: the shared libraries it needs, one a line.
needed_libraries() {
  local dynamic
  dynamic=$("$RESET_CONFIG_READELF" -d "$1") || return
  sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic"
}

# program_interpreter BINARY: the program that loads it, or nothing.
program_interpreter() {
  local headers
  headers=$("$RESET_CONFIG_READELF" -l "$1") || return
  sed -n 's/.*program interpreter: \(.*\)\]$/\1/p' <<<"$headers"
}
