#!/usr/bin/env bash
# The factory configuration's file (RESET_CONFIG_FACTORY_CONFIG), checked by
# cmake/factory_content.cmake when a build is configured: each case runs the
# factory configuration's own CMake code as a script (cmake -P cmake/factory_content.cmake) on files made
# here and looks at the outcome.
#   factory_file_test.sh --list | CASE
# Taken from the environment: FACTORY_FILE_WORK (scratch, by default
# build/host/tests/factory_file).
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
# shellcheck source=../scripts/lib/test_lib.sh
source "$here/../scripts/lib/test_lib.sh"
# shellcheck source=lib/expected_factory.sh
source "$here/lib/expected_factory.sh"
strict_mode

readonly DEFAULT_FILE=$top/config/factory.vesk
# The default build's factory content, 1.0.0's 23 lines: its digest, so that
# no second copy of the content is kept here.
readonly DEFAULT_SHA256=6b5e1c8c55c435d253cfa525793390b501089bc608323480ccd07e056b5ff6f9

# configure FILE [ADDRESS [TOP]]: TOP's (by default the project's)
# cmake/factory_content.cmake on FILE, with RESET_CONFIG_FTP_ADDRESS=ADDRESS
# (empty: the default, none), their output in CASE_DIR/out (factory.vesk,
# src/factory_text.hpp), their messages in CASE_DIR/messages; false when
# they refuse.
configure() {
  rm -rf "$CASE_DIR/out"
  cmake "-DRESET_CONFIG_FACTORY_CONFIG=$1" ${2:+"-DRESET_CONFIG_FTP_ADDRESS=$2"} \
    "-DRESET_CONFIG_FACTORY_DIR=$CASE_DIR/out" -P "${3:-$top}/cmake/factory_content.cmake" >"$CASE_DIR/messages" 2>&1
}

# copy_factory_pieces DEST: what cmake/factory_content.cmake reads of the
# project, copied into DEST, so that a case can edit it (config/ is left
# for the case to fill).
copy_factory_pieces() {
  mkdir -p "$1/cmake" "$1/config" "$1/src"
  cp "$top/cmake/factory_content.cmake" "$1/cmake/"
  cp "$top/src/factory_text.hpp.in" "$top/src/config_file.hpp" "$1/src/"
}

# The default file with line N replaced by TEXT (sed's own escapes apply).
default_with_line() { sed "$1c\\$2" "$DEFAULT_FILE"; }
default_without_line() { sed "$1d" "$DEFAULT_FILE"; }
# The default file with one more line, of x's, that makes it SIZE bytes.
default_grown_to() {
  cat "$DEFAULT_FILE"
  head -c $(($1 - $(stat -c %s "$DEFAULT_FILE") - 1)) /dev/zero | tr '\0' x
  echo
}

# --- refused files ---------------------------------------------------------------

# name | what makes the file (shell, its output is the file) | the line named (0: the file) | why
readonly REFUSED='user-value|default_with_line 13 "User Name : admin"|13|"User Name : " has something after the separator
password-value|default_with_line 14 "Password : factory"|14|"Password : " has something after the separator
user-twice|cat "$DEFAULT_FILE"; echo "User Name : "|24|a second line "User Name : " (the first is line 13)
password-twice|echo "Password : "; cat "$DEFAULT_FILE"|15|a second line "Password : " (the first is line 1)
other-line-with-key|echo "Password Hint : blue"; cat "$DEFAULT_FILE"|1|the line begins with "Password" but is not "Password : "
key-without-spaces|default_with_line 13 "User Name:"|13|the line is "User Name:" where "User Name : " is expected: the difference may be a missing space
user-without-last-space|default_with_line 13 "User Name :"|13|the line is "User Name :" where "User Name : " is expected: the difference may be a missing space
password-without-last-space|default_with_line 14 "Password :"|14|the line is "Password :" where "Password : " is expected: the difference may be a missing space
user-spaces-doubled|default_with_line 13 "User Name  : "|13|the line is "User Name  : " where "User Name : " is expected: they differ in their spaces alone
key-and-more|default_with_line 13 "User Names : "|13|the line begins with "User Name" but is not "User Name : "
byte-order-mark|printf "\357\273\277"; cat "$DEFAULT_FILE"|1|a UTF-8 byte order mark (EF BB BF) begins the file
byte-order-mark-before-key|printf "\357\273\277User Name : \n"; default_without_line 13|1|a UTF-8 byte order mark (EF BB BF) begins the file
no-user-name|default_without_line 13|0|no line "User Name : "
no-password|default_without_line 14|0|no line "Password : "
crlf|sed "s/\$/\r/" "$DEFAULT_FILE"|1|a carriage return (CR LF line ends?)
cr-inside|default_with_line 5 "SSID : Vesk\rHotSpot"|5|a carriage return
nul|default_with_line 7 "SSID : Vesk\x00DLINK"|7|the control character 0x00
escape|default_with_line 3 "[AP]\x1b[0m"|3|the control character 0x1b
delete|default_with_line 2 "English\x7f"|2|the control character 0x7f
no-last-line-feed|head -c -1 "$DEFAULT_FILE"|23|the last line does not end in a line feed
empty|true|0|the file is empty
too-big|default_grown_to 4097|0|the file is 4097 bytes: at most 4096'

