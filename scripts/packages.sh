# shellcheck shell=bash
# Debian packages the project needs, and helpers that install the missing ones
# and add the foreign architectures some of them come from.
# shellcheck disable=SC2034 # the lists are for the scripts that source this one

# A simulated device: its commands, its shell, and the mounts and chroot
# that set it up.
readonly DEVICE_ROOT_PACKAGES=(busybox-static dash util-linux mount coreutils)
# Building the tool and running it on a simulated device (configuring the
# build also sets up the tests, hence googletest).
readonly BUILD_PACKAGES=(cmake ninja-build g++ googletest binutils "${DEVICE_ROOT_PACKAGES[@]}")
# The cross compilers of the ARM builds: armhf, armel, arm64.
readonly CROSS_PACKAGES=(g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-aarch64-linux-gnu)
# The emulated boards (tests/board/), armhf and arm64: the emulators
# (qemu-system-arm holds qemu-system-aarch64 too), the cross compilers and
# musl for the static tool, the cross compilers for the flash driver, the
# tools that make the initramfs and the disk images, and this machine's
# compiler for the program that builds a reset's states (crash_states). The boards' own parts
# are armhf and arm64 packages, downloaded and unpacked, never installed
# (ensure_architectures makes that possible, and musl-dev installable).
readonly BOARD_PACKAGES=(cmake ninja-build g++ g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf musl-dev:armhf
  g++-aarch64-linux-gnu gcc-aarch64-linux-gnu musl-dev:arm64
  qemu-system-arm qemu-user-static cpio kmod mtd-utils dosfstools mtools patch make xz-utils gzip)

# The static builds: musl's headers, start files and libc.a for this machine
# and the ARM targets (the :armhf, :armel and :arm64 ones need those
# architectures).
# This machine's is named with its architecture too: a plain musl-dev would
# count as installed when only a foreign one is.
readonly MUSL_PACKAGES=("musl-dev:$(dpkg --print-architecture)" musl-dev:armhf musl-dev:armel musl-dev:arm64)

# Running every test: unit tests, the ARM targets under qemu, dynamic and
# static, sanitizers, fuzzing, static analysis, the armhf builds with clang
# and GNU ld or lld, and the emulated board; the end-to-end cases that hold or
# fail the tool's system calls (strace), move its wall clock (libfaketime)
# and give it a terminal at its input (python3's pty); and the benchmark
# (valgrind, gdb).
readonly TEST_PACKAGES=("${BUILD_PACKAGES[@]}"
  "${CROSS_PACKAGES[@]}" qemu-user-static "${MUSL_PACKAGES[@]}"
  clang lld libclang-rt-14-dev clang-tidy clang-format cppcheck shellcheck mandoc valgrind gdb strace procps
  libfaketime python3-minimal "${BOARD_PACKAGES[@]}")

# Making a release (scripts/release.sh): the static builds of every
# architecture, their tests (the device roots, the emulator, strace for the
# killed run) and the manual page's check.
readonly RELEASE_PACKAGES=(cmake ninja-build g++ binutils "${CROSS_PACKAGES[@]}" "${MUSL_PACKAGES[@]}"
  qemu-user-static "${DEVICE_ROOT_PACKAGES[@]}" strace procps mandoc)

# Trying an ARM build on a simulated device of its architecture
# (scripts/demo.sh PRESET): the device's BusyBox and shell of that
# architecture, downloaded and unpacked into the device root, never
# installed; the shell with the C library of the preset's cross compiler.
readonly DEMO_DEVICE_PACKAGES=(busybox-static dash)

# project_presets KIND: the names of the project's KIND presets (configure,
# build, test), in CMakePresets.json's order, hidden ones left out. Listed
# from a copy of that file alone: a CMakeUserPresets.json of one's own
# beside it would add its presets to cmake's list.
project_presets() {
  local presets
  presets=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/CMakePresets.json
  (
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    cp "$presets" "$scratch/"
    cd "$scratch" && cmake --list-presets="$1"
  ) | sed -n 's/^  "\([^"]*\)".*/\1/p'
}

