#!/usr/bin/env bash
# The documented install puts the tool where the sample card script runs it:
#   install_check.sh BUILD    (a configured and built build folder)
# Every install command the documents show (README.md, docs/*.md: the lines
# "DESTDIR=... cmake --install FOLDER OPTIONS...") is run with its own
# options on this build, into a root of its own; the root must then hold the
# program examples/autorun.sh runs (its TOOL), executable, and nothing else.
# This build's own install prefix plays no part when the command names one:
# a command that leaves it out installs where this build says, which for a
# plain configure is /usr/local, and fails here.
# Exit 0 passed, 1 a check failed, 77 not run.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
strict_mode

build=${1:?usage: install_check.sh BUILD}
begin_build_check documented_install "$build"

tool=$(sed -n 's/^TOOL=//p' "$top/examples/autorun.sh")
[ -n "$tool" ] || fail "examples/autorun.sh sets no TOOL"
commands=0
while IFS=: read -r file line command; do
  commands=$((commands + 1))
  if [[ ! $command =~ ^DESTDIR=[^\ ]+\ cmake\ --install\ [^\ ]+(.*)$ ]]; then
    fail "${file#"$top/"}:$line: not DESTDIR=ROOT cmake --install FOLDER OPTIONS...: $command"
    continue
  fi
  read -ra options <<<"${BASH_REMATCH[1]}"
  root=$CASE_DIR/root-$commands
  DESTDIR=$root cmake --install "$build" "${options[@]}" >"$CASE_DIR/install-$commands.log" 2>&1 ||
    { fail "${file#"$top/"}:$line: the install failed: $(tail -n 2 "$CASE_DIR/install-$commands.log")"; continue; }
  installed=$(cd "$root" && find . ! -type d -printf '/%P\n' | paste -sd' ')
  echo "${file#"$top/"}:$line: installs $installed"
  [ "$installed" = "$tool" ] && [ -x "$root$tool" ] ||
    fail "${file#"$top/"}:$line: installs '$installed', where the card script runs $tool"
done < <(grep -Hn 'cmake --install' "$top/README.md" "$top"/docs/*.md | grep -v '`cmake --install')
[ "$commands" -gt 0 ] || fail "no install command in the documents"
end_case