case_refused() {
  local name make line why file expected
  while IFS='|' read -r name make line why; do
    file=$CASE_DIR/$name.vesk
    eval "$make" >"$file"
    if [ "$line" = 0 ]; then expected=" RESET_CONFIG_FACTORY_CONFIG: $file: $why"
    else expected=" RESET_CONFIG_FACTORY_CONFIG: $file:$line: $why"
    fi
    expect_refused "$name" "$file" "$expected"
  done <<<"$REFUSED"
  expect_refused missing "$CASE_DIR/missing.vesk" " RESET_CONFIG_FACTORY_CONFIG: $CASE_DIR/missing.vesk: no such file"
  expect_refused folder "$CASE_DIR" " RESET_CONFIG_FACTORY_CONFIG: $CASE_DIR: a folder, not a file"
  # A file of one's own holds its own FTP address: the setting is refused
  # rather than left unused.
  cp "$DEFAULT_FILE" "$CASE_DIR/own.vesk"
  expect_refused own-file-with-address "$CASE_DIR/own.vesk" \
    " RESET_CONFIG_FACTORY_CONFIG: $CASE_DIR/own.vesk: RESET_CONFIG_FTP_ADDRESS is 10.0.0.5, but it applies to the default factory configuration only: put the address in this file" \
    10.0.0.5
}

expect_refused() {  # expect_refused NAME FILE EXPECTED_START [ADDRESS]
  if configure "$2" "${4:-}"; then
    fail "$1: accepted"
  elif ! grep -qF -- "$3" "$CASE_DIR/messages"; then
    fail "$1: refused without the line '$3': $(cat "$CASE_DIR/messages")"
  elif [ -e "$CASE_DIR/out/factory.vesk" ]; then
    fail "$1: refused, but a factory configuration was written"
  fi
}

# --- accepted files --------------------------------------------------------------

# A device maker's file that uses what the rules allow: the credential lines
# in the other order, first and last, every character a C++ literal must
# escape, tabs, bytes above 127 (UTF-8 and Latin-1), such a byte before a
# hex digit (a \x escape would swallow it), list and bracket characters
# CMake gives a meaning to, a key inside another line (the lookup takes a key
# at a line's start only), and an FTP line of its own.
own_file() {
  printf '%s\n' 'Password : ' '[NET]' 'FTP Path : 10.1.2.3' $'SSID :\tCaf\xc3\xa9 "Quote" \\back\\slash\\ ??=' \
    $'Key : \xe9t\xe9;[a;b]' 'Note : \n stays two characters' '' $'Model : Caf\xc3\xa92 \xe9A\xe9f' \
    'Wi-Fi Password : guest123' 'User Name : '
}

