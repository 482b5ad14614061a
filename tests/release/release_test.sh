#!/usr/bin/env bash
# What scripts/release.sh promises: the same sources give the same bytes,
# wherever and however they are built; the binary shipped is stripped and is
# the very file the release's tests ran; a device maker's factory file
# reaches the binary, its note, its tests and the release's files, and so
# does the default file's FTP address when another is given; and a
# release whose tests fail, whose changelog still calls its top section
# unreleased, whose documents are another version's, or whose checkout is
# not the version's commit, writes nothing into dist/.
#   release_test.sh --list    names the cases
#   release_test.sh CASE      runs one (exit 0 passed, 1 a check failed, 77 not run)
# Taken from the environment: RELEASE_WORK (scratch, by default
# build/host/tests/release). Each case releases the
# host-static build from copies of this source tree (a whole release, tests
# included, takes a minute or two); the other presets' builds are as
# reproducible, as docs/release.md shows. Needs root, as the release does.
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/lib/test_lib.sh
source "$here/../../scripts/lib/test_lib.sh"
strict_mode

readonly PRESET=host-static

# copy_sources DEST: this source tree without its builds, releases and
# history, as the commit of a release has it: between releases the
# changelog's top section is "Unreleased", which the copy names for the
# version, on the manual page's date, as the release's commit does
# (docs/release.md).
copy_sources() {
  local released
  mkdir -p "$1"
  tar -C "$top" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$1" -xf -
  released=$(date -u -d "$(sed -n 's/^\.Dd //p' "$top/docs/reset_config.8")" +%F)
  sed -i "0,/^## /s/^## Unreleased\$/## $(project_version "$top") — $released/" "$1/CHANGELOG.md"
}

# git_checkout SOURCE: SOURCE made a git checkout whose one commit holds it
# all, as a clone at a release's commit is.
git_checkout() {
  git -C "$1" -c init.defaultBranch=main init -q
  git -C "$1" add -A
  commit_all "$1" 'The release'
}
commit_all() {
  git -C "$1" -c user.name='release test' -c user.email=release-test@localhost commit -q -a -m "$2"
}

# release SOURCE LOG [OPTION...]: scripts/release.sh of SOURCE with the
# options, run from the case's folder (a relative path among them is the
# caller's, not SOURCE's), its output in LOG; its exit status in STATUS.
release() {
  STATUS=0
  (cd "$CASE_DIR" && bash "$1/scripts/release.sh" "${@:3}" "$PRESET") >"$2" 2>&1 || STATUS=$?
}

# release_as UMASK LOCALE TIMEZONE SOURCE LOG: the release made with that
# umask, locale and time zone; fails as it does.
release_as() {
  (
    umask "$1"
    LC_ALL=$2 LANG=$2 TZ=$3 bash "$4/scripts/release.sh" "$PRESET" >"$5" 2>&1
  )
}

# Each file of a release, its mode and its name, one a line.
listing() { (cd "$1" && find . -type f -printf '%m %P\n' | LC_ALL=C sort); }

# expect_whole_release DIST FACTORY: the files a release holds, each listed in
# its SHA256SUMS with the sum it has, the factory configuration FACTORY (as
# its binaries write it, credentials empty), a binary that names its
# version and the digest of that content in its note, and a manual page that
# names that digest.
expect_whole_release() {
  local dist=$1 version listed present digest named
  version=$(project_version "$top")
  present=$(cd "$dist" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | paste -sd' ')
  [ "$present" = "LICENSE THIRD-PARTY-NOTICES factory.vesk reset_config-$version-x86_64 reset_config.8" ] ||
    fail "$dist holds: $present"
  listed=$(sed 's/^[0-9a-f]\{64\}  //' "$dist/SHA256SUMS" | LC_ALL=C sort | paste -sd' ')
  [ "$listed" = "$present" ] || fail "SHA256SUMS lists '$listed', the release holds '$present'"
  (cd "$dist" && sha256sum --check --strict --quiet SHA256SUMS) || fail "sha256sum --check failed in $dist"
  expect_same_bytes "$dist/factory.vesk" "$2" "$dist/factory.vesk"
  digest=$(sha256sum <"$2")
  readelf -n "$dist/reset_config-$version-x86_64" 2>/dev/null |
    grep -qF "Packaging Metadata: {\"name\":\"reset_config\",\"version\":\"$version\",\"factory\":\"sha256:${digest%% *}\"}" ||
    fail "reset_config-$version-x86_64 does not name its version and factory content in its package note"
  # The manual page: the project's, its example naming this release's
  # factory content and no other.
  named=$(grep -o 'sha256:[0-9a-f]\{64\}' "$dist/reset_config.8" | sort -u | paste -sd' ')
  [ "$named" = "sha256:${digest%% *}" ] ||
    fail "the release's manual page names '${named:-no digest}', not its factory configuration's sha256:${digest%% *}"
  sed 's/sha256:[0-9a-f]\{64\}/sha256:DIGEST/g' "$top/docs/reset_config.8" >"$CASE_DIR/page-expected"
  sed 's/sha256:[0-9a-f]\{64\}/sha256:DIGEST/g' "$dist/reset_config.8" >"$CASE_DIR/page-shipped"
  expect_same_bytes "the release's manual page, its digests aside" "$CASE_DIR/page-expected" "$CASE_DIR/page-shipped"
}

