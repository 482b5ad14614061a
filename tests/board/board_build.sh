# shellcheck shell=bash
# Building the emulated board: an ARM machine under qemu (-M virt) with
# Debian's kernel for it, an initramfs with static BusyBox and the tool, and
# a flash chip (block2mtd, patched to behave like NOR flash) over a host
# file; the ARMv7 board (armhf) or the 64-bit one (arm64), as BOARD_ARCH
# chooses from the table in board_run.sh. Sourced, after
# scripts/lib/test_lib.sh, by the board tests, scripts/board.sh and
# scripts/board_bench.sh; brings board_run.sh with it.
#
# Everything is made from Debian packages (apt-get download, dpkg-deb -x) and
# cached in BOARD_DIR, the packages in BOARD_DEBS. Each part is made again
# when one of its inputs changes: its key (board_*_key) is a digest of every
# input, the files that hold the code that makes it included, whole. Needs
# root (apt-get download into the cache, mknod).

# shellcheck source=board_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/board_run.sh"
# shellcheck source=../lib/expected_factory.sh
source "$BOARD_TOP/tests/lib/expected_factory.sh"

readonly BOARD_FLASH_SIZE=8M
readonly BOARD_MODULES='virtio_mmio virtio_blk block2mtd jffs2 ubi ubifs deflate zstd vfat nls_cp437 nls_ascii nls_utf8 loop'
readonly BOARD_CARD_SIZE_KIB=4096
# The card's autorun script, which the board's boot runs as a device's does.
BOARD_AUTORUN=$BOARD_TOP/examples/autorun.sh
# apt's package lists: while they stay the same, so do the board's packages.
BOARD_APT_LISTS=${BOARD_APT_LISTS:-/var/lib/apt/lists}

# The host's packages for building and running the boards, and the boards'
# architectures known to apt, so that their own packages can be fetched.
board_prerequisites() {
  # shellcheck source=../../scripts/packages.sh
  source "$BOARD_TOP/scripts/packages.sh"
  ensure_architectures armhf arm64
  ensure_packages "${BOARD_PACKAGES[@]}"
}

# board_has_program PROGRAM WHAT: false, saying so in one line, when this
# machine lacks PROGRAM.
board_has_program() {
  command -v "$1" >/dev/null && return 0
  board_note "no $1 on this machine, $2 (scripts/board.sh build installs it)"
  return 1
}

# --- fetching and unpacking ----------------------------------------------------

# board_packages RELEASE: the Debian packages the board is made of, once its
# kernel's release is known.
board_packages() {
  echo "linux-image-$1:$BOARD_ARCH" "linux-headers-$1:$BOARD_ARCH" "linux-headers-${1%-"$BOARD_KERNEL_FLAVOUR"}-common" \
    linux-kbuild-6.1 linux-source-6.1 "busybox-static:$BOARD_ARCH"
}

