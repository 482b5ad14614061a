# The emulated board: an ARMv7 machine under qemu-system-arm (-M virt) with
# Debian's armmp kernel, an initramfs with static BusyBox and the tool, and a
# flash chip (block2mtd, patched to behave like NOR flash) over a host file.
# Sourced by the board tests, scripts/board.sh and scripts/board_bench.sh.
#
# Everything is made from Debian packages (apt-get download, dpkg-deb -x) and
# cached in BOARD_DIR; each part is rebuilt when one of its inputs changes.
# Needs root (apt-get download into the cache, mknod for the initramfs).

BOARD_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOARD_TOP=$(cd "$BOARD_SOURCE/../.." && pwd)
BOARD_DIR=${BOARD_DIR:-$BOARD_TOP/build/board}
# shellcheck source=../e2e/device_root.sh
source "$BOARD_TOP/tests/e2e/device_root.sh"
# shellcheck source=../factory_config.sh
source "$BOARD_TOP/tests/factory_config.sh"

readonly BOARD_FLASH_SIZE=8M
# A boot that takes longer than this has hung: its emulator is killed.
readonly BOARD_BOOT_LIMIT=${BOARD_BOOT_LIMIT:-120}
readonly BOARD_MODULES='virtio_mmio virtio_blk block2mtd jffs2 ubi ubifs deflate zstd'
# The stored configuration before the reset, and its credentials.
readonly BOARD_USED_CONFIG=$BOARD_TOP/tests/fixtures/used.vesk
readonly BOARD_USER='ftp-camera-07' BOARD_PASSWORD='N0t$o%sSecret'

# Ends the emulators this script started, however it ends.
board_stop_on_exit() {
  trap board_stop EXIT
  trap 'exit 130' INT TERM
}

# What a script that boots the board does first: installs the host packages,
# makes the armhf packages known, and ends its emulators however it ends.
board_script_start() {
  # shellcheck source=../../scripts/packages.sh
  source "$BOARD_TOP/scripts/packages.sh"
  ensure_packages "${BOARD_PACKAGES[@]}"
  ensure_armhf_packages
  board_stop_on_exit
}

board_die() { echo "board: $*" >&2; exit 2; }
board_note() { echo "board: $*" >&2; }

# --- the flavours: file system, write buffer, another writer ------------------

board_fs() { echo "${1%%-*}"; }
board_wbuf() { case $1 in ubifs*) echo 256 ;; *) echo 4096 ;; esac; }
board_writer() { case $1 in *-writer) echo 1 ;; *) echo 0 ;; esac; }

# --- fetching and unpacking ----------------------------------------------------

# The newest armmp kernel's release, e.g. 6.1.0-58-armmp.
board_kernel_release() {
  apt-cache depends linux-image-armmp:armhf |
    sed -n 's/.*Depends: linux-image-\([0-9].*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n1
}

