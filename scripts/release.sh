#!/usr/bin/env bash
# Makes a release in dist/: the stripped static binary of each architecture,
# tested as it ships, with the factory configuration they write, SHA256SUMS,
# LICENSE, THIRD-PARTY-NOTICES and the manual page:
#   bash scripts/release.sh [--factory-config FILE] [--ftp-address ADDRESS] [PRESET...]
# (by default the four static presets, with the project's factory
# configuration). Each preset is built afresh in build/release/PRESET with its
# default settings but for those two (a device maker's own factory file, or
# the default file's FTP address), whatever its own build folder holds; its
# binary is stripped into the release's staging folder, and the preset's
# tests (but the board's) run on that very file, expecting the factory content
# it was built with. dist/ is replaced only once every test has passed, so a
# failed release leaves it as it was. Refuses, before building anything, to
# release while CHANGELOG.md's top section is not this version's, while the
# documents (the manual page's version and date among them) are another
# version's, and, in a git checkout, anything but the commit that set the
# version. Installs what it needs; run as root (the tests run the tool under
# chroot).
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/test_lib.sh"
source "$top/scripts/packages.sh"
strict_mode

usage() { echo "usage: release.sh [--factory-config FILE] [--ftp-address ADDRESS] [PRESET...]" >&2; exit 2; }