# board_resolve: the newest kernel's release, e.g. 6.1.0-58-armmp, in
# BOARD_RELEASE, and the version of each of the board's packages that apt
# would take, in BOARD_VERSIONS. Every apt-cache call takes seconds: the
# answer is kept in BOARD_DIR/packages for as long as apt's lists (and this
# code) stay the same, and otherwise found with two calls, one for the
# release and one for every version. Without a kernel of the board's
# kernel flavour to be had, one line says so and the script stops.
board_resolve() {
  local file=$BOARD_DIR/packages key release package version
  key=$(board_packages_key)
  if [ "$(head -n1 "$file" 2>/dev/null || true)" != "$key" ]; then
    release=$(apt-cache depends "linux-image-$BOARD_KERNEL_FLAVOUR:$BOARD_ARCH" 2>/dev/null |
      sed -n "s/.*Depends: linux-image-\([0-9].*-$BOARD_KERNEL_FLAVOUR\)\(:$BOARD_ARCH\)\{0,1\}\$/\1/p" | head -n1 || true)
    if [ -z "$release" ]; then
      board_note "no linux-image-$BOARD_KERNEL_FLAVOUR:$BOARD_ARCH to be had" \
        "(dpkg --add-architecture $BOARD_ARCH; apt-get update)"
      exit 2
    fi
    mkdir -p "$BOARD_DIR"
    # shellcheck disable=SC2046 # one package a word
    apt-cache policy $(board_packages "$release") | awk -v key="$key" -v release="$release" '
      BEGIN { print key; print release }
      /^[^ ]/ { package = substr($0, 1, length($0) - 1) }
      /^  Candidate: / { print package, $2 }' >"$file.new"
    mv "$file.new" "$file"
  fi
  declare -gA BOARD_VERSIONS=()
  BOARD_RELEASE=$(sed -n 2p "$file")
  while read -r package version; do BOARD_VERSIONS[$package]=$version; done < <(tail -n +3 "$file")
}
board_packages_key() {
  # shellcheck disable=SC2046 # one file a word
  board_key "$BOARD_ARCH $BOARD_KERNEL_FLAVOUR
$(stat -c '%n %s %Y' "$BOARD_APT_LISTS"/* 2>/dev/null || true)" $(board_code)
}

# board_deb PACKAGE: the package's .deb, in the version board_resolve found,
# downloaded into BOARD_DEBS when missing.
board_deb() {
  local package=$1 name=${1%%:*} arch=${1#*:} version pattern
  version=${BOARD_VERSIONS[$package]:-}
  if [ -z "$version" ] || [ "$version" = '(none)' ]; then
    board_note "no candidate for $package (apt-get update?)"
    return 1
  fi
  # A package named without its architecture is of this machine's, or of all.
  [ "$arch" != "$package" ] || arch='*'
  pattern=$BOARD_DEBS/${name}_${version//:/%3a}_$arch.deb
  if ! compgen -G "$pattern" >/dev/null; then
    board_lock "$BOARD_DEBS/.lock" exclusive
    compgen -G "$pattern" >/dev/null ||
      (cd "$BOARD_DEBS" && apt-get download -q -o APT::Sandbox::User=root "$package=$version" >&2)
    board_unlock "$BOARD_DEBS/.lock"
  fi
  compgen -G "$pattern" | head -n1
}

# board_key TEXT FILE...: the digest of TEXT and of the FILEs' contents.
board_key() {
  local text=$1
  shift
  { echo "$text"; cat "$@"; } | sha256sum | cut -c1-32
}

# The files of the board's own code, in every part's key: whole, so that a
# change to any function they hold, a helper included, makes the parts again.
board_code() { echo "$BOARD_SOURCE/board_build.sh" "$BOARD_SOURCE/board_run.sh"; }

# up_to_date DIR KEY: true when DIR was made from KEY, and its files are
# still as they were made; otherwise empties DIR, to be made again and then
# marked with made_from. A part whose key is right and whose files are not
# as made is a broken cache: the script says so, and how to clear it, and
# stops.
up_to_date() {
  if [ -f "$1/.key" ] && [ "$(head -n1 "$1/.key")" = "$2" ]; then
    tail -n +2 "$1/.key" | (cd "$1" && sha256sum --check --quiet --status) && return 0
    board_note "the board's cache is broken: $1 is not as it was made" \
      "(bash scripts/board.sh clean empties the cache; the next run makes it again)"
    exit 2
  fi
  rm -rf "$1"
  mkdir -p "$1"
  return 1
}
# made_from DIR KEY FILE...: DIR marked as made, whole, from KEY, with the
# digests of the FILEs (paths in DIR) that the board boots or copies, by
# which up_to_date finds a part changed since.
made_from() {
  local dir=$1 key=$2
  shift 2
  { echo "$key"; (cd "$dir" && sha256sum -- "$@"); } >"$dir/.key.new"
  mv "$dir/.key.new" "$dir/.key"
}

# --- runs at once -----------------------------------------------------------------

# Runs of the board scripts at once share three things, each with a lock of
# its own, held while it is made and never longer (flock, on a file beside
# it): the tool's build folder (build/PRESET: two builds at once in it leave
# objects of neither), the downloaded packages (BOARD_DEBS), and the
# board's cache (BOARD_DIR), which a run holds shared for as long as it
# boots the board from it, and exclusive while it makes its parts or
# empties it: a part is never made, or removed, under a run that uses it. A
# run that has to wait says so.

# board_lock FILE exclusive|shared: the lock FILE taken by this shell and
# what it starts, kept until it ends; one taken already changes its kind.
declare -gA BOARD_LOCKS=()
board_lock() {
  local fd=${BOARD_LOCKS[$1]:-} kind=-x
  [ "$2" = exclusive ] || kind=-s
  if [ -z "$fd" ]; then
    mkdir -p "$(dirname "$1")"
    exec {fd}>>"$1"
    BOARD_LOCKS[$1]=$fd
  fi
  flock -n "$kind" "$fd" && return 0
  board_note "waiting for another run that uses what $1 guards"
  flock "$kind" "$fd"
}
board_unlock() {  # board_unlock FILE: the lock FILE given back
  local fd=${BOARD_LOCKS[$1]:-}
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  unset 'BOARD_LOCKS[$1]'
}
board_cache_lock() { echo "$BOARD_DIR/.lock"; }

# board_clean: the board's cache emptied (the downloaded packages, the
# devices of try and again and the bench's results kept), once no other run
# uses it. The next run makes every part again.
board_clean() {
  local part
  board_lock "$(board_cache_lock)" exclusive
  for part in "$BOARD_DIR"/*; do
    case ${part##*/} in by-hand | bench) ;; *) rm -rf "$part" ;; esac
  done
  board_note "the board's cache in $BOARD_DIR is empty: the next run makes it again"
}