# board_deb PACKAGE: the package's .deb in the cache, downloaded when missing
# or out of date.
board_deb() {
  local package=$1 name version arch file
  name=${package%%:*}
  version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
  [ -n "$version" ] && [ "$version" != '(none)' ] || board_die "no candidate for $package (apt-get update?)"
  arch=${package#*:}; [ "$arch" != "$package" ] || arch=$(apt-cache show "$package=$version" | sed -n 's/^Architecture: //p' | head -n1)
  file=$BOARD_DIR/debs/${name}_${version//:/%3a}_$arch.deb
  if [ ! -s "$file" ]; then
    mkdir -p "$BOARD_DIR/debs"
    (cd "$BOARD_DIR/debs" && apt-get download -q -o APT::Sandbox::User=root "$package=$version" >&2) || board_die "cannot download $package"
  fi
  [ -s "$file" ] || board_die "downloaded $package but $file is missing"
  echo "$file"
}

# fresh DIR KEY: true when DIR was made from KEY; otherwise empties DIR, to be
# remade and then marked with mark_fresh.
fresh() {
  [ -f "$1/.inputs" ] && [ "$(cat "$1/.inputs")" = "$2" ] && return 0
  rm -rf "$1" && mkdir -p "$1"
  return 1
}
mark_fresh() { echo "$2" >"$1/.inputs"; }

board_unpack() {  # board_unpack DEB DIR
  dpkg-deb -x "$1" "$2" || board_die "cannot unpack $1"
}

# The kernel with its modules, and modules.dep (Debian ships none).
board_kernel() {
  local release=$1 deb dir=$BOARD_DIR/kernel
  deb=$(board_deb "linux-image-$release:armhf")
  fresh "$dir" "$deb" && return 0
  board_note "unpacking the kernel $release"
  board_unpack "$deb" "$dir"
  mark_fresh "$dir" "$deb"
}

# The flash driver: block2mtd from the kernel's source with the chip patch,
# built out of tree against the armmp headers.
board_flash_driver() {
  local release=$1 common=${1%-armmp}-common dir=$BOARD_DIR/block2mtd debs key source
  debs="$(board_deb "linux-headers-$release:armhf") $(board_deb "linux-headers-$common")"
  debs+=" $(board_deb linux-kbuild-6.1) $(board_deb linux-source-6.1)"
  key="$debs $(sha256sum "$BOARD_SOURCE/block2mtd-flash-chip.patch" | cut -d' ' -f1)"
  fresh "$dir" "$key" && return 0
  board_note "building block2mtd for $release"
  local deb
  for deb in $debs; do
    case $deb in */linux-source-*) ;; *) board_unpack "$deb" "$dir/tree" ;; esac
  done
  # The headers' Makefile includes the common headers by their installed path.
  echo "include $dir/tree/usr/src/linux-headers-$common/Makefile" \
    >"$dir/tree/usr/src/linux-headers-$release/Makefile"
  source=$(dpkg-deb --fsys-tarfile "$(board_deb linux-source-6.1)" | tar -t | grep -m1 'linux-source-6.1\.tar\.xz$')
  mkdir -p "$dir/src/drivers/mtd/devices"
  dpkg-deb --fsys-tarfile "$(board_deb linux-source-6.1)" | tar -xO "$source" |
    tar -xJO linux-source-6.1/drivers/mtd/devices/block2mtd.c >"$dir/src/drivers/mtd/devices/block2mtd.c"
  patch -s -d "$dir/src" -p1 <"$BOARD_SOURCE/block2mtd-flash-chip.patch" || board_die "patch does not apply"
  echo 'obj-m := block2mtd.o' >"$dir/src/drivers/mtd/devices/Kbuild"
  make -s -C "$dir/tree/usr/src/linux-headers-$release" M="$dir/src/drivers/mtd/devices" \
    ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules >&2 || board_die "block2mtd does not build"
  mark_fresh "$dir" "$key"
}

# --- the initramfs --------------------------------------------------------------

# Records each call and the flash operations done by then; a device's buzzer
# beeps and prints nothing.
readonly BOARD_BUZZER='#!/bin/sh
echo "buzzer $*" >>/var/log/buzzer
read -r taken </sys/module/block2mtd/parameters/taken
echo "$taken" >>/var/log/buzzer-taken
read -r now _ </proc/uptime
echo "$now buzzer $*" >>/var/log/timeline
'

# board_modules STAGE RELEASE: the modules the board loads, with what they need.
board_modules() {
  local stage=$1 release=$2 kernel=$BOARD_DIR/kernel/lib/modules/$2 wanted module path
  mkdir -p "$kernel/extra" && cp "$BOARD_DIR/block2mtd/src/drivers/mtd/devices/block2mtd.ko" "$kernel/extra/"
  depmod -b "$BOARD_DIR/kernel" "$release" || board_die "depmod failed"
  wanted=$(for module in $BOARD_MODULES; do
    grep -E "(^|/)$module\.ko:" "$kernel/modules.dep" | tr -d ':' | tr ' ' '\n'
  done | sort -u)
  for path in $wanted; do copy_into "$stage" "$kernel/$path" "/lib/modules/$release/$path"; done
  cp "$kernel"/modules.{order,builtin,builtin.modinfo} "$stage/lib/modules/$release/"
  depmod -b "$stage" "$release" || board_die "depmod failed"
}

