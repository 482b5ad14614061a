#!/usr/bin/env bash
# Static checks of the sources, each failing with the file and line of what it
# found:
#   lint.sh clang-format             every C++ file follows .clang-format
#   lint.sh clang-tidy BUILD_DIR     the tool's sources pass .clang-tidy
#   lint.sh cppcheck BUILD_DIR       the tool's sources pass cppcheck
#   lint.sh shellcheck               the shell scripts pass shellcheck
#   lint.sh links                    every relative link in the Markdown files
#                                    leads to a file, and to a heading there
#   lint.sh mandoc                   the manual page passes mandoc -T lint,
#                                    the messages it quotes render as the
#                                    tool and its tests have them, and its
#                                    figures are as figures holds them
#   lint.sh version                  the documents name the project's version
#                                    wherever they show a release's files or note
#   lint.sh release                  what a release checks before it builds,
#                                    with nothing built: version, and the
#                                    manual page's date the changelog's
#   lint.sh figures                  every figure the documents (the manual
#                                    page as rendered included) state, in
#                                    every place, is its source's: the code's
#                                    bounds and lengths, the factory file's
#                                    shape and digest, the build's versions
#                                    and limit, the linkers', the built
#                                    tools' glibc, the changelog's date;
#                                    and behaviour.md's messages are the tool's
#   lint.sh lists                    the presets the documents' tables name
#                                    are CMakePresets.json's, as are the
#                                    settings building.md gives presets, and
#                                    each board's preset has that board's tests;
#                                    every case they name is one a test
#                                    script lists, a table of a suite's
#                                    cases has them all, testing.md's
#                                    end-to-end families are the suite's,
#                                    and docs/layout.md names every file of
#                                    the repository
# BUILD_DIR is a configured build with compile_commands.json. Installs the
# checker when it is missing.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/test_lib.sh"
source "$top/scripts/lib/config_format.sh"
source "$top/scripts/packages.sh"
strict_mode
cd "$top"