# --- the kernel and the flash driver ------------------------------------------------

# The kernel with its modules.
board_kernel() {
  local release=$1 deb dir=$BOARD_DIR/kernel key
  deb=$(board_deb "linux-image-$release:$BOARD_ARCH")
  key=$(board_kernel_key "$deb")
  ! up_to_date "$dir" "$key" || return 0
  board_note "unpacking the kernel $release"
  dpkg-deb -x "$deb" "$dir"
  made_from "$dir" "$key" "boot/vmlinuz-$release"
}
# shellcheck disable=SC2046 # one file a word
board_kernel_key() { board_key "$1" $(board_code); }  # board_kernel_key DEB

# The flash driver: block2mtd from the kernel's source with the chip patch,
# built out of tree against the kernel's headers.
board_flash_driver() {
  local release=$1 common=${1%-"$BOARD_KERNEL_FLAVOUR"}-common dir=$BOARD_DIR/block2mtd debs=() key source deb
  debs=("$(board_deb "linux-headers-$release:$BOARD_ARCH")" "$(board_deb "linux-headers-$common")"
    "$(board_deb linux-kbuild-6.1)" "$(board_deb linux-source-6.1)")
  key=$(board_driver_key "${debs[@]}")
  ! up_to_date "$dir" "$key" || return 0
  board_note "building block2mtd for $release"
  for deb in "${debs[@]::3}"; do dpkg-deb -x "$deb" "$dir/tree"; done
  # The headers' Makefile includes the common headers by their installed path.
  echo "include $dir/tree/usr/src/linux-headers-$common/Makefile" \
    >"$dir/tree/usr/src/linux-headers-$release/Makefile"
  source=$(dpkg-deb --fsys-tarfile "${debs[3]}" | tar -t | grep -m1 'linux-source-6.1\.tar\.xz$')
  mkdir -p "$dir/src/drivers/mtd/devices"
  dpkg-deb --fsys-tarfile "${debs[3]}" | tar -xO "$source" |
    tar -xJO linux-source-6.1/drivers/mtd/devices/block2mtd.c >"$dir/src/drivers/mtd/devices/block2mtd.c"
  patch -s -d "$dir/src" -p1 <"$BOARD_SOURCE/block2mtd-flash-chip.patch"
  echo 'obj-m := block2mtd.o' >"$dir/src/drivers/mtd/devices/Kbuild"
  make -s -C "$dir/tree/usr/src/linux-headers-$release" M="$dir/src/drivers/mtd/devices" \
    ARCH="$BOARD_KERNEL_ARCH" CROSS_COMPILE="$BOARD_CROSS_COMPILE" modules >&2
  made_from "$dir" "$key" src/drivers/mtd/devices/block2mtd.ko
}
# board_driver_key DEB...: the flash driver's inputs: the packages it is
# built from, the kernel's ARCH and CROSS_COMPILE, the chip patch.
board_driver_key() {
  # shellcheck disable=SC2046 # one file a word
  board_key "$* $BOARD_KERNEL_ARCH $BOARD_CROSS_COMPILE" $(board_code) "$BOARD_SOURCE/block2mtd-flash-chip.patch"
}

