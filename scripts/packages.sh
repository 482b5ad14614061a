# shellcheck shell=bash
# Debian packages the project needs, and a helper that installs the missing ones.
# shellcheck disable=SC2034 # the lists are for the scripts that source this one

# Building the tool and running it on a simulated device (configuring the
# build also sets up the tests, hence googletest).
readonly BUILD_PACKAGES=(cmake ninja-build g++ googletest binutils busybox-static dash util-linux
  mount coreutils)
# The emulated board (tests/board/): the emulator, the cross compiler for the
# tool and the flash driver, and the tools that make the initramfs and the
# flash images. The board's own parts are armhf packages, downloaded and
# unpacked, never installed (ensure_armhf_packages makes that possible).
readonly BOARD_PACKAGES=(cmake ninja-build g++-arm-linux-gnueabihf gcc-arm-linux-gnueabihf
  qemu-system-arm qemu-user-static cpio kmod mtd-utils dosfstools mtools patch make xz-utils gzip)

# Running every test: unit tests, both ARM targets under qemu, sanitizers,
# fuzzing, static analysis and the emulated board.
readonly TEST_PACKAGES=("${BUILD_PACKAGES[@]}"
  g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user-static
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck shellcheck valgrind "${BOARD_PACKAGES[@]}")

# ensure_packages NAME...: installs with apt-get whatever is not installed yet.
ensure_packages() {
  local missing=() name
  for name in "$@"; do
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q ' installed$' || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  [ "$(id -u)" = 0 ] || { echo "run as root to install them" >&2; return 1; }
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# ensure_armhf_packages: lets apt-get download armhf packages (the board's
# kernel, headers and BusyBox).
ensure_armhf_packages() {
  dpkg --print-foreign-architectures | grep -qx armhf && apt-cache show busybox-static:armhf >/dev/null 2>&1 && return 0
  [ "$(id -u)" = 0 ] || { echo "run as root to add the armhf architecture" >&2; return 1; }
  dpkg --add-architecture armhf && apt-get update -q
}