# The anchors of a Markdown file's headings, as the usual renderers make them:
# lower case, spaces to hyphens, other punctuation dropped.
heading_anchors() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# link_problems FILE: "FILE:LINE: link to TARGET: what is wrong", one a line.
link_problems() {
  local file=$1 line link target anchor
  while IFS=: read -r line link; do
    link=${link#](} link=${link%)}
    case $link in http://* | https://* | mailto:*) continue ;; esac
    target=${link%%#*} anchor=${link#"$target"}
    target=$(dirname "$file")/$target
    [ "$target" != "$(dirname "$file")/" ] || target=$file
    if [ ! -e "$target" ]; then
      echo "$file:$line: link to $link: no such file"
    elif [ -n "$anchor" ] && ! heading_anchors "$target" | grep -qxF -- "${anchor#\#}"; then
      echo "$file:$line: link to $link: no such heading"
    fi
  done < <(grep -no '](\([^)]*\))' "$file" || true)
}

# rendered_page PAGE: PAGE as mandoc renders it for a terminal, each
# paragraph on one line, without the overstrikes of bold and underline.
rendered_page() { mandoc -T ascii -O width=1000 "$1" | sed 's/.\x08//g'; }

# quoted_messages PAGE: the texts that PAGE's DIAGNOSTICS section quotes, as
# mandoc renders them (`...'), one a line: those with a space, the messages,
# rather than a command's name.
quoted_messages() {
  rendered_page "$1" | sed -n '/^DIAGNOSTICS$/,/^SEE ALSO$/p' |
    perl -ne 'print "$1\n" while /\x60(.*?)\x27(?=[\s.,;)]|$)/g' | grep ' ' || true
}

# message_problems FILE: "FILE: quotes MESSAGE: ..." for each message on
# standard input that neither the tool's sources nor the end-to-end tests
# have, <value> standing for any value and ": <step>: <reason>" for the
# failure's words after a message.
message_problems() {
  local message pattern
  while IFS= read -r message; do
    pattern=$(sed 's/[][\.*^$+?(){}|/]/\\&/g; s/<value>/[^"]*/g; s/: <step>: <reason>$//' <<<"$message")
    grep -rqE -- "$pattern" src tests/e2e ||
      echo "$1: quotes '$message', which neither the tool (src/) nor its end-to-end tests (tests/e2e/) print"
  done
}

# code_figures: the code's own figures, "NAME VALUE SOURCE" a line, as the
# compiler works them out: bounds.hpp's waits in whole seconds and the
# longest run, the lookup's piece, scan limit and longest values, the
# separator's length.
code_figures() {
  local scratch status
  scratch=$(mktemp -d)
  cat >"$scratch/figures.cpp" <<'CPP'
#include <cstdio>

#include "bounds.hpp"
#include "config_file.hpp"
#include "config_lookup.hpp"

namespace rc = reset_config;
static void Show(const char* name, long long value, const char* source) {
  std::printf("%s %lld src/%s\n", name, value, source);
}

int main() {
  Show("beep", rc::kBeepWait / 1000, "bounds.hpp");
  Show("lock", rc::kLockWait / 1000, "bounds.hpp");
  Show("remove", rc::kRemoveWait / 1000, "bounds.hpp");
  Show("pause", rc::kPauseBeforeSync / 1000, "bounds.hpp");
  Show("sync", rc::kSyncWait / 1000, "bounds.hpp");
  Show("output", rc::kOutputWait / 1000, "bounds.hpp");
  Show("moments", rc::kOutputMoments, "bounds.hpp");
  Show("longest", rc::kLongestRun / 1000, "bounds.hpp");
  Show("piece", static_cast<long long>(rc::kPieceLength), "config_lookup.hpp");
  Show("scan", static_cast<long long>(rc::kScanLimit / 1024), "config_lookup.hpp");
  Show("separator", static_cast<long long>(rc::kSeparator.size()), "config_file.hpp");
  // The longest value a lookup hands back: its room less the terminator.
  Show("user", static_cast<long long>(rc::ValueCapacity(rc::kUserNameKey) - 1), "config_lookup.hpp");
  Show("password", static_cast<long long>(rc::ValueCapacity(rc::kPasswordKey) - 1), "config_lookup.hpp");
}
CPP
  status=0
  g++ -std=c++20 -I src "$scratch/figures.cpp" -o "$scratch/figures" && "$scratch/figures" || status=$?
  rm -rf "$scratch"
  [ "$status" = 0 ] || { echo "lint.sh: the code's figures could not be worked out" >&2; return 1; }
}

# default_ftp_address: the FTP address a build writes unless told otherwise,
# its one home the default file's line.
default_ftp_address() { sed -n 's/^FTP Path : //p' config/factory.vesk; }

# default_factory_digest: the SHA-256 of what the default build writes,
# credentials empty: config/factory.vesk as it is.
default_factory_digest() { sha256sum <config/factory.vesk | cut -d' ' -f1; }

# The dynamic glibc builds, each in build/PRESET.
readonly GLIBC_PRESETS=(host armhf armel arm64)

# glibc_needed: the newest glibc symbol version the dynamic builds in build/
# use (objdump -T), and after it the tools read; fails when none is read. A
# tool objdump cannot read is left out: test.sh links the next preset's
# while this one's tests run.
glibc_needed() {
  local preset tool versions='' read=()
  for preset in "${GLIBC_PRESETS[@]}"; do
    tool=build/$preset/reset_config
    [ -f "$tool" ] || continue
    versions+=$(objdump -T "$tool" 2>/dev/null | grep -o 'GLIBC_[0-9.]*[0-9]') || continue
    versions+=$'\n' read+=("$tool")
  done
  [ ${#read[@]} -gt 0 ] ||
    { echo "lint.sh: no dynamic build to read glibc's version from: cmake --build --preset host" >&2; return 1; }
  echo "$(cut -d_ -f2 <<<"$versions" | sort -uV | tail -n 1) objdump -T ${read[*]}"
}

# load_figures [--no-builds]: each figure's value and its source, by name,
# in FIGURE_VALUE and FIGURE_SOURCE; with --no-builds, without glibc's,
# which only a build gives.
declare -A FIGURE_VALUE FIGURE_SOURCE
load_figures() {
  local name value source glibc code
  code=$(code_figures)
  while read -r name value source; do figure "$name" "$value" "$source"; done <<<"$code"
  figure failed "$(sed -n 's/^constexpr int kResetFailed = \([0-9]*\);$/\1/p' src/reset_config.cpp)" \
    src/reset_config.cpp
  figure limit "$(sed -n 's/^set(reset_config_factory_config_limit \([0-9]*\))$/\1/p' cmake/factory_content.cmake)" \
    cmake/factory_content.cmake
  figure lines "$(wc -l <config/factory.vesk)" config/factory.vesk
  load_config_format "$top" || return
  figure user_line "$(grep -nxF "$CONFIG_USER_NAME_KEY$CONFIG_SEPARATOR" config/factory.vesk | cut -d: -f1)" \
    config/factory.vesk
  figure password_line "$(grep -nxF "$CONFIG_PASSWORD_KEY$CONFIG_SEPARATOR" config/factory.vesk | cut -d: -f1)" \
    config/factory.vesk
  figure ftp_line "$(grep -n '^FTP Path : ' config/factory.vesk | cut -d: -f1)" config/factory.vesk
  figure address "$(default_ftp_address)" config/factory.vesk
  figure cmake "$(sed -n 's/^cmake_minimum_required(VERSION \(.*\))$/\1/p' CMakeLists.txt)" CMakeLists.txt
  figure demo_linux "$(grep -o '(Linux [0-9.]* or later, not in a chroot)' scripts/demo.sh | cut -d' ' -f2)" \
    scripts/demo.sh
  # The oldest linkers with --package-metadata, as the configure names them
  # (linker_problems holds those to the linkers themselves).
  figure ld "$(grep -o 'GNU ld [0-9.]*[0-9]' src/CMakeLists.txt | cut -d' ' -f3)" src/CMakeLists.txt
  figure lld "$(grep -o 'LLVM lld [0-9]*' src/CMakeLists.txt | cut -d' ' -f3)" src/CMakeLists.txt
  value=$(grep -o 'common-page-size=[0-9]*' cmake/toolchains/aarch64-linux-musl.cmake | cut -d= -f2)
  figure page "$value" cmake/toolchains/aarch64-linux-musl.cmake
  figure page_kib "$((value / 1024))" cmake/toolchains/aarch64-linux-musl.cmake
  # The oldest kernel each static build claims, and the kernels that added
  # the calls newer than some claim, as the tests hold the tool to them.
  local calls=tests/kernel/system_calls.txt
  figure kernel_x86_64 "$(awk '$1 == "oldest" { print $2 }' "$calls")" "$calls"
  figure kernel_arm "$(awk '$1 == "oldest" { print $3 }' "$calls")" "$calls"
  figure kernel_arm64 "$(awk '$1 == "oldest" { print $4 }' "$calls")" "$calls"
  for value in statx clock_gettime64 clock_nanosleep_time64; do
    figure "call_$value" "$(awk -v call="$value" '$1 == call {
        for (i = 2; i <= 4; i++) if ($i != "-") { print $i; exit } }' "$calls")" "$calls"
  done
  # A case that cannot run, as the harness ends it.
  figure not_run "$(sed -n '/^not_run() {$/,/^}$/s/^  exit \([0-9]*\)$/\1/p' scripts/lib/test_lib.sh)" scripts/lib/test_lib.sh
  FIGURES_LOADED=no-builds
  [ "${1:-}" != --no-builds ] || return 0
  FIGURES_LOADED=all
  glibc=$(glibc_needed)
  figure glibc "${glibc%% *}" "${glibc#* }"
}
figure() {  # figure NAME VALUE SOURCE
  [ -n "$2" ] || { echo "lint.sh: $3 gives $1 no value lint.sh can read" >&2; exit 1; }
  FIGURE_VALUE[$1]=$2 FIGURE_SOURCE[$1]=$3
}

# Where the documents state each figure: the figure's name, the documents
# that must each state it at least once in these words, and the words, a
# Perl pattern whose one group is the figure ("N" stands for a number in
# digits, "W" for one in digits or words). Every document is searched for
# every pattern, so a copy anywhere else is held too.
readonly FIGURE_MENTIONS='beep|docs/behaviour.md docs/reset_config.8|each beep (N) s
lock|docs/behaviour.md docs/reset_config.8|the lock (N) s
lock|docs/reset_config.8|stayed locked for (W) seconds?
lock|docs/reset_config.8|[Aa]fter (W) seconds? of waiting
remove|docs/behaviour.md docs/reset_config.8|\brm (N) s\b
pause|docs/behaviour.md docs/reset_config.8|the pause (N) s\b
pause|docs/behaviour.md docs/reset_config.8|[Pp]auses? (W) seconds?
pause|docs/integrating.md|beeps and (W) seconds?
sync|docs/behaviour.md docs/reset_config.8|\bsync (N) s\b
output|docs/behaviour.md docs/reset_config.8|own lines (N) s\b
moments|docs/behaviour.md docs/reset_config.8|at (W) moments at most
longest|docs/behaviour.md docs/reset_config.8|a run takes (N) s at most
piece|docs/behaviour.md docs/reset_config.8|pieces of at most (N) bytes
user|docs/behaviour.md docs/reset_config.8|at most (N) bytes for User Name
password|docs/behaviour.md docs/reset_config.8|(N) (?:bytes )?for Password\b
scan|docs/behaviour.md docs/reset_config.8|first (N) KiB
separator|docs/behaviour.md docs/reset_config.8|starts (W) bytes after
failed|README.md docs/behaviour.md docs/integrating.md docs/reset_config.8|\b(N):? (?:means )?[Aa] step failed
failed|docs/reset_config.8|Exit status (N)\.
limit|docs/building.md|at most (N) bytes, as it is built
lines|docs/reset_config.8|(W) lines with the credentials
user_line|docs/reset_config.8|credentials on lines (N) and
password_line|docs/reset_config.8|credentials on lines \d+ and (N)
ftp_line|docs/reset_config.8|FTP address on line (N)
address|docs/reset_config.8|FTP address on line \d+: ([0-9.]*[0-9]),
cmake|docs/building.md|CMake (V) or newer
demo_linux|docs/building.md|needs Linux (V) or later
ld|docs/building.md|GNU ld (V) or newer
lld|docs/building.md|LLVM lld (N)\b
glibc|docs/building.md|glibc (V)\b
page|docs/building.md|common-page-size=(N)\b
page_kib|docs/building.md|the (N) KiB alignment
not_run|docs/testing.md|(?:cannot run|needs)[^.]* exits (N)\b
kernel_x86_64|docs/building.md|host-static \(x86-64\) (V)\b
kernel_arm|docs/building.md|armel-static \(32-bit ARM\) (V)\b
kernel_arm64|docs/building.md|arm64-static \(64-bit ARM\) (V)\b
call_statx|docs/building.md|\bstatx (V)\b
call_clock_gettime64|docs/building.md|\bclock_gettime64 (V)\b
call_clock_nanosleep_time64|docs/building.md|\bclock_nanosleep_time64 (V)\b'

# documents: the documents whose figures are held, one a line.
documents() { printf '%s\n' README.md docs/*.md docs/*.8; }

# document_text FILE: FILE's words on one line, as a reader reads them: a
# manual page as rendered, a Markdown file without code marks, emphasis and
# table rules; quotes dropped.
document_text() {
  case $1 in
    *.8) rendered_page "$1" | tr -d "\140'" ;;
    *) tr -d '\140*|' <"$1" ;;
  esac | tr -s ' \n\t' '   '
}

# figure_mentions TEXT: each figure that a FIGURE_MENTIONS row's words find
# in TEXT, in digits, with the row's number (from 0), where the figure starts
# and the words it was found in: "ROW<tab>FIGURE<tab>OFFSET<tab>WORDS" a line.
figure_mentions() {
  MENTIONS=$FIGURE_MENTIONS perl -ne '
    my %number = (a => 1, an => 1, one => 1, two => 2, three => 3, four => 4, five => 5, six => 6,
      seven => 7, eight => 8, nine => 9, ten => 10, eleven => 11, twelve => 12);
    my $words = join "|", sort keys %number;
    my @rows = split /\n/, $ENV{MENTIONS};
    for my $row (0 .. $#rows) {
      my $p = (split /\|/, $rows[$row], 3)[2];
      $p =~ s/\(N\)/(\\d+)/; $p =~ s/\(V\)/(\\d+(?:\\.\\d+)*)/; $p =~ s/\(W\)/(\\d+|$words)/;
      while (/($p)/g) { print join("\t", $row, $number{$2} // $2, $-[2], $1), "\n" }
    }' <<<"$1"
}

# Figures with a unit, in digits or words, wherever a document states one:
# each must be one FIGURE_MENTIONS holds, or an example's (EXAMPLES, "FILE|WORDS").
readonly UNIT_FIGURE='\b(?:\d+(?:\.\d+)?|one|two|three|four|five|six|seven|eight|nine|ten|a) (?:s|seconds?|ms|milliseconds?|KiB|MiB|GiB|bytes|characters|lines|moments)\b'
readonly EXAMPLES='docs/integrating.md|5.20 s'

# unit_figures TEXT: each figure with a unit in TEXT: "OFFSET<tab>WORDS" a line.
unit_figures() {
  PATTERN=$UNIT_FIGURE perl -ne 'while (/$ENV{PATTERN}/g) { print "$-[0]\t$&\n" }' <<<"$1"
}

# figure_problems [FILE...]: "FILE: ..." for each figure a document (by
# default every one) states that its source does not give, for each
# document that no longer states a figure where it is expected to, and for
# each figure with a unit that no source holds. Figures load_figures was not
# given are left out.
figure_problems() {
  local file text row name files pattern figure at words
  local -a chosen=("$@") names=() expected=() patterns=()
  local -A found held
  while IFS='|' read -r name files pattern; do
    names+=("$name") expected+=("$files") patterns+=("$pattern")
    [ -n "${FIGURE_VALUE[$name]+set}" ] || [ "$FIGURES_LOADED" = no-builds ] ||
      echo "lint.sh: figure $name has no source"
  done <<<"$FIGURE_MENTIONS"
  [ ${#chosen[@]} -gt 0 ] || mapfile -t chosen < <(documents)
  for file in "${chosen[@]}"; do
    text=$(document_text "$file")
    while IFS=$'\t' read -r row figure at words; do
      name=${names[$row]}
      [ -n "${FIGURE_VALUE[$name]+set}" ] || continue
      found[$row]=1 held[$at]=1
      [ "$figure" = "${FIGURE_VALUE[$name]}" ] ||
        echo "$file: says '$words', where ${FIGURE_SOURCE[$name]} gives $name ${FIGURE_VALUE[$name]}"
    done < <(figure_mentions "$text")
    for row in "${!names[@]}"; do
      [ -z "${found[$row]:-}" ] && [ -n "${FIGURE_VALUE[${names[$row]}]+set}" ] &&
        [[ " ${expected[$row]} " == *" $file "* ]] &&
        echo "$file: does not state ${names[$row]} in the words lint.sh reads there ('${patterns[$row]}')"
    done
    while IFS=$'\t' read -r at words; do
      [ -n "${held[$at]:-}" ] || grep -qxF -- "$file|$words" <<<"$EXAMPLES" ||
        echo "$file: states '$words', which lint.sh holds to no source (FIGURE_MENTIONS, or EXAMPLES for an example's)"
    done < <(unit_figures "$text")
    found=() held=()
  done
}

# linker_problems: the oldest linkers with --package-metadata, as the
# configure and the documents name them, held to the linkers on this
# machine: one at that version or newer has the option, an older one lacks
# it.
linker_problems() {
  local name command version has
  for name in ld lld; do
    case $name in ld) command=ld.bfd ;; lld) command=ld.lld ;; esac
    version=$("$command" --version | grep -oE '[0-9]+(\.[0-9]+)+' | head -n 1)
    has=no
    "$command" --help | grep -q -- '--package-metadata' && has=yes
    if [ "$(printf '%s\n' "${FIGURE_VALUE[$name]}" "$version" | sort -V | head -n 1)" = "${FIGURE_VALUE[$name]}" ]; then
      [ "$has" = yes ] ||
        echo "${FIGURE_SOURCE[$name]}: $name ${FIGURE_VALUE[$name]} is named the oldest with --package-metadata, but $command $version has none"
    else
      [ "$has" = no ] ||
        echo "${FIGURE_SOURCE[$name]}: $name ${FIGURE_VALUE[$name]} is named the oldest with --package-metadata, but $command $version has it"
    fi
  done
}

# behaviour_message_problems: behaviour.md's messages (its table's first
# column) must be the tool's; a table lint.sh reads no message from is
# itself wrong.
behaviour_message_problems() {
  local messages
  messages=$(sed -n 's/^| `\([^`]*\)` |.*/\1/p' docs/behaviour.md)
  [ -n "$messages" ] || { echo "docs/behaviour.md: no message read from its table of messages"; return; }
  message_problems docs/behaviour.md <<<"$messages"
}

# digest_problems: "FILE:LINE: ..." for each SHA-256 the documents write that
# is not the default factory content's (a release's manual page has its own:
# scripts/release.sh writes it there), and for a document that shows the
# version note without one.
digest_problems() {
  local digest file
  digest=$(default_factory_digest)
  grep -nHoE '[0-9a-f]{64}' README.md docs/*.md docs/*.8 | grep -v ":$digest\$" |
    sed "s/\$/: not the default factory content's digest, $digest/" || true
  for file in docs/release.md docs/reset_config.8; do
    grep -qE '"factory":"sha256:[0-9a-f]{64}"' "$file" || echo "$file: shows no factory digest in its version note"
  done
}

# date_problems: the manual page's date (.Dd) must be the date of the
# changelog's newest release.
date_problems() {
  local released page
  released=$(sed -n 's/^## [0-9]*\.[0-9]*\.[0-9]* — \([0-9-]*\)$/\1/p' CHANGELOG.md | head -n 1)
  released=$(LC_ALL=C date -u -d "$released" '+%B %-d, %Y')
  page=$(sed -n 's/^\.Dd //p' docs/reset_config.8)
  [ "$page" = "$released" ] || echo "docs/reset_config.8: .Dd $page, where the changelog's newest release is of $released"
}

# --- lists: the presets and cases the documents name --------------------------------

# table_first_cells FILE HEADING: the first cell of each row of the tables
# under the heading HEADING (to the next heading of its level or above), one
# backticked name a line.
table_first_cells() {
  awk -v heading="$2" '
    /^#+ / { level = index($0, " ") - 1
             if (inside && level <= depth) inside = 0
             if (substr($0, level + 2) == heading) { inside = 1; depth = level } }
    inside && /^\| `/ { split($0, cells, "|"); print cells[2] }' "$1" | grep -o '`[^`]*`' | tr -d '`'
}

# preset_problems: each preset table names exactly the presets cmake lists:
# building.md's the configure presets, testing.md's the test presets.
preset_problems() {
  local file heading kind named listed
  while IFS='|' read -r file heading kind; do
    named=$(table_first_cells "$file" "$heading" | sort -u)
    listed=$(project_presets "$kind" | sort -u)
    [ -n "$named" ] || { echo "$file: no preset table under \"$heading\""; continue; }
    comm -23 <(echo "$named") <(echo "$listed") | sed "s|^|$file: names the preset |; s|\$|, which CMakePresets.json has not|"
    comm -13 <(echo "$named") <(echo "$listed") | sed "s|^|$file: leaves out the $kind preset |"
  done <<'TABLES'
docs/building.md|Presets|configure
docs/testing.md|The suites|test
TABLES
}

# setting_problems: each preset that building.md's settings table names in
# a default ("`ON` in `host`", "in `-static` presets", "in every preset")
# sets that value, as `cmake --preset PRESET -N` shows it.
setting_problems() {
  local option default value which preset
  local -A settings=()
  for preset in $(project_presets configure); do settings[$preset]=$(cmake --preset "$preset" -N); done
  while IFS='|' read -r option default; do
    option=$(tr -d '` ' <<<"$option")
    [[ $default =~ \(\`([^\`]+)\`\ in\ ([^\)]*)\) ]] || continue
    value=${BASH_REMATCH[1]} which=${BASH_REMATCH[2]}
    for preset in $(project_presets configure); do
      case $which in
        'every preset') ;;
        '`-static` presets') [[ $preset == *-static ]] || continue ;;
        *) [[ $which == *"\`$preset\`"* ]] || continue ;;
      esac
      grep -qxF "  $option=\"$value\"" <<<"${settings[$preset]}" ||
        echo "docs/building.md: says $option is $value in $preset, where CMakePresets.json gives it otherwise"
    done
  done < <(sed -n '/^## Settings$/,/^## /p' docs/building.md | awk -F'|' '/^\| `/ { print $2 "|" $3 }')
}

# board_preset_problems: each board of tests/board/board_run.sh runs the
# build of a preset that registers that board's tests: RESET_CONFIG_BOARD
# on, and RESET_CONFIG_BOARD_ARCH (cmake/tests.cmake's default where the
# preset sets none) that board.
board_preset_problems() {
  local arch preset settings board_arch default
  default=$(sed -n 's/^set(RESET_CONFIG_BOARD_ARCH "\([^"]*\)".*/\1/p' cmake/tests.cmake)
  while read -r arch preset; do
    settings=$(cmake --preset "$preset" -N 2>&1) ||
      { echo "tests/board/board_run.sh: the $arch board's preset $preset: ${settings##*$'\n'}"; continue; }
    board_arch=$(sed -n 's/^ *RESET_CONFIG_BOARD_ARCH="\([^"]*\)"$/\1/p' <<<"$settings")
    if ! grep -qx ' *RESET_CONFIG_BOARD="ON"' <<<"$settings"; then
      echo "tests/board/board_run.sh: the $arch board runs $preset, which has no board tests"
    elif [ "${board_arch:-$default}" != "$arch" ]; then
      echo "tests/board/board_run.sh: the $arch board runs $preset, whose board tests are the ${board_arch:-$default} board's"
    fi
  done < <(board_table)
}
# board_table: "ARCH PRESET" for each board of tests/board/board_run.sh's
# table.
board_table() {
  sed -n "/^readonly BOARD_ARCHITECTURES='$/,/^'$/p" tests/board/board_run.sh | awk 'NF > 1 && !/^readonly/ { print $1, $NF }'
}

# layout_problems: every file the repository holds is in docs/layout.md's
# table: named, under a folder named (`tests/board/`), or by a pattern
# (`src/config_file.*`).
layout_problems() {
  local paths file path covered
  paths=$(awk -F'|' '/^\| `/ { print $2 }' docs/layout.md |
    grep -o '`[^`]*`' | tr -d '`')
  [ -n "$paths" ] || { echo "docs/layout.md: no layout table"; return; }
  while read -r file; do
    covered=''
    while read -r path; do
      # shellcheck disable=SC2053 # the layout's patterns are globs
      case $path in
        */) [[ $file == "$path"* ]] && covered=yes ;;
        *) [[ $file == $path || $file == "$path/"* ]] && covered=yes ;;
      esac
      [ -z "$covered" ] || break
    done <<<"$paths"
    [ -n "$covered" ] || echo "docs/layout.md: the layout leaves out $file"
  done < <(repository_files)
}
# repository_files: the files of the sources, one path a line: git's, in a
# clone; in a copy without git (the harness's), every file but build/'s.
repository_files() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git ls-files
  else
    find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o -type f -print | sed 's|^\./||'
  fi
}

