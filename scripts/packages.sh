# Debian packages the project needs, and a helper that installs the missing ones.

# Building the tool and running it on a simulated device (configuring the
# build also sets up the tests, hence googletest).
readonly BUILD_PACKAGES=(cmake ninja-build g++ googletest binutils busybox-static dash util-linux
  mount coreutils)
# Running every test: unit tests, both ARM targets under qemu, sanitizers,
# fuzzing and static analysis.
readonly TEST_PACKAGES=("${BUILD_PACKAGES[@]}"
  g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user-static
  clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind)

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