# --- the initramfs --------------------------------------------------------------

# board_modules STAGE RELEASE: the modules the board loads, with what they
# need. Which of them are built into the kernel differs from one kernel
# flavour to another (deflate is built in on arm64, a module on armmp):
# those are taken as there, and a module that is neither stops the build.
board_modules() {
  local stage=$1 release=$2 kernel=$BOARD_DIR/kernel/lib/modules/$2 wanted=() module path
  mkdir -p "$kernel/extra"
  cp "$BOARD_DIR/block2mtd/src/drivers/mtd/devices/block2mtd.ko" "$kernel/extra/"
  # Debian ships no modules.dep.
  depmod -b "$BOARD_DIR/kernel" "$release"
  for module in $BOARD_MODULES; do
    ! grep -Eq "(^|/)$module\.ko\$" "$kernel/modules.builtin" || continue
    path=$(grep -E "(^|/)$module\.ko:" "$kernel/modules.dep") ||
      { board_note "the kernel $release has no module $module, built in or not"; return 1; }
    mapfile -t -O ${#wanted[@]} wanted < <(tr -d ':' <<<"$path" | tr ' ' '\n' | sed '/^$/d')
  done
  for path in $(printf '%s\n' "${wanted[@]}" | sort -u); do
    copy_into "$stage" "$kernel/$path" "/lib/modules/$release/$path"
  done
  cp "$kernel"/modules.{order,builtin,builtin.modinfo} "$stage/lib/modules/$release/"
  depmod -b "$stage" "$release"
}

# The files of this tree that go into the initramfs, or whose code makes what
# goes in besides the board's own: the library's copy helpers (test_lib.sh,
# and binary_facts.sh, which they read ELF files with) and the factory
# configuration's content (expected_factory.sh).
board_image_sources() {
  echo "$BOARD_SOURCE/init" "$BOARD_SOURCE/buzzer" "$BOARD_SOURCE/board-mark" "$BOARD_USED_CONFIG" \
    "$BOARD_TOP/scripts/lib/test_lib.sh" "$BOARD_TOP/scripts/lib/binary_facts.sh" "$BOARD_TOP/tests/lib/expected_factory.sh"
}

# board_image_key RELEASE: the initramfs's inputs: BusyBox, the kernel's
# modules and the flash driver, the files above, the tool, the build's
# factory configuration, and the board's code that puts them together.
board_image_key() {
  local busybox
  busybox=$(board_deb "busybox-static:$BOARD_ARCH")
  # shellcheck disable=SC2046 # one file a word
  board_key "$busybox $1 $(cat "$BOARD_DIR/block2mtd/.key" 2>/dev/null || true)" \
    $(board_code) $(board_image_sources) "$RESET_CONFIG_TOOL" "$RESET_CONFIG_FACTORY_FILE" \
    $(board_old_kernel "$(dirname "$RESET_CONFIG_TOOL")")
}

# board_old_kernel BUILD: the launcher that holds the tool to an older
# kernel's calls (board.kernel), built with the tool's tests
# (tests/kernel/); nothing for a build without them.
board_old_kernel() { [ ! -x "$1/tests/kernel/old_kernel" ] || echo "$1/tests/kernel/old_kernel"; }

# board_image_whole IMAGE RELEASE: false, saying what it lacks, unless the
# initramfs IMAGE holds what every boot needs: /init, the tool, BusyBox and
# the flash driver.
board_image_whole() {
  local listed wanted lacking=''
  listed=$(gzip -dc "$1" | cpio -t --quiet)
  for wanted in init usr/sbin/reset_config bin/busybox "lib/modules/$2/extra/block2mtd.ko"; do
    grep -qxF "$wanted" <<<"$listed" || lacking+=" $wanted"
  done
  [ -z "$lacking" ] || { board_note "the initramfs made lacks$lacking"; return 1; }
}

# board_initramfs BUILD RELEASE: the initramfs with the tool installed from
# the build folder BUILD.
board_initramfs() {
  local build=$1 release=$2 dir=$BOARD_DIR/initramfs key stage launcher
  key=$(board_image_key "$release")
  ! up_to_date "$dir" "$key" || return 0
  board_note "making the initramfs"
  stage=$dir/stage
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,var/log,mnt/mtd,mnt/sd,board}
  dpkg-deb -x "$(board_deb "busybox-static:$BOARD_ARCH")" "$dir/busybox"
  cp "$dir/busybox/bin/busybox" "$stage/bin/busybox"
  DESTDIR=$stage cmake --install "$build" --prefix /usr --strip --component tool >/dev/null
  install_tool_runtime "$stage" "$stage/usr/sbin/reset_config"
  install -m 755 "$BOARD_SOURCE/buzzer" "$stage/usr/bin/buzzer"
  install -m 755 "$BOARD_SOURCE/board-mark" "$stage/usr/bin/board-mark"
  install -m 755 "$BOARD_SOURCE/init" "$stage/init"
  launcher=$(board_old_kernel "$build")
  [ -z "$launcher" ] || install -m 755 "$launcher" "$stage/usr/bin/old_kernel"
  cp "$BOARD_USED_CONFIG" "$stage/board/used.vesk"
  expected_factory '' '' >"$stage/board/factory.vesk"
  board_modules "$stage" "$release"
  # The applets as links, made on this machine: the board starts with them.
  "$BOARD_USER_EMULATOR" "$stage/bin/busybox" --list-full | while read -r applet; do
    [ -e "$stage/$applet" ] || ln -s /bin/busybox "$stage/$applet"
  done
  mknod -m 600 "$stage/dev/console" c 5 1
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9) >"$dir/initrd.gz.new"
  board_image_whole "$dir/initrd.gz.new" "$release"
  mv "$dir/initrd.gz.new" "$dir/initrd.gz"
  made_from "$dir" "$key" initrd.gz stage/usr/sbin/reset_config
}