# registered_cases: every case the test scripts register, PREFIX.CASE, as
# tests/CMakeLists.txt names each script and its prefix (add_script_tests);
# each listed for every board, as the board's differ.
registered_cases() {
  local script prefix arches arch
  arches=$(board_table | cut -d' ' -f1)
  tr '\n' ' ' <tests/CMakeLists.txt |
    grep -oE 'add_script_tests\("\$\{CMAKE_CURRENT_SOURCE_DIR\}/[^"]+" +[a-z0-9_]+' |
    sed -E 's/.*\}\/([^"]+)" +/\1 /' |
    while read -r script prefix; do
      for arch in $arches; do BOARD_ARCH=$arch bash "tests/$script" --list; done | sort -u | sed "s/^/$prefix./"
    done
}

# case_problems REGISTERED: a backticked case name (PREFIX.CASE; a
# capitalised part such as FLASH, or * stands for any) names a case of
# REGISTERED (registered_cases), and a table whose rows are a suite's cases
# names them all.
case_problems() {
  local registered=$1 prefixes file line name pattern prefix
  prefixes=$(cut -d. -f1 <<<"$registered" | sort -u | paste -sd'|')
  for file in $(documents); do
    while IFS=: read -r line name; do
      pattern=$(case_pattern "$name")
      grep -qxE -- "$pattern" <<<"$registered" || echo "$file:$line: names the case $name, which no test script lists"
    done < <(grep -noE "\`($prefixes)\.[^\` ]+\`" "$file" | tr -d '`' | grep -vE '\.sh$|=' || true)
    for prefix in $(table_cases "$file" | { grep -oE "^($prefixes)\." || true; } | sort -u); do
      comm -13 <(table_cases "$file" | sort -u) <(grep -E "^${prefix%.}\." <<<"$registered" | sort -u) |
        sed "s|^|$file: its table of ${prefix%.} cases leaves out |"
    done
  done
}
# family_problems REGISTERED: testing.md's list of the end-to-end families,
# after "(`e2e.FAMILY.ROW`:", names exactly the families whose rows
# REGISTERED (registered_cases) has (e2e.FAMILY.ROW).
family_problems() {
  local registered=$1 named listed
  named=$(tr '\n' ' ' <docs/testing.md | grep -o '(`e2e\.FAMILY\.ROW`: [^)]*)' | cut -d: -f2- |
    grep -o '`[^`]*`' | tr -d '`' | sort -u)
  listed=$(sed -n 's/^e2e\.\([^.]*\)\..*/\1/p' <<<"$registered" | sort -u)
  [ -n "$named" ] || { echo "docs/testing.md: no list of the families after \"(\`e2e.FAMILY.ROW\`:\""; return; }
  comm -23 <(echo "$named") <(echo "$listed") | sed 's|^|docs/testing.md: names the family |; s|$|, which tests/e2e/e2e_test.sh has not|'
  comm -13 <(echo "$named") <(echo "$listed") | sed 's|^|docs/testing.md: leaves out the family |'
}
# case_pattern NAME: the extended regular expression of the cases NAME
# stands for: a part in capitals (FLASH, NAME) or * stands for any.
case_pattern() {
  local part pattern='' parts
  IFS=. read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      '*') part='.+' ;;
      *[a-z0-9]*) ;;
      *) part='[^.]+' ;;
    esac
    pattern+=${pattern:+\\.}$part
  done
  echo "$pattern"
}
# table_cases FILE: the first cells of FILE's table rows that hold one
# backticked name alone, as the name.
table_cases() {
  awk -F'|' '/^\| `/ { print $2 }' "$1" | sed -nE 's/^ *`([a-z0-9_.-]+)` *$/\1/p'
}

