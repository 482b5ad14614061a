#!/usr/bin/env bash
# Static checks of the sources, each failing with the file and line of what it
# found:
#   lint.sh clang-format             every C++ file follows .clang-format
#   lint.sh clang-tidy BUILD_DIR     the tool's sources pass .clang-tidy
#   lint.sh cppcheck BUILD_DIR       the tool's sources pass cppcheck
#   lint.sh shellcheck               the shell scripts pass shellcheck
#   lint.sh mandoc                   the manual page passes mandoc -T lint
# BUILD_DIR is a configured build with compile_commands.json. Installs the
# checker when it is missing.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/lib/test_lib.sh"
source "$top/scripts/packages.sh"
strict_mode
cd "$top"

check=${1:?usage: lint.sh clang-format | clang-tidy BUILD_DIR | cppcheck BUILD_DIR | shellcheck | mandoc}
ensure_packages "$check"
case $check in
  clang-format)
    find src tests \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
      xargs -0 clang-format --dry-run --Werror
    ;;
  clang-tidy)
    build=${2:?build folder}
    # clang reads the compile commands gcc was given: drop gcc's own options.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    sed -E 's/ -fno-tree-loop-distribute-patterns| -fno-fat-lto-objects| -flto(=[a-z0-9]+)?//g' \
      "$build/compile_commands.json" >"$scratch/compile_commands.json"
    clang-tidy --quiet -p "$scratch" src/*.cpp
    ;;
  cppcheck)
    build=${2:?build folder}
    cppcheck --std=c++20 --language=c++ --enable=warning,style,performance,portability \
      --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 --quiet \
      --template='{file}:{line}: {severity} ({id}): {message}' \
      -I src -I "$build/src" src/
    ;;
  shellcheck)
    # Warnings and errors; the style notes are left to review.
    shellcheck --severity=warning -x scripts/*.sh .ci/run tests/*.sh tests/*/*.sh
    shellcheck --severity=warning -s sh tests/board/init tests/board/buzzer tests/board/board-mark
    ;;
  mandoc)
    # Clean means no message at all: -T lint reports every level, style
    # included. Looking up the pages that SEE ALSO names, mandoc also says on
    # this machine that it has no manual database of its own (Debian's is
    # man-db's): a note on the machine, not on the page.
    report=$(mandoc -T lint docs/*.8 2>&1) || { echo "$report"; exit 1; }
    report=$(grep -v '^mandoc: outdated mandoc\.db lacks ' <<<"$report" || true)
    [ -z "$report" ] || { echo "$report"; exit 1; }
    ;;
  *) echo "unknown check: $check" >&2; exit 2 ;;
esac
