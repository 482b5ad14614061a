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
#                                    tool and its tests have them, and the
#                                    figures it gives are the code's
#   lint.sh version                  the documents name the project's version
#                                    wherever they show a release's files or note
#   lint.sh figures                  the figures the documents state are the
#                                    code's, the build's or the changelog's:
#                                    the default factory digest, the manual
#                                    page's date, behaviour.md's bounds and
#                                    messages, building.md's versions and limit
# BUILD_DIR is a configured build with compile_commands.json. Installs the
# checker when it is missing.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/lib/test_lib.sh"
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

# code_figure FILE NAME: the number the constant NAME is given in src/FILE,
# worked out ("5'000" gives 5000, "std::size_t{64} * 1024" 65536).
code_figure() {
  local value
  value=$(sed -n "s/^inline constexpr [a-zA-Z_:]* $2 = \(.*\);\$/\1/p" "src/$1")
  value=$(sed "s/'//g; s/std::size_t{\([0-9]*\)}/\1/g" <<<"$value")
  [[ $value =~ ^[0-9\ *]+$ ]] || { echo "src/$1 gives $2 no figure lint.sh can work out: '$value'" >&2; return 1; }
  echo $((value))
}

# bound_phrases: the phrases, one a line, in which a document gives the
# code's figures (the waits' bounds and the longest run, src/bounds.hpp; the
# pieces and the scan limit of the lookup, src/config_lookup.hpp).
bound_phrases() {
  local beep lock remove pause sync output moments piece scan
  beep=$(code_figure bounds.hpp kBeepWait) lock=$(code_figure bounds.hpp kLockWait)
  remove=$(code_figure bounds.hpp kRemoveWait) pause=$(code_figure bounds.hpp kPauseBeforeSync)
  sync=$(code_figure bounds.hpp kSyncWait) output=$(code_figure bounds.hpp kOutputWait)
  moments=$(code_figure bounds.hpp kOutputMoments)
  piece=$(code_figure config_lookup.hpp kPieceLength) scan=$(code_figure config_lookup.hpp kScanLimit)
  printf '%s\n' "each beep $((beep / 1000)) s" "the lock $((lock / 1000)) s" "rm $((remove / 1000)) s" \
    "the pause $((pause / 1000)) s" "sync $((sync / 1000)) s" \
    "own lines $((output / 1000)) s, at $moments moments at most" \
    "a run takes $(((2 * beep + lock + remove + pause + sync + moments * output) / 1000)) s at most" \
    "pieces of at most $piece characters" \
    "at most $((piece - 12)) characters for User Name and $((piece - 11)) for Password" \
    "first $((scan / 1024)) KiB"
}

# phrase_problems FILE TEXT PHRASE...: "FILE: ..." for each PHRASE that TEXT
# (FILE's words, quotes and marks dropped, on one line) does not hold.
phrase_problems() {
  local file=$1 text=$2 phrase
  shift 2
  for phrase; do
    grep -qF -- "$phrase" <<<"$text" || echo "$file: does not say '$phrase', as the code has it"
  done
}

# figure_problems PAGE: "PAGE: ..." for each figure of the code's that PAGE,
# as rendered, does not give in the words it is expected in, and for the
# default factory content's shape (config/factory.vesk: its lines, where
# the credentials and the FTP address are, the default address). The page is
# read on a device on its own, so it keeps its own brief copy of them.
figure_problems() {
  local text phrases lock lines user password ftp address
  text=$(rendered_page "$1" | tr -d "\140'" | tr -s ' \n' '  ')
  mapfile -t phrases < <(bound_phrases)
  lock=$(code_figure bounds.hpp kLockWait)
  lines=$(wc -l <config/factory.vesk)
  user=$(grep -n '^User Name : $' config/factory.vesk | cut -d: -f1)
  password=$(grep -n '^Password : $' config/factory.vesk | cut -d: -f1)
  ftp=$(grep -n '^FTP Path : ' config/factory.vesk | cut -d: -f1)
  address=$(default_ftp_address)
  phrase_problems "$1" "$text" "${phrases[@]}" "stayed locked for $((lock / 1000)) seconds" \
    "$lines lines with the credentials on lines $user and $password and the FTP address on line $ftp" \
    "line $ftp: $address, unless another"
}