# board_initramfs TOOL_BUILD RELEASE: the initramfs with the tool installed
# from the armhf build folder TOOL_BUILD.
board_initramfs() {
  local build=$1 release=$2 dir=$BOARD_DIR/initramfs busybox key stage cxx
  busybox=$(board_deb busybox-static:armhf)
  key="$busybox $release $(sha256sum <"$BOARD_DIR/block2mtd/.inputs" | cut -c1-16)"
  key+=" $(cat "$BOARD_SOURCE/init" "$BOARD_SOURCE/board_lib.sh" "$BOARD_USED_CONFIG" "$build/reset_config" | sha256sum | cut -c1-16)"
  key+=" $RESET_CONFIG_FTP_ADDRESS"
  fresh "$dir" "$key" && return 0
  board_note "making the initramfs"
  stage=$dir/stage
  mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,var/log,mnt/mtd,mnt/sd,board}
  board_unpack "$busybox" "$dir/busybox"
  cp "$dir/busybox/bin/busybox" "$stage/bin/busybox"
  DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null || board_die "cmake --install failed"
  cxx=${RESET_CONFIG_CXX:-$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -n1)}
  install_tool_runtime "$stage" "$stage/usr/sbin/reset_config" "$cxx"
  printf '%s' "$BOARD_BUZZER" >"$stage/usr/bin/buzzer" && chmod 755 "$stage/usr/bin/buzzer"
  cp "$BOARD_SOURCE/init" "$stage/init" && chmod 755 "$stage/init"
  cp "$BOARD_USED_CONFIG" "$stage/board/used.vesk"
  factory_config "$BOARD_USER" "$BOARD_PASSWORD" >"$stage/board/new.vesk"
  board_modules "$stage" "$release"
  # The applets as links, made on this machine: the board starts with them.
  qemu-arm-static "$stage/bin/busybox" --list-full | while read -r applet; do
    [ -e "$stage/$applet" ] || ln -s /bin/busybox "$stage/$applet"
  done
  mknod -m 600 "$stage/dev/console" c 5 1
  (cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9) >"$dir/initrd.gz"
  mark_fresh "$dir" "$key"
}

# --- booting ------------------------------------------------------------------

# Emulators this shell started, each a pid file for its watchdog (timeout)
# and one qemu writes for itself: board_stop_all kills both, on every exit
# path (a killed watchdog would leave its emulator running).
BOARD_PIDS=${BOARD_PIDS:-$BOARD_DIR/running/$$}
export BOARD_PIDS
board_stop_all() {
  local file
  for file in "$BOARD_PIDS"/qemu.??????; do
    [ -f "$file" ] || continue
    [ ! -s "$file.qemu" ] || kill -KILL "$(cat "$file.qemu")" 2>/dev/null
    kill -KILL "$(cat "$file")" 2>/dev/null
    rm -f "$file" "$file.qemu"
  done
}

# For the EXIT trap of a script: ends its trials still running (background
# jobs, which would otherwise boot again), then every emulator it started.
board_stop() {
  local job
  for job in $(jobs -p); do kill -TERM "$job" 2>/dev/null; done
  board_stop_all
  rm -rf "$BOARD_PIDS"
}

# board_start FLASH LOG ARGS...: starts the board on the flash image FLASH in
# the background, its console into LOG, the kernel given ARGS; sets
# BOARD_PID. The emulator is killed after BOARD_BOOT_LIMIT seconds whatever
# happens to this shell.
board_start() {
  local flash=$1 log=$2 pidfile
  shift 2
  mkdir -p "$BOARD_PIDS"
  pidfile=$(mktemp "$BOARD_PIDS/qemu.XXXXXX")
  rm -f "$log"
  timeout -s KILL "$BOARD_BOOT_LIMIT" qemu-system-arm -M virt -cpu cortex-a15 -smp 1 -m 256 \
    -nographic -no-reboot -monitor none -pidfile "$pidfile.qemu" \
    -kernel "$BOARD_DIR/kernel/boot/vmlinuz-$BOARD_RELEASE" -initrd "$BOARD_DIR/initramfs/initrd.gz" \
    -append "console=ttyAMA0 loglevel=1 panic=-1 rdinit=/init $*" \
    -drive "file=$flash,format=raw,if=none,id=flash,cache=writethrough" \
    -device virtio-blk-device,drive=flash </dev/null >"$log" 2>&1 &
  BOARD_PID=$!
  echo "$BOARD_PID" >"$pidfile"
  BOARD_PIDFILE=$pidfile
}

# The emulator's own process, once it has said so (the kill that cuts power).
board_qemu_pid() {
  local tries=0
  while [ ! -s "$BOARD_PIDFILE.qemu" ] && [ $tries -lt 500 ]; do sleep 0.02; tries=$((tries + 1)); done
  cat "$BOARD_PIDFILE.qemu" 2>/dev/null
}

board_wait() {
  wait "$BOARD_PID" 2>/dev/null
  rm -f "$BOARD_PIDFILE" "$BOARD_PIDFILE.qemu"
}

# board_boot FLASH LOG ARGS...: one boot, to the board's own power-off.
board_boot() {
  board_start "$@"
  board_wait
  grep -q '^@@board done' "$2" || { board_note "boot did not finish: $2"; return 1; }
}

