#!/usr/bin/env bash
# The tool names its release in an ELF note that readelf prints without
# running it (any run resets the device):
#   package_note_check.sh BUILD    (a configured and built build folder)
# The note must hold the project's name, this build's version and the digest
# of the factory content this build writes (its factory.vesk, FTP address
# included), as built and once stripped, as the tool is installed and
# released; and a device without readelf must find the same text with grep.
# Exit 0 passed, 1 a check failed, 77 not run.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
strict_mode

build=${1:?usage: package_note_check.sh BUILD}
begin_build_check package_note "$build"

factory=$(sha256sum <"$RESET_CONFIG_FACTORY_FILE")
expected="{\"name\":\"reset_config\",\"version\":\"$RESET_CONFIG_VERSION\",\"factory\":\"sha256:${factory%% *}\"}"

# expect_note WHAT BINARY: BINARY carries the one package note expected, in
# the section the linker names for it, from the owner that defines its type.
expect_note() {
  local notes metadata
  # readelf fails on a binary without any note: that is a failed check too.
  notes=$("$RESET_CONFIG_READELF" --notes "$2" 2>&1) || true
  metadata=$(sed -n 's/^ *Packaging Metadata: //p' <<<"$notes")
  echo "$1: ${metadata:-no package metadata}"
  [ "$metadata" = "$expected" ] ||
    fail "$1: package metadata '${metadata//$'\n'/ | }', expected '$expected'"
  grep -q "^Displaying notes found in: \.note\.package$" <<<"$notes" ||
    fail "$1: no section .note.package"
  grep -Eq '^ *FDO +0x[0-9a-f]+[[:space:]]+FDO_PACKAGING_METADATA$' <<<"$notes" ||
    fail "$1: the note is not FDO_PACKAGING_METADATA"
  # As the documents tell a device's owner to read it.
  metadata=$(grep -a -o '{"name":[^}]*}' "$2" || true)
  [ "$metadata" = "$expected" ] || fail "$1: grep -a finds '${metadata//$'\n'/ | }', expected '$expected'"
}

expect_note "$RESET_CONFIG_TOOL" "$RESET_CONFIG_TOOL"
"$RESET_CONFIG_STRIP" -o "$CASE_DIR/stripped" "$RESET_CONFIG_TOOL"
expect_note "$RESET_CONFIG_TOOL, stripped" "$CASE_DIR/stripped"
end_case