case_accepted() {
  local file
  configure "$DEFAULT_FILE" || fail "the default file was refused: $(cat "$CASE_DIR/messages")"
  expect_same_bytes 'the default build' "$DEFAULT_FILE" "$CASE_DIR/out/factory.vesk"
  [ "$(sha256sum <"$CASE_DIR/out/factory.vesk" | cut -d' ' -f1)" = "$DEFAULT_SHA256" ] ||
    fail "the default build's factory content is not 1.0.0's"

  # The address goes on the default file's FTP line, and nowhere else.
  configure "$DEFAULT_FILE" 10.0.0.5 || fail "the default file with an address was refused: $(cat "$CASE_DIR/messages")"
  default_with_line 12 'FTP Path : 10.0.0.5' >"$CASE_DIR/expected-address"
  expect_same_bytes 'the default file with 10.0.0.5' "$CASE_DIR/expected-address" "$CASE_DIR/out/factory.vesk"

  # A file of one's own is written as it is.
  file=$CASE_DIR/own.vesk
  own_file >"$file"
  configure "$file" || fail "a file of one's own was refused: $(cat "$CASE_DIR/messages")"
  expect_same_bytes "a file of one's own" "$file" "$CASE_DIR/out/factory.vesk"

  # The size bound is 4096 bytes, and the two lines alone are a whole file.
  file=$CASE_DIR/largest.vesk
  default_grown_to 4096 >"$file"
  configure "$file" || fail "a file of 4096 bytes was refused: $(cat "$CASE_DIR/messages")"
  printf '%s\n' 'User Name : ' 'Password : ' >"$CASE_DIR/least.vesk"
  configure "$CASE_DIR/least.vesk" || fail "the two lines alone were refused: $(cat "$CASE_DIR/messages")"
}

# --- the default file's FTP line ------------------------------------------------

# The default file's FTP line is the default address's one home: an edit of
# it takes effect, the setting replaces it and says so, and a line that
# cannot take the address stops the configure, naming where it is set. Run
# on a copy of the project's factory-content pieces, whose default file each
# row edits.
# name | the setting | what makes the default file (sed on the project's) | written FTP line, or "refused" | the line the messages hold
readonly FTP_LINES='edited|-|s/^FTP Path : .*/FTP Path : 10.1.1.1/|FTP Path : 10.1.1.1|
set|10.0.0.5|s/^FTP Path : .*/FTP Path : 10.1.1.1/|FTP Path : 10.0.0.5|-- RESET_CONFIG_FTP_ADDRESS: 10.0.0.5 replaces $default:12'"'"'s "10.1.1.1"
set-as-line|10.1.1.1|s/^FTP Path : .*/FTP Path : 10.1.1.1/|FTP Path : 10.1.1.1|
name|-|s/^FTP Path : .*/FTP Path : ftp.example.org/|refused| RESET_CONFIG_FACTORY_CONFIG: $default:12: the default FTP address is "ftp.example.org": it must be a dotted-decimal IPv4 address (four numbers 0-255, no leading zeros), here or in RESET_CONFIG_FTP_ADDRESS
empty|-|s/^FTP Path : .*/FTP Path : /|refused| RESET_CONFIG_FACTORY_CONFIG: $default:12: the default FTP address is "": it must be
no-line-set|10.0.0.5|/^FTP Path : /d|refused| RESET_CONFIG_FACTORY_CONFIG: $default: RESET_CONFIG_FTP_ADDRESS is 10.0.0.5, but the file has no line "FTP Path : " to put it on'

