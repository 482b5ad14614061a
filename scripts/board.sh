#!/usr/bin/env bash
# The emulated board (tests/board/): builds it, resets a device on it, opens
# its console, or boots a device maker's own tool and stored configuration.
usage_text() {
  cat <<'TEXT'
usage: board.sh COMMAND (run as root)
  build            the board for its static build, into build/board/ARCH
  reset [FLASH]    one reset on a device in use, then a reboot
  shell [FLASH]    boots the board with a shell on its console
  state REC N      state N of a recorded reset (the folder REC that a
                   board.states case names) on a board of its own, checked
                   as its next boot finds it
  try [--tool FILE] [--stored FILE] [--stored-mode MODE] [--stored-owner UID:GID] [--card FILE] [--card-log PATH]
      [--boot FILE] [--flash jffs2|ubifs] [--state STATE]... [--cut N|N-M|all]
                   a device made afresh, booted once: FILE at
                   /usr/sbin/reset_config (default: the armhf-static
                   build's; a release file such as
                   dist/reset_config-VERSION-armhf), FILE stored as
                   /mnt/mtd/config/config.vesk (default:
                   tests/fixtures/used.vesk; by default mode 0644, owner
                   0:0), FILE as the card's autorun.sh
                   (default: examples/autorun.sh), run by the boot, its log
                   read from PATH on the card (default: where its CARD_LOG=
                   line puts it), the shell lines FILE run by the boot in
                   place of sh /mnt/sd/autorun.sh (a guard around it, or the
                   tool by hand: /usr/sbin/reset_config; echo "status $?");
                   in each STATE given:
                     read-only-flash  the flash mounted read-only
                     full-flash       the flash full (a file that takes its
                                      room, removed after the run)
                     locked-card      the card mounted read-only, as a
                                      locked card is
                     console          the card's script run with the console
                                      at its standard input, as a BusyBox
                                      rcS runs it
                   --cut N: the power cut at the flash's Nth operation (a
                   write or an erase) of the run. Then prints the script's
                   lines and exit status, the stored configuration and the
                   card's log as the disks hold them after the boot, and a
                   verdict. --cut all (or N-M): one device for each of the
                   run's operations (or those), cut there and booted again,
                   as a table with a row each
  again [--state STATE]...
                   the next boot of that device, on the disks the last try
                   or again left, in each STATE given (none by default),
                   uncut; prints the same
  clean            empties the board's cache (build/board/ARCH, but for
                   the devices of try and again and the bench's results),
                   once no other run uses it: for a cache a run found broken
  help             this text
FLASH: jffs2 (the default), ubifs (256-byte write buffer) or ubifs-writer
(with another program writing to the flash). BOARD_ARCH chooses the board:
armhf (the default, the armhf-static tool on an ARMv7 board) or arm64 (the
arm64-static tool on a 64-bit one), e.g.
  BOARD_ARCH=arm64 bash scripts/board.sh reset jffs2
The device of try and again is kept in build/board/ARCH/by-hand/try
(BOARD_TRY_DIR). Runs at once take turns where they share something: the
tool's build, the board's cache, one device of try and again.
TEXT
}
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/lib/test_lib.sh"
source "$top/tests/board/board_build.sh"
strict_mode

show_file() {  # show_file TITLE FILE
  echo "--- $1"
  if [ -f "$2" ]; then cat "$2"; else echo '(none)'; fi
}

# One reset as a person would do it: the device boots, the card's autorun.sh
# runs the tool, the
# board powers off and boots again to show what is stored.
reset_once() {
  local flash=$1 dir=$BOARD_DIR/by-hand/$1
  board_reset "$dir" "$flash" tool -1
  board_logged "$dir/run.log" log "$dir/logged" || true
  board_blob "$dir/run.log" buzzer "$dir/buzzer" || true
  board_blob "$dir/check.log" stored "$dir/stored" || true
  show_file "stored configuration before (tests/fixtures/used.vesk)" "$BOARD_USED_CONFIG"
  show_file "reset_config's lines and exit status, as the card's autorun.sh logged them (dmesg)" "$dir/logged"
  echo "--- exit status of autorun.sh: $(board_value "$dir/run.log" status)"
  show_file "buzzer calls" "$dir/buzzer"
  echo "--- autorun script: $(board_value "$dir/run.log" autorun)"
  echo "--- flash operations: $(board_value "$dir/run.log" taken)"
  show_file "stored configuration after a reboot" "$dir/stored"
  echo "(consoles: $dir/run.log, $dir/check.log; disk images: $dir/flash.img, $dir/card.img)"
}