# --- flash images ---------------------------------------------------------------

# The flash of a device in use, per file system (prepared as the flash named
# after it): the used configuration stored, the file system settled. Each
# trial starts from a copy.
board_flash_image() {
  local fs=$1 dir=$BOARD_DIR/flash-$1 key
  key=$(board_flash_key)
  ! up_to_date "$dir" "$key" || return 0
  board_note "preparing a $fs flash"
  case $fs in
    jffs2) erased_flash "$dir/flash.img" ;;
    ubifs) board_ubi_image "$dir/flash.img" ;;
  esac
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  board_boot "$dir" "$dir/prepare.log" $(board_flash_args "$fs") board.task=prepare
  [ "$(board_value "$dir/prepare.log" mount)" = ok ] ||
    { board_note "the $fs flash does not mount ($dir/prepare.log)"; return 1; }
  made_from "$dir" "$key" flash.img
}
# The flash images' inputs: the board that prepares them (its initramfs) and
# the code that does.
# shellcheck disable=SC2046 # one file a word
board_flash_key() { board_key "$BOARD_FLASH_SIZE" $(board_code) "$BOARD_DIR/initramfs/.key"; }

# UBI on a 128 KiB-block NOR flash with one empty volume, "config", that UBIFS
# formats on its first mount.
board_ubi_image() {
  local image=$1 scratch
  scratch=$(mktemp -d)
  printf '[config]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=config\nvol_size=4MiB\nvol_flags=autoresize\n' \
    >"$scratch/ubi.ini"
  ubinize -o "$scratch/ubi.img" -p 128KiB -m 1 "$scratch/ubi.ini"
  erased_flash "$image"
  dd if="$scratch/ubi.img" of="$image" conv=notrunc status=none
  rm -rf "$scratch"
}