# default_ftp_address: the FTP address a build writes unless told otherwise,
# its one home the default file's line.
default_ftp_address() { sed -n 's/^FTP Path : //p' config/factory.vesk; }

# default_factory_digest: the SHA-256 of what the default build writes,
# credentials empty: config/factory.vesk as it is.
default_factory_digest() { sha256sum <config/factory.vesk | cut -d' ' -f1; }

# markdown_text FILE: FILE's words on one line, without code marks, emphasis
# and table rules.
markdown_text() { tr -d '\140*|' <"$1" | tr -s ' \n' '  '; }

# markdown_figure_problems: "FILE: ..." for each figure a Markdown document
# states that its source no longer gives.
markdown_figure_problems() {
  local phrases limit ld lld glibc
  mapfile -t phrases < <(bound_phrases)
  phrase_problems docs/behaviour.md "$(markdown_text docs/behaviour.md)" "${phrases[@]}"
  # behaviour.md's messages (its table's first column) are the tool's.
  message_problems docs/behaviour.md < <(sed -n 's/^| `\([^`]*\)` |.*/\1/p' docs/behaviour.md)
  limit=$(sed -n 's/^set(reset_config_factory_config_limit \([0-9]*\))$/\1/p' cmake/factory_content.cmake)
  # The oldest linkers with --package-metadata, as the configure names them.
  ld=$(grep -o 'GNU ld [0-9.]*[0-9]' src/CMakeLists.txt) lld=$(grep -o 'LLVM lld [0-9]*' src/CMakeLists.txt)
  glibc=$(getconf GNU_LIBC_VERSION | cut -d' ' -f2)
  # Figures the documents share with a source that states them.
  phrase_problems docs/behaviour.md "$(markdown_text docs/behaviour.md)" \
    "$(sed -n 's/^constexpr int kResetFailed = \([0-9]*\);$/\1/p' src/reset_config.cpp): a step failed"
  phrase_problems docs/building.md "$(markdown_text docs/building.md)" \
    "needs Linux $(grep -o '(Linux [0-9.]* or later, not in a chroot)' scripts/demo.sh | cut -d' ' -f2) or later" \
    "at most $limit bytes" "$ld" "$lld" "glibc $glibc" \
    "CMake $(sed -n 's/^cmake_minimum_required(VERSION \(.*\))$/\1/p' CMakeLists.txt) or newer"
}

# digest_problems: "FILE:LINE: ..." for each SHA-256 the documents write that
# is not the default factory content's (a release's manual page has its own:
# scripts/release.sh writes it there).
digest_problems() {
  local digest
  digest=$(default_factory_digest)
  grep -nHoE '[0-9a-f]{64}' README.md docs/*.md docs/*.8 | grep -v ":$digest\$" |
    sed "s/\$/: not the default factory content's digest, $digest/" || true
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

usage() {
  echo "usage: lint.sh clang-format | clang-tidy BUILD_DIR | cppcheck BUILD_DIR | shellcheck | links | mandoc | version | figures" >&2
  exit 2
}
check=${1:-}
# An unknown check is refused before anything is installed.
case $check in
  clang-format | shellcheck | links | mandoc | version | figures) [ $# -eq 1 ] || usage ;;
  clang-tidy | cppcheck) [ $# -eq 2 ] || usage ;;
  *) usage ;;
esac
case $check in links | version | figures) ;; *) ensure_packages "$check" ;; esac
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
  figures)
    problems=$(digest_problems; date_problems; markdown_figure_problems)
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
    problems=$(for page in docs/*.8; do
      message_problems "$page" < <(quoted_messages "$page")
      figure_problems "$page"
    done)
    [ -z "$problems" ] || { echo "$problems"; exit 1; }
    ;;
esac