# expect_shipped_as_tested SOURCE: the binary that SOURCE's release shipped
# is stripped (strip makes nothing else of it), and every device root that
# the release's tests made holds it, byte for byte: the tests ran the bytes
# shipped.
expect_shipped_as_tested() {
  local build=$1/build/release/$PRESET shipped strip tool roots=0 others=()
  shipped=$1/dist/reset_config-$(project_version "$top")-x86_64
  strip=$(source "$build/build_info.sh" && echo "$RESET_CONFIG_STRIP")
  "$strip" -o "$CASE_DIR/restripped" "$shipped"
  cmp -s "$CASE_DIR/restripped" "$shipped" ||
    fail "the shipped binary is not stripped: $(stat -c %s "$shipped") bytes, stripped $(stat -c %s "$CASE_DIR/restripped")"
  while IFS= read -r -d '' tool; do
    roots=$((roots + 1))
    cmp -s "$tool" "$shipped" || others+=("${tool#"$build/tests/"} ($(stat -c %s "$tool") bytes)")
  done < <(find "$build/tests" -path '*/root/usr/sbin/reset_config' -print0)
  [ "$roots" -gt 0 ] || fail "no device root of the release's tests holds a tool ($build/tests)"
  [ ${#others[@]} -eq 0 ] ||
    fail "the release's tests ran another binary than the $(stat -c %s "$shipped") bytes shipped, in ${#others[@]} of $roots device roots: ${others[0]}..."
}

# The same sources, released twice: at two paths of different lengths, at
# different times, with other source file times, umask, locale and time
# zone. Every file of both releases must be the same, byte for byte and mode
# for mode; and the first release's binary must be stripped and the one its
# tests ran.
case_reproducible() {
  local a=$CASE_DIR/a/reset_config b=$CASE_DIR/second-copy/somewhere/much/deeper/src
  copy_sources "$a"
  copy_sources "$b"
  find "$b" -exec touch -h -d '2001-02-03 04:05:06' {} +

  # KIR-14: fourteen hours ahead of UTC, the farthest a clock is set.
  release_as 022 C UTC "$a" "$CASE_DIR/a.log" ||
    { fail "the first release failed (status $?): $(tail -n 3 "$CASE_DIR/a.log")"; return; }
  release_as 077 C.UTF-8 KIR-14 "$b" "$CASE_DIR/b.log" ||
    { fail "the second release failed (status $?): $(tail -n 3 "$CASE_DIR/b.log")"; return; }

  expect_whole_release "$a/dist" "$top/config/factory.vesk"
  expect_whole_release "$b/dist" "$top/config/factory.vesk"
  expect_shipped_as_tested "$a"
  listing "$a/dist" >"$CASE_DIR/a.listing"
  listing "$b/dist" >"$CASE_DIR/b.listing"
  expect_same_bytes 'the releases (mode, name)' "$CASE_DIR/a.listing" "$CASE_DIR/b.listing"
  local name
  while read -r _ name; do
    cmp -s "$a/dist/$name" "$b/dist/$name" || fail "$name differs between the two releases: $(cmp "$a/dist/$name" "$b/dist/$name" 2>&1 || true)"
  done <"$CASE_DIR/a.listing"
  echo "both releases:"
  cat "$a/dist/SHA256SUMS"
}

# A release whose tests fail stops there: the dist/ of an earlier release is
# left exactly as it was, and nothing of the new one is in it.
case_failed_test_keeps_dist() {
  local src=$CASE_DIR/src
  copy_sources "$src"
  mkdir -p "$src/dist"
  echo 'an earlier release' >"$src/dist/SHA256SUMS"
  listing "$src/dist" >"$CASE_DIR/before"
  # A test of the release's own that fails, as a broken build would; run
  # first, so that the release stops soon.
  # shellcheck disable=SC2016 # CMake's variables, for CMake to expand
  printf '%s\n' '' 'add_test(NAME planted_failure COMMAND "${CMAKE_COMMAND}" -E false)' \
    'set_tests_properties(planted_failure PROPERTIES COST 100000)' >>"$src/tests/CMakeLists.txt"

  release "$src" "$CASE_DIR/release.log"
  [ "$STATUS" != 0 ] || fail "the release with a failing test exited 0"
  grep -q 'planted_failure' "$CASE_DIR/release.log" || fail "the release did not run the failing test"
  [ -d "$src/dist" ] || { fail "dist/ is gone: the failed release removed the earlier one"; return; }
  listing "$src/dist" >"$CASE_DIR/after"
  expect_same_bytes 'dist/ (mode, name)' "$CASE_DIR/before" "$CASE_DIR/after"
  [ "$(cat "$src/dist/SHA256SUMS")" = 'an earlier release' ] || fail "dist/SHA256SUMS was replaced"
}

# A device maker's release, from a factory file of their own with another
# FTP address, named by a path relative to the caller's folder (which holds
# it; the sources do not): the binary writes it (the release's end-to-end
# tests, which ran on the shipped file, expected it: their devices hold
# it), its note names its digest, and the release ships it; nothing of the
# project's default content is left.
case_maker_release() {
  local src=$CASE_DIR/src maker=$CASE_DIR/maker.vesk stored
  copy_sources "$src"
  # A maker's clone at the release's commit: the release checks the commit.
  git_checkout "$src"
  printf '%s\n' '[LANGUAGE]' 'Français' '[Wi-Fi Setting]' 'Wi-Fi Password : guest123' 'SSID : Atelier Café2' \
    '[FTP]' 'FTP Path : 10.20.30.40' 'User Name : ' 'Password : ' >"$maker"
  [ ! -e "$src/maker.vesk" ] || { fail "the sources hold a maker.vesk of their own"; return; }
  release "$src" "$CASE_DIR/release.log" --factory-config maker.vesk
  [ "$STATUS" = 0 ] || { fail "the maker's release failed (status $STATUS): $(tail -n 3 "$CASE_DIR/release.log")"; return; }
  expect_whole_release "$src/dist" "$maker"
  # A device of the release's end-to-end tests, reset by the shipped file.
  stored=$(find "$src/build/release/$PRESET/tests/e2e/lookups.well_formed" -path '*/mnt/mtd/config/config.vesk' | head -n 1)
  [ -n "$stored" ] || { fail "no device of the release's end-to-end tests"; return; }
  grep -qx 'FTP Path : 10.20.30.40' "$stored" && grep -qx 'SSID : Atelier Café2' "$stored" ||
    fail "the release's end-to-end tests reset their device to another content: $(head -c 300 "$stored")"
  cat "$src/dist/SHA256SUMS"
}

# The default factory file with another FTP address (--ftp-address): the
# release's factory.vesk, its sum, and the note's digest are of the content
# every binary writes, the address in it (made here from the default file,
# line by line), never of the file given; the release's end-to-end tests'
# devices hold that address.
case_ftp_address_release() {
  local src=$CASE_DIR/src stored
  copy_sources "$src"
  sed 's/^FTP Path : .*/FTP Path : 10.9.8.7/' "$top/config/factory.vesk" >"$CASE_DIR/expected.vesk"
  ! cmp -s "$CASE_DIR/expected.vesk" "$top/config/factory.vesk" ||
    { fail "the default factory file has no line 'FTP Path : '"; return; }
  release "$src" "$CASE_DIR/release.log" --ftp-address 10.9.8.7
  [ "$STATUS" = 0 ] || { fail "the release failed (status $STATUS): $(tail -n 3 "$CASE_DIR/release.log")"; return; }
  expect_whole_release "$src/dist" "$CASE_DIR/expected.vesk"
  stored=$(find "$src/build/release/$PRESET/tests/e2e/lookups.well_formed" -path '*/mnt/mtd/config/config.vesk' | head -n 1)
  [ -n "$stored" ] || { fail "no device of the release's end-to-end tests"; return; }
  grep -qx 'FTP Path : 10.9.8.7' "$stored" ||
    fail "the release's end-to-end tests reset their device to another address: $(grep 'FTP Path' "$stored")"
  cat "$src/dist/SHA256SUMS"
}

# A release of what is not the version's stops before anything is built,
# with the line that says why and what to do, and dist/ is untouched: a
# manual page of another version or date (the release's files would carry
# it), a checkout with a commit after the version's, or with a local change.
list_cases() {
  list_case_functions | grep -vx refused
  printf 'refused.%s\n' page_version page_date later_commit local_change
}
case_refused() {
  local src=$CASE_DIR/src version expected
  version=$(project_version "$top")
  copy_sources "$src"
  mkdir -p "$src/dist"
  echo 'an earlier release' >"$src/dist/SHA256SUMS"
  case ${CASE_NAME#*.} in
    page_version)
      sed -i "s/\"version\":\"$version\"/\"version\":\"9.9.9\"/" "$src/docs/reset_config.8"
      expected="release.sh: the documents above do not match version $version, *"
      ;;
    page_date)
      sed -i 's/^\.Dd .*/.Dd January 1, 2001/' "$src/docs/reset_config.8"
      expected="release.sh: the documents above do not match version $version, *"
      ;;
    later_commit)
      git_checkout "$src"
      echo 'A line after the release.' >>"$src/README.md"
      commit_all "$src" 'After the release'
      expected="release.sh: this checkout's sources are not those of version $version's commit * (git log *..HEAD: 1 commits): release that commit (git checkout *), *"
      ;;
    local_change)
      git_checkout "$src"
      echo 'A line not committed.' >>"$src/README.md"
      expected="release.sh: the checkout has local changes (git status): *"
      ;;
  esac
  ! cmp -s "$top/docs/reset_config.8" "$src/docs/reset_config.8" || [ -e "$src/.git" ] ||
    { fail "the case changed nothing in its copy"; return; }
  release "$src" "$CASE_DIR/release.log"
  [ "$STATUS" = 2 ] || fail "the release exited $STATUS, not 2 (a refusal)"
  tail -n 1 "$CASE_DIR/release.log" | grep -q -- "^${expected//\*/.*}\$" ||
    fail "the release did not end with the refusal expected ($expected): $(tail -n 3 "$CASE_DIR/release.log")"
  [ ! -d "$src/build/release" ] || fail "the release built before it refused"
  [ "$(cat "$src/dist/SHA256SUMS")" = 'an earlier release' ] || fail "dist/SHA256SUMS was replaced"
}