erased_flash() { head -c "$BOARD_FLASH_SIZE" /dev/zero | tr '\0' '\377' >"$1"; }

# The memory card as cards come, FAT, holding the autorun script that starts
# a reset: the sample a device maker copies, examples/autorun.sh. Each trial
# starts from a copy.
board_card_image() {
  local dir=$BOARD_DIR/card key
  key=$(board_card_key)
  ! up_to_date "$dir" "$key" || return 0
  mkfs.fat -C -n CARD "$dir/card.img" "$BOARD_CARD_SIZE_KIB" >/dev/null
  mcopy -i "$dir/card.img" "$BOARD_AUTORUN" ::autorun.sh
  made_from "$dir" "$key" card.img
}
# shellcheck disable=SC2046 # one file a word
board_card_key() { board_key "$BOARD_CARD_SIZE_KIB" $(board_code) "$BOARD_AUTORUN"; }

# The program that reads a recording of the board's writes and builds the
# states a power cut can leave (crash_states.cpp), for this machine.
board_states_tool() {
  local dir=${BOARD_STATES_TOOL%/*} key
  key=$(board_states_tool_key)
  ! up_to_date "$dir" "$key" || return 0
  board_note "building crash_states"
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$BOARD_STATES_TOOL" "$BOARD_SOURCE/crash_states.cpp"
  made_from "$dir" "$key" "${BOARD_STATES_TOOL##*/}"
}
# shellcheck disable=SC2046 # one file a word
board_states_tool_key() { board_key "$(g++ --version | head -n1)" $(board_code) "$BOARD_SOURCE/crash_states.cpp"; }

# board_build BUILD: the whole board, up to date, for the ARM build folder
# BUILD (whose settings are loaded). Sets BOARD_RELEASE.
board_build() {
  local build=$1
  load_build_info "$build"
  [ -x "$RESET_CONFIG_TOOL" ] || { board_note "no tool in $build (cmake --build that build first)"; return 1; }
  board_has_program "$BOARD_QEMU" "the $BOARD_ARCH board's emulator" || exit 2
  board_has_program "$BOARD_USER_EMULATOR" "which lists the $BOARD_ARCH BusyBox's commands" || exit 2
  board_resolve
  board_kernel "$BOARD_RELEASE"
  board_flash_driver "$BOARD_RELEASE"
  board_initramfs "$build" "$BOARD_RELEASE"
  board_flash_image jffs2
  board_flash_image ubifs
  board_card_image
  board_states_tool
}

# board_ready: for a script run by hand, the board up to date with its
# preset's tool built anew: the host's packages, the tool's build
# (build/BOARD_PRESET), the board's parts. From here on the processes the
# script starts are recorded (preparing the flashes boots the board).
# Each of those under its lock: the build's until the tool is built, the
# cache's exclusive until the board is made, then shared for the rest of
# the run.
board_ready() {
  local build=$BOARD_TOP/build/$BOARD_PRESET
  board_prerequisites
  board_lock "$build.lock" exclusive
  build_tool "$BOARD_PRESET" >/dev/null
  board_unlock "$build.lock"
  board_track_processes
  board_lock "$(board_cache_lock)" exclusive
  board_build "$build"
  board_lock "$(board_cache_lock)" shared
}

# In a process that did not make the board itself: the board is built, and
# its emulator is there.
board_release_built() {
  local kernels=("$BOARD_DIR"/kernel/boot/vmlinuz-*)
  [ -e "${kernels[0]}" ] ||
    { board_note "the $BOARD_ARCH board is not built (BOARD_ARCH=$BOARD_ARCH scripts/board.sh build)"; return 1; }
  board_has_program "$BOARD_QEMU" "the $BOARD_ARCH board's emulator" || return 1
  BOARD_RELEASE=${kernels[0]##*/vmlinuz-}
}