# board_boot_cut_at MS FLASH LOG ARGS...: boots, and pulls the plug MS
# milliseconds after the reset started.
board_boot_cut_at() {
  local ms=$1 qemu
  shift
  board_start "$@"
  qemu=$(board_qemu_pid)
  while ! grep -q '^@@board start' "$2" 2>/dev/null; do
    kill -0 "$BOARD_PID" 2>/dev/null || break
    sleep 0.01
  done
  sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  [ -z "$qemu" ] || kill -KILL "$qemu" 2>/dev/null
  board_wait
}

# --- reading the console --------------------------------------------------------

board_value() { sed -n "s/^@@board $2 //p" "$1" | tr -d '\r' | head -n1; }
board_blob() {  # board_blob LOG NAME OUT: false when the board had no such file
  grep -q "^@@blob $2 " "$1" || { rm -f "$3"; return 1; }
  sed -n "s/^@@blob $2 //p" "$1" | tr -d '\r' | head -n1 | base64 -d >"$3"
}

# --- flash images ---------------------------------------------------------------

# The flash of a device in use, per file system: the used configuration
# stored, the file system settled. Each trial starts from a copy.
board_flash_image() {
  local fs=$1 dir=$BOARD_DIR/flash-$1 image
  fresh "$dir" "$(cat "$BOARD_DIR/initramfs/.inputs")" && return 0
  board_note "preparing a $fs flash"
  image=$dir/flash.img
  case $fs in
    jffs2) erased_flash "$image" ;;
    ubifs) board_ubi_image "$image" ;;
  esac
  board_boot "$image" "$dir/prepare.log" board.fs="$fs" board.task=prepare board.wbuf="$(board_wbuf "$fs")" ||
    board_die "could not prepare the $fs flash (see $dir/prepare.log)"
  [ "$(board_value "$dir/prepare.log" mount)" = ok ] || board_die "$fs flash does not mount ($dir/prepare.log)"
  mark_fresh "$dir" "$(cat "$BOARD_DIR/initramfs/.inputs")"
}

# UBI on a 128 KiB-block NOR flash with one empty volume, "config", that UBIFS
# formats on its first mount.
board_ubi_image() {
  local image=$1 dir
  dir=$(mktemp -d)
  printf '[config]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=config\nvol_size=4MiB\nvol_flags=autoresize\n' >"$dir/ubi.ini"
  ubinize -o "$dir/ubi.img" -p 128KiB -m 1 "$dir/ubi.ini" || board_die "ubinize failed"
  erased_flash "$image"
  dd if="$dir/ubi.img" of="$image" conv=notrunc status=none
  rm -rf "$dir"
}

erased_flash() { head -c "$BOARD_FLASH_SIZE" /dev/zero | tr '\0' '\377' >"$1"; }

# board_build TOOL_BUILD: the whole board, up to date, for the armhf build
# folder TOOL_BUILD. Sets BOARD_RELEASE.
board_build() {
  local build=$1
  [ -x "$build/reset_config" ] || board_die "no tool in $build (cmake --build --preset armhf)"
  : "${RESET_CONFIG_FTP_ADDRESS:=$(sed -n 's/^RESET_CONFIG_FTP_ADDRESS:[A-Z]*=//p' "$build/CMakeCache.txt")}"
  BOARD_RELEASE=$(board_kernel_release)
  [ -n "$BOARD_RELEASE" ] || board_die "no linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
  board_kernel "$BOARD_RELEASE"
  board_flash_driver "$BOARD_RELEASE"
  board_initramfs "$build" "$BOARD_RELEASE"
  board_flash_image jffs2
  board_flash_image ubifs
}

# After board_build, or in a process that did not make the board itself.
board_release_built() {
  BOARD_RELEASE=$(cd "$BOARD_DIR/kernel/boot" && ls vmlinuz-* 2>/dev/null | sed 's/^vmlinuz-//' | head -n1)
  [ -n "$BOARD_RELEASE" ] || board_die "the board is not built (scripts/board.sh build)"
}

# --- one reset on the board -------------------------------------------------------