# A changelog whose top section is still "Unreleased" stops the release
# before anything is built, with one line that says so; dist/ is untouched.
case_unreleased_changelog() {
  local src=$CASE_DIR/src
  copy_sources "$src"
  mkdir -p "$src/dist"
  echo 'an earlier release' >"$src/dist/SHA256SUMS"
  sed -i '0,/^## /s/^## /## Unreleased\n\nA change.\n\n## /' "$src/CHANGELOG.md"
  release "$src" "$CASE_DIR/release.log"
  [ "$STATUS" != 0 ] || fail "the release of an unreleased changelog exited 0"
  grep -qx "release.sh: CHANGELOG.md's top section is \"Unreleased\": its changes have no version yet; choose it by the changelog's rule and release it as docs/release.md says (\"To release a new version\")" \
    "$CASE_DIR/release.log" || fail "the release did not say why in one line: $(tail -n 3 "$CASE_DIR/release.log")"
  # The line names no version: the one CMakeLists.txt still sets is the last
  # release's, which these changes are not.
  ! grep -q "$(project_version "$top")" "$CASE_DIR/release.log" || fail "the refusal names version $(project_version "$top")"
  [ ! -d "$src/build/release" ] || fail "the release built before it looked at the changelog"
  [ "$(cat "$src/dist/SHA256SUMS")" = 'an earlier release' ] || fail "dist/SHA256SUMS was replaced"
}

choose_case "$@"
default_case_settings RELEASE_WORK release
run_case "$RELEASE_WORK" --needs-root "the release's tests run the tool under chroot"
