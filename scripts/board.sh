#!/usr/bin/env bash
# The emulated board (tests/board/): builds it, resets a device on it, or
# opens its console.
#   board.sh build            the board for its static build, into build/board/ARCH
#   board.sh reset [FLASH]    one reset on a device in use, then a reboot
#   board.sh shell [FLASH]    boots the board with a shell on its console
#   board.sh state REC N      state N of a recorded reset (the folder REC
#                             that a board.states case names) on a board of
#                             its own, checked as its next boot finds it
# FLASH: jffs2 (the default), ubifs (256-byte write buffer) or ubifs-writer
# (with another program writing to the flash). BOARD_ARCH chooses the board:
# armhf (the default, the armhf-static tool on an ARMv7 board) or arm64 (the
# arm64-static tool on a 64-bit one), e.g.
#   BOARD_ARCH=arm64 bash scripts/board.sh reset jffs2
# Run as root.
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/tests/lib/test_lib.sh"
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

usage() {
  echo "usage: board.sh build | reset [FLASH] | shell [FLASH] | state REC N; FLASH: $(board_flashes | paste -sd'|' -)" >&2
  exit 2
}

flash=${2:-jffs2}
case ${1:-build} in
  build) board_ready ;;
  reset) board_known_flash "$flash" || usage; board_ready; reset_once "$flash" ;;
  shell) board_known_flash "$flash" || usage; board_ready; open_shell "$flash" ;;
  state) [ -f "${2:-}/states" ] && [[ ${3:-} =~ ^[0-9]+$ ]] || usage; board_ready; check_state "$2" "$3" ;;
  *) usage ;;
esac