usage() {
  echo "usage: lint.sh clang-format | clang-tidy BUILD_DIR | cppcheck BUILD_DIR | shellcheck | links | mandoc | version | release | figures | lists" >&2
  exit 2
}
check=${1:-}
# An unknown check is refused before anything is installed.
case $check in
  clang-format | shellcheck | links | mandoc | version | release | figures | lists) [ $# -eq 1 ] || usage ;;
  clang-tidy | cppcheck) [ $# -eq 2 ] || usage ;;
  *) usage ;;
esac
case $check in
  links | version | release) ;;
  lists) ensure_packages cmake ;;
  # The manual page as rendered, the built tools' symbols, the linkers.
  figures) ensure_packages mandoc binutils lld g++ ;;
  *) ensure_packages "$check" ;;
esac
case $check in
  clang-format)
    find src tests \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
      xargs -0 clang-format --dry-run --Werror
    ;;
  clang-tidy)
    build=${2:?build folder}
    # A .clang-tidy it cannot read is no error to clang-tidy: it says so and
    # checks with its defaults. Here it is one.
    problems=$(clang-tidy --dump-config 2>&1 >/dev/null)
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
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
    shellcheck --severity=warning -s sh tests/board/init tests/board/buzzer tests/board/board-mark examples/autorun.sh
    ;;
  links)
    problems=$(for file in *.md docs/*.md; do link_problems "$file"; done)
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
    ;;
  version)
    # The release's file names and its note, as the documents show them,
    # written by hand: each must name the version CMakeLists.txt sets.
    version=$(project_version "$top")
    problems=$(grep -nE -o 'reset_config-[0-9]+\.[0-9]+\.[0-9]+|"version":"[0-9.]+"|version [0-9]+\.[0-9]+\.[0-9]+ \(' \
      README.md docs/*.md docs/*.8 | grep -vF -e "-$version" -e "\"$version\"" -e "version $version (" || true)
    [ -z "$problems" ] || { echo "not version $version:"; echo "$problems"; exit 1; }
    ;;
  lists)
    registered=$(registered_cases)
    problems=$(preset_problems; setting_problems; board_preset_problems; case_problems "$registered"
      family_problems "$registered"; layout_problems)
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
    ;;
  release)
    status=0
    bash "$top/scripts/lint.sh" version || status=1
    problems=$(date_problems)
    [ -z "$problems" ] || { echo "$problems"; status=1; }
    exit "$status"
    ;;
  figures)
    load_figures
    problems=$(digest_problems; date_problems; figure_problems; linker_problems; behaviour_message_problems)
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
    ;;
  mandoc)
    # Clean means no message at all: -T lint reports every level, style
    # included. Looking up the pages that SEE ALSO names, mandoc also says on
    # this machine that it has no manual database of its own (Debian's is
    # man-db's): a note on the machine, not on the page.
    report=$(mandoc -T lint docs/*.8 2>&1) || { echo "$report"; exit 1; }
    report=$(grep -v '^mandoc: outdated mandoc\.db lacks ' <<<"$report" || true)
    [ -z "$report" ] || { echo "$report"; exit 1; }
    # A word of a macro line that names a macro ("No") is read as that macro
    # and dropped from the quoted text, which -T lint does not report.
    # The page's figures too, as a release checks the page with this alone.
    load_figures --no-builds
    problems=$(
      for page in docs/*.8; do message_problems "$page" < <(quoted_messages "$page"); done
      figure_problems docs/*.8
    )
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
    ;;
esac