case_default_ftp_line() {
  local copy=$CASE_DIR/top name address edit written says default
  copy_factory_pieces "$copy"
  default=$copy/config/factory.vesk
  while IFS='|' read -r name address edit written says; do
    [ "$address" != - ] || address=
    sed "$edit" "$DEFAULT_FILE" >"$default"
    says=${says//\$default/$default}
    if ! configure "$default" "$address" "$copy"; then
      [ "$written" = refused ] || fail "$name: refused: $(cat "$CASE_DIR/messages")"
    elif [ "$written" = refused ]; then
      fail "$name: accepted, writing $(grep '^FTP Path' "$CASE_DIR/out/factory.vesk" || true)"
    else
      sed "s/^FTP Path : .*/$written/" "$default" >"$CASE_DIR/expected"
      expect_same_bytes "$name: the content" "$CASE_DIR/expected" "$CASE_DIR/out/factory.vesk"
    fi
    if [ -n "$says" ]; then
      grep -qF -- "$says" "$CASE_DIR/messages" || fail "$name: no line '$says': $(cat "$CASE_DIR/messages")"
    elif [ -s "$CASE_DIR/messages" ]; then
      fail "$name: said '$(cat "$CASE_DIR/messages")'"
    fi
  done <<<"$FTP_LINES"
}

# The checks take the credential lines' keys and separator from the tool's
# source: with the source's key changed, the file's old line is no key line,
# and the file with the new key is taken; a source without the key stops
# the configure, naming what it looked for.
case_keys_from_the_tools_source() {
  local copy=$CASE_DIR/top
  copy_factory_pieces "$copy"
  sed 's/^\(inline constexpr std::string_view kPasswordKey = \)"Password";$/\1"FTP Secret";/' \
    "$top/src/config_file.hpp" >"$copy/src/config_file.hpp"
  grep -q '"FTP Secret"' "$copy/src/config_file.hpp" || { fail "the copy's key was not changed"; return; }
  cp "$DEFAULT_FILE" "$copy/config/factory.vesk"
  if configure "$copy/config/factory.vesk" '' "$copy"; then
    fail "the file without the source's key was accepted"
  else
    grep -qF 'no line "FTP Secret : "' "$CASE_DIR/messages" ||
      fail "the refusal does not name the source's key: $(cat "$CASE_DIR/messages")"
  fi
  sed -i 's/^Password : $/FTP Secret : /' "$copy/config/factory.vesk"
  configure "$copy/config/factory.vesk" '' "$copy" ||
    fail "the file with the source's key was refused: $(cat "$CASE_DIR/messages")"
  sed -i '/kPasswordKey/d' "$copy/src/config_file.hpp"
  if configure "$copy/config/factory.vesk" '' "$copy"; then
    fail "a source without the key was taken"
  else
    grep -qF "no one line 'inline constexpr std::string_view kPasswordKey" "$CASE_DIR/messages" ||
      fail "the refusal does not say what it looked for: $(cat "$CASE_DIR/messages")"
  fi
}

# --- the tool's writer built with a file ---------------------------------------------

# The tool's writer (src/config_file.cpp), built with the pieces cmake/factory_content.cmake
# made of a file, writes the file with the credentials filled in: what the
# pieces' C++ escapes and their order come to, byte for byte.
case_writer() {
  local file
  cat >"$CASE_DIR/probe.cpp" <<'CPP'
#include <unistd.h>

#include "config_file.hpp"

int main(int argc, char** argv) {
  return argc == 3 && reset_config::WriteDefaultConfig(STDOUT_FILENO, argv[1], argv[2]) ? 0 : 1;
}
CPP
  own_file >"$CASE_DIR/own.vesk"
  for file in "$DEFAULT_FILE" "$CASE_DIR/own.vesk"; do
    configure "$file" || { fail "$file was refused: $(cat "$CASE_DIR/messages")"; continue; }
    g++ -std=c++20 -Wall -Wextra -Werror -I "$CASE_DIR/out/src" -I "$top/src" \
      "$top/src/config_file.cpp" "$top/src/system_call.cpp" "$CASE_DIR/probe.cpp" -o "$CASE_DIR/probe" ||
      { fail "the writer does not build with $file"; continue; }
    "$CASE_DIR/probe" 'ftp-user' 'pa ss\n%s' >"$CASE_DIR/written"
    RESET_CONFIG_FACTORY_FILE=$CASE_DIR/out/factory.vesk expected_factory 'ftp-user' 'pa ss\n%s' \
      >"$CASE_DIR/expected"
    expect_same_bytes "the writer built with $file" "$CASE_DIR/expected" "$CASE_DIR/written"
  done
}

choose_case "$@"
default_case_settings FACTORY_FILE_WORK factory_file
run_case "$FACTORY_FILE_WORK"