# board_run DIR FLAVOUR SEQ BUDGET [CUT_MS]: a reset on a fresh copy of the
# flavour's flash in DIR (flash.img, run.log), the flash cut after BUDGET
# operations (-1: never) or the emulator killed CUT_MS after the start; then
# the board boots again and reports what is stored (check.log).
board_run() {
  local dir=$1 flavour=$2 seq=$3 budget=$4 cut_ms=${5:-} fs
  fs=$(board_fs "$flavour")
  mkdir -p "$dir"
  cp "$BOARD_DIR/flash-$fs/flash.img" "$dir/flash.img"
  local args=(board.fs="$fs" board.wbuf="$(board_wbuf "$flavour")" board.writer="$(board_writer "$flavour")")
  if [ -n "$cut_ms" ]; then
    board_boot_cut_at "$cut_ms" "$dir/flash.img" "$dir/run.log" "${args[@]}" board.task=run board.seq="$seq" board.budget=-1
  else
    board_boot "$dir/flash.img" "$dir/run.log" "${args[@]}" board.task=run board.seq="$seq" board.budget="$budget" || return 1
  fi
  board_boot "$dir/flash.img" "$dir/check.log" "${args[@]}" board.task=check
}

# board_verdict DIR: what the boot after the cut found: old, new, or lost
# (unmountable, missing, empty, short, other) with its size.
board_verdict() {
  local dir=$1 stored=$1/stored size
  factory_config "$BOARD_USER" "$BOARD_PASSWORD" >"$dir/new.vesk"
  [ "$(board_value "$dir/check.log" mount)" = ok ] || { echo 'lost unmountable'; return; }
  board_blob "$dir/check.log" stored "$stored" || { echo 'lost missing'; return; }
  size=$(stat -c %s "$stored")
  if cmp -s "$stored" "$BOARD_USED_CONFIG"; then echo old
  elif cmp -s "$stored" "$dir/new.vesk"; then echo new
  elif [ "$size" = 0 ]; then echo 'lost empty'
  elif [ -z "$(tr -d '\0' <"$stored" | head -c1)" ]; then echo "lost zeros ($size bytes)"
  elif cmp -s "$stored" <(head -c "$size" "$dir/new.vesk") ||
       cmp -s "$stored" <(head -c "$size" "$BOARD_USED_CONFIG"); then echo "lost short ($size bytes)"
  else echo "lost other ($size bytes)"
  fi
}

# board_count DIR FLAVOUR SEQ: an uncut reset in DIR that counts its flash
# operations: BOARD_TOTAL in all, the install's from BOARD_FIRST to BOARD_LAST
# (those before the autorun script goes; none when the install left its data
# to the sync).
board_count() {
  local dir=$1 before
  board_run "$dir" "$2" "$3" -1 || return 1
  BOARD_TOTAL=$(board_value "$dir/run.log" taken)
  [[ $BOARD_TOTAL =~ ^[0-9]+$ ]] || return 1
  board_blob "$dir/run.log" buzzer-taken "$dir/buzzer-taken" || return 1
  before=$(sed -n 1p "$dir/buzzer-taken")
  BOARD_FIRST=$((before + 1))
  BOARD_LAST=$(board_value "$dir/run.log" taken-at-rm)
  [[ $BOARD_LAST =~ ^[0-9]+$ ]] || BOARD_LAST=$BOARD_TOTAL
}

board_count_summary() {
  if [ "$BOARD_LAST" -ge "$BOARD_FIRST" ]; then
    echo "$BOARD_TOTAL flash operations, the install's $BOARD_FIRST to $BOARD_LAST"
  else
    echo "$BOARD_TOTAL flash operations, none by the install itself (its data went with the sync)"
  fi
}

# board_cut_points: the budgets to cut at after board_count: every one from 1
# to BOARD_TOTAL, or, when there are more than 40, 40 spread evenly from the
# first to the last, the nearest moved onto the install's first and last
# operations so that those are always among them.
board_cut_points() {
  if [ "$BOARD_TOTAL" -le 40 ]; then seq 1 "$BOARD_TOTAL"; return; fi
  awk -v total="$BOARD_TOTAL" -v first="$BOARD_FIRST" -v last="$BOARD_LAST" '
    function place(x,   i, best, distance, d) {
      for (i = 0; i < n; i++) if (point[i] == x) return
      best = -1
      for (i = 0; i < n; i++) {
        if (fixed[i]) continue
        d = point[i] > x ? point[i] - x : x - point[i]
        if (best < 0 || d < distance) { best = i; distance = d }
      }
      point[best] = x; fixed[best] = 1
    }
    BEGIN {
      n = 40
      for (i = 0; i < n; i++) point[i] = 1 + int(i * (total - 1) / (n - 1) + 0.5)
      fixed[0] = fixed[n - 1] = 1
      if (first <= last) { place(first); place(last) }
      for (i = 0; i < n; i++) print point[i]
    }' | sort -n
}