# The settings a device maker gives, passed to every preset's configure.
SETTINGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --factory-config)
      [ $# -ge 2 ] || usage
      # A relative path is the caller's: from here on the script works in $top.
      case $2 in /*) file=$2 ;; *) file=$PWD/$2 ;; esac
      SETTINGS+=("-DRESET_CONFIG_FACTORY_CONFIG=$file")
      shift 2
      ;;
    --ftp-address)
      [ $# -ge 2 ] || usage
      SETTINGS+=("-DRESET_CONFIG_FTP_ADDRESS=$2")
      shift 2
      ;;
    -*) usage ;;
    *) break ;;
  esac
done
cd "$top"

# The release's name for each static build: the architecture, as Debian names
# it (x86_64 for this machine's, as uname does).
declare -rA ABI=([host-static]=x86_64 [armhf-static]=armhf [armel-static]=armel [arm64-static]=arm64)
[ $# -gt 0 ] || set -- host-static armhf-static armel-static arm64-static
for preset in "$@"; do
  [ -n "${ABI[$preset]:-}" ] || { echo "release.sh: no static preset $preset (${!ABI[*]})" >&2; exit 2; }
done

# A release is of a version the changelog describes: its top section must be
# this version's, not the changes still unreleased, whose version is chosen
# by the changelog's rule, not here.
version=$(project_version "$top")
changelog_top=$(sed -n 's/^## //p' CHANGELOG.md | head -n 1)
case $changelog_top in
  "$version "*) ;;
  Unreleased*)
    echo "release.sh: CHANGELOG.md's top section is \"Unreleased\": its changes have no version yet; choose it by the changelog's rule and release it as docs/release.md says (\"To release a new version\")" >&2
    exit 2
    ;;
  *)
    echo "release.sh: CHANGELOG.md's top section is \"$changelog_top\", not version $version's (docs/release.md)" >&2
    exit 2
    ;;
esac

# The documents ship with the binaries: the manual page's version and date,
# and every file name and note the documents show, must be this release's.
documents_refused() {
  echo "release.sh: the documents above do not match version $version, which CMakeLists.txt sets and the changelog's top section describes: bring them to it (docs/release.md, \"To release a new version\")" >&2
  exit 2
}
bash scripts/lint.sh release >&2 || documents_refused

# In a git checkout, a release is of the commit that set its version and of
# nothing after it (a commit after it, or a local change, is not that
# version): the release's commit is the one the documents tell makers to
# find. Sources without their history (a copy, an archive) have no commit to
# check. The checkout is its owner's, and root reads it (safe.directory).
repo() { git -c safe.directory="$top" -C "$top" "$@"; }
release_commit_check() {
  local commit later
  [ -e "$top/.git" ] || return 0
  commit=$(repo log -n 1 --format=%H -S "project(reset_config VERSION $version " -- CMakeLists.txt) ||
    { echo "release.sh: $top is a git checkout whose history git cannot read" >&2; exit 2; }
  if [ -z "$commit" ]; then
    echo "release.sh: no commit sets version $version in CMakeLists.txt: commit the release first (docs/release.md)" >&2
    exit 2
  fi
  if [ "$(repo rev-parse 'HEAD^{tree}')" != "$(repo rev-parse "$commit^{tree}")" ]; then
    later=$(repo rev-list --count "$commit..HEAD")
    echo "release.sh: this checkout's sources are not those of version $version's commit ${commit:0:12} (git log ${commit:0:12}..HEAD: $later commits): release that commit (git checkout ${commit:0:12}), or what came after it as a new version (docs/release.md)" >&2
    exit 2
  fi
  if [ -n "$(repo status --porcelain --untracked-files=no)" ]; then
    echo "release.sh: the checkout has local changes (git status): version $version is its commit ${commit:0:12} alone; set them aside (git stash), or release them as a new version (docs/release.md)" >&2
    exit 2
  fi
}
release_commit_check

[ "$(id -u)" = 0 ] || { echo "release.sh: run as root: the tests run the tool under chroot" >&2; exit 2; }
# Each prints one line naming what is missing when it cannot install it.
ensure_architectures armhf armel arm64 || exit 2
ensure_packages "${RELEASE_PACKAGES[@]}" || exit 2

work=$top/build/release
stage=$work/staging
rm -rf "$work"
mkdir -p "$stage"

say() { printf '\n=== %s ===\n' "$*"; }

# release_preset PRESET: builds it, strips its binary into the staging
# folder and runs the preset's tests on that file, which no later step writes.
release_preset() {
  local preset=$1 build=$work/$1 shipped before after
  say "$preset: build"
  cmake --preset "$preset" -B "$build" -DBUILD_TESTING=ON "${SETTINGS[@]}" >/dev/null
  load_build_info "$build"
  VERSION=$RESET_CONFIG_VERSION
  shipped=$stage/reset_config-$VERSION-${ABI[$preset]}
  # The tests take the tool from the build's settings: the stripped file.
  cmake "$build" -DRESET_CONFIG_TEST_TOOL="$shipped" >/dev/null
  cmake --build "$build"
  "$RESET_CONFIG_STRIP" -o "$shipped" "$build/reset_config"
  chmod 0755 "$shipped"
  before=$(sha256sum <"$shipped")

  say "$preset: tests of $shipped"
  ctest --test-dir "$build" --label-exclude 'board|release' --output-on-failure --no-tests=error \
    --parallel 2 --stop-on-failure
  after=$(sha256sum <"$shipped")
  [ "$before" = "$after" ] || { echo "release.sh: $shipped changed while it was tested" >&2; exit 2; }
}

for preset in "$@"; do release_preset "$preset"; done

# The factory configuration every binary writes (credentials empty), whose
# digest each one's note carries (the package_note test checked it): the
# same in every preset's build.
for preset in "$@"; do
  cmp -s "$work/$1/factory.vesk" "$work/$preset/factory.vesk" ||
    { echo "release.sh: $preset's factory configuration differs from $1's" >&2; exit 2; }
done
install -m 0644 "$work/$1/factory.vesk" "$stage/factory.vesk"

say "manual page and documents"
bash scripts/lint.sh mandoc
install -m 0644 LICENSE THIRD-PARTY-NOTICES "$stage/"
# The manual page's example names the factory configuration this release's
# binaries write (the project's page names the project's).
factory_digest=$(sha256sum <"$stage/factory.vesk" | cut -d' ' -f1)
sed "s/sha256:[0-9a-f]\{64\}/sha256:$factory_digest/g" docs/reset_config.8 >"$stage/reset_config.8"
chmod 0644 "$stage/reset_config.8"

# Every file of the release, and nothing else, in one order whatever the
# locale.
(
  cd "$stage"
  mapfile -t files < <(find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort)
  sha256sum -- "${files[@]}" >SHA256SUMS
  chmod 0644 SHA256SUMS
  sha256sum --check --strict --quiet SHA256SUMS
)
chmod 0755 "$stage"

# Into place: the old release goes only once the new one is whole.
if [ -e dist ]; then mv -T dist "$work/previous-dist"; fi
mv -T "$stage" dist
rm -rf "$work/previous-dist"

say "dist/ (version $VERSION, factory configuration sha256:$(sha256sum <dist/factory.vesk | cut -d' ' -f1))"
(cd dist && ls -l && cat SHA256SUMS)