# preset_architecture PRESET: the Debian architecture an ARM preset builds
# for, which names the preset (armhf, armhf-static); nothing for this
# machine's presets.
preset_architecture() {
  local arch
  for arch in "${FOREIGN_ARCHITECTURES[@]}"; do
    [ "${1%-static}" != "$arch" ] || echo "$arch"
  done
}

# preset_packages PRESET: what building PRESET needs beyond BUILD_PACKAGES (its
# cross compiler, musl for a static build) and, for an ARM one, the emulator.
preset_packages() {
  local arch
  arch=$(preset_architecture "$1")
  case $arch in
    armhf) echo g++-arm-linux-gnueabihf ;;
    armel) echo g++-arm-linux-gnueabi ;;
    arm64) echo g++-aarch64-linux-gnu ;;
  esac
  case $1 in *-static) echo "musl-dev:${arch:-$(dpkg --print-architecture)}" ;; esac
  [ -z "$arch" ] || echo qemu-user-static
}

# Architectures besides this machine's whose packages the project installs or
# downloads: armhf (musl-dev:armhf, the armhf board's parts), armel
# (musl-dev:armel) and arm64 (musl-dev:arm64, the arm64 board's parts).
readonly FOREIGN_ARCHITECTURES=(armhf armel arm64)

# ensure_packages NAME...: installs with apt-get whatever is not installed
# yet; when it cannot, one line on standard error names what is missing.
# Its apt-get update fetches the lists of architectures added before.
ensure_packages() {
  local missing=() name
  for name in "$@"; do
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q ' installed$' || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || { echo "missing packages: ${missing[*]} (run as root to install them)" >&2; return 1; }
  echo "Installing: ${missing[*]}"
  # Tests run side by side may each install what they miss: one apt-get at a
  # time, the others waiting their turn (apt-get itself would refuse them).
  flock /tmp/reset_config-packages.lock sh -c \
    'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"' sh "${missing[@]}" ||
    { echo "missing packages: ${missing[*]} (apt-get could not install them)" >&2; return 1; }
  APT_LISTS_MISSING=''
}

# add_architectures [ARCH...]: tells dpkg of each ARCH (by default
# FOREIGN_ARCHITECTURES) it does not know yet. Where apt has no list of one,
# APT_LISTS_MISSING says so, for the next apt-get update to fetch.
add_architectures() {
  local missing=() arch known
  [ $# -gt 0 ] || set -- "${FOREIGN_ARCHITECTURES[@]}"
  # Known to dpkg, and a package list of apt's for it: no apt-cache call,
  # which takes seconds here. (dpkg's answer is read whole first: grep -q
  # would stop reading it at the first match, and under pipefail the writer's
  # broken pipe would count as a missing architecture.)
  known=$(dpkg --print-foreign-architectures)
  for arch in "$@"; do
    grep -qx "$arch" <<<"$known" &&
      compgen -G "/var/lib/apt/lists/*_binary-${arch}_Packages*" >/dev/null || missing+=("$arch")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" = 0 ] || { echo "run as root to add the architectures ${missing[*]}" >&2; return 1; }
  for arch in "${missing[@]}"; do
    grep -qx "$arch" <<<"$known" || dpkg --add-architecture "$arch"
  done
  APT_LISTS_MISSING=yes
}

# update_missing_lists: apt-get update, when an architecture added lacks its
# lists still.
update_missing_lists() {
  [ -n "${APT_LISTS_MISSING:-}" ] || return 0
  apt-get update -q
  APT_LISTS_MISSING=''
}

# ensure_architectures [ARCH...]: lets apt-get install and download the
# packages of each ARCH (by default FOREIGN_ARCHITECTURES): adds the ones dpkg
# does not know yet and updates apt's lists once.
ensure_architectures() {
  add_architectures "$@"
  update_missing_lists
}

# ensure_test_packages: what running the tests needs on this machine, the
# one install of it (CI's too, through scripts/test.sh): the foreign
# architectures added, then one apt-get update, then TEST_PACKAGES, each
# added or installed only when missing.
ensure_test_packages() {
  add_architectures
  ensure_packages "${TEST_PACKAGES[@]}"
  update_missing_lists
}