# The board with a shell on its console (Ctrl-A X leaves the emulator; it is
# stopped after an hour in any case).
open_shell() {
  local flash=$1 dir=$BOARD_DIR/by-hand/shell command
  mkdir -p "$dir"
  board_fresh_device "$dir" "$flash"
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  mapfile -t command < <(board_qemu_command "$dir" $(board_flash_args "$flash") board.task=shell)
  timeout --foreground -s KILL 3600 "${command[@]}"
}

# One state of a recorded reset, alone: its disks, the boot after the power
# cut, and what a device owner would make of it.
check_state() {
  local rec=$1 n=$2 dir=$1/state-$2/alone faults line
  board_check_state_alone "$rec" "$n"
  line=$(awk -v n="$n" '$1 == n' "$rec/states")
  echo "state $n, $(cut -d' ' -f2 <<<"$line"): $(board_state_holds "$line") (the board's last mark by then:" \
    "$(cut -d' ' -f7- <<<"$line"))"
  echo "outcome: $(cat "$dir/outcome") (stored|autorun script|the reset run again)"
  faults=$(board_outcome_faults "$dir")
  echo "faults: ${faults:-none}"
  echo "(disks: $dir/flash.img, $dir/card.img; console: $dir/check.log)"
}

# interrupted DIR: a last boot stopped by Ctrl-C ends the script with 130,
# once its disks are shown.
interrupted() {
  ! grep -qs '^Ctrl-C' "$1/boot-$(cat "$1/boots").stopped" || exit 130
}

usage() {
  [ -z "${1:-}" ] || echo "board.sh: $1" >&2
  usage_text >&2
  exit 2
}

action=${1:-build}
[ $# = 0 ] || shift
flash=${1:-jffs2}
try_dir=${BOARD_TRY_DIR:-$BOARD_DIR/by-hand/try}
case $action in
  build) [ $# = 0 ] || usage; board_ready ;;
  clean) [ $# = 0 ] || usage; board_clean ;;
  reset) [ $# -le 1 ] && board_known_flash "$flash" || usage; board_ready; reset_once "$flash" ;;
  shell) [ $# -le 1 ] && board_known_flash "$flash" || usage; board_ready; open_shell "$flash" ;;
  state) [ $# = 2 ] && [ -f "${1:-}/states" ] && [[ ${2:-} =~ ^[0-9]+$ ]] || usage; board_ready; check_state "$1" "$2" ;;
  try)
    board_try_options "$@" || usage
    board_lock "$try_dir.lock" exclusive
    board_ready
    if [[ $TRY_CUT =~ ^[0-9]*$ ]]; then
      board_try "$try_dir"
      board_try_show "$try_dir"
      interrupted "$try_dir"
    else
      board_try_cuts "$try_dir"
    fi
    ;;
  again)
    again_states=()
    while [ $# -gt 0 ]; do
      [ "$1" = --state ] && board_try_state_known "${2:-}" || usage "again takes --state STATE only"
      again_states+=("$2")
      shift 2
    done
    [ -f "$try_dir/device" ] || usage "no device to boot again in $try_dir: board.sh try first"
    board_lock "$try_dir.lock" exclusive
    board_ready
    board_again "$try_dir" "${again_states[@]}"
    board_try_show "$try_dir"
    interrupted "$try_dir"
    ;;
  help | --help | -h) usage_text ;;
  *) usage "unknown command '$action'" ;;
esac
