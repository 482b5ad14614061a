# shellcheck shell=bash
# Running the emulated board (built by board_build.sh): booting it, cutting
# its power, reading what it reports on its console, one reset and its
# verdict, and trials run a few emulators at once. Sourced, after
# scripts/lib/test_lib.sh, by board_build.sh and so by every board script.

BOARD_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOARD_TOP=$(cd "$BOARD_SOURCE/../.." && pwd)
# shellcheck source=../../scripts/lib/config_format.sh
source "$BOARD_TOP/scripts/lib/config_format.sh"
load_config_format "$BOARD_TOP"

# --- the architectures: what differs from one board to the other ---------------

# One line per board, chosen by BOARD_ARCH (armhf by default); the scripts
# are the same for all. The columns:
#   arch       the board's Debian architecture: its kernel, the kernel's
#              headers and BusyBox are the :arch packages
#              linux-image-RELEASE, linux-headers-RELEASE and busybox-static
#   kflavour   the kernel's flavour, as Debian names it: the end of its
#              RELEASE (6.1.0-N-kflavour); the newest is what
#              linux-image-kflavour:arch depends on
#   karch      ARCH for the kernel's build system (the flash driver)
#   cross      CROSS_COMPILE for it (Debian's gcc-* cross compiler)
#   emulator   the emulator that runs the board, with its -M and -cpu
#   user       the user-mode emulator that runs the board's BusyBox on this
#              machine while its image is made
#   preset     the build of the static tool that the board runs
readonly BOARD_ARCHITECTURES='
armhf  armmp  arm    arm-linux-gnueabihf-  qemu-system-arm      virt  cortex-a15  qemu-arm-static      armhf-static
arm64  arm64  arm64  aarch64-linux-gnu-    qemu-system-aarch64  virt  cortex-a53  qemu-aarch64-static  arm64-static
'

# board_select_arch ARCH: the board's settings from its line of the table;
# false, naming the known ones, for an architecture that has none.
board_select_arch() {
  local line
  line=$(awk -v arch="$1" '$1 == arch' <<<"$BOARD_ARCHITECTURES")
  if [ -z "$line" ]; then
    echo "board: unknown BOARD_ARCH '$1' (known: $(awk 'NF { printf "%s%s", sep, $1; sep = " " }' \
      <<<"$BOARD_ARCHITECTURES"))" >&2
    return 1
  fi
  # shellcheck disable=SC2034 # for board_build.sh and the board scripts
  read -r BOARD_ARCH BOARD_KERNEL_FLAVOUR BOARD_KERNEL_ARCH BOARD_CROSS_COMPILE BOARD_EMULATOR BOARD_DEFAULT_MACHINE \
    BOARD_DEFAULT_CPU BOARD_USER_EMULATOR BOARD_PRESET <<<"$line"
}
# An architecture the scripts do not know stops them before anything is made.
board_select_arch "${BOARD_ARCH:-armhf}" || exit 2

# Each board's own parts are cached in a folder of its own; the packages
# that are the same for both (the kernel's source, its common headers and
# build tools) are downloaded once, into a folder they share.
BOARD_DIR=${BOARD_DIR:-$BOARD_TOP/build/board/$BOARD_ARCH}
BOARD_DEBS=${BOARD_DEBS:-$BOARD_TOP/build/board/debs}
BOARD_JOBS=${BOARD_JOBS:-2}
# A boot that takes longer than this has hung: its watchdog stops the
# emulator. A reset may take the tool's longest run (kLongestRun in
# src/bounds.hpp, read from there) and the boot waits for the flash to be
# quiet before it and for the buzzer after it: two minutes more cover those
# and the kernel's start, so that a slow tool that ends is never taken for a
# hung one.
board_longest_run() {
  local ms
  ms=$(sed -n "s/.*kLongestRun == \([0-9']*\),.*/\1/p" "$BOARD_TOP/src/bounds.hpp" | tr -d "'")
  [ -n "$ms" ] ||
    { echo "board_run.sh: no 'kLongestRun == N,' in $BOARD_TOP/src/bounds.hpp to bound a boot by" >&2; return 1; }
  echo $(((ms + 999) / 1000))
}
if [ -z "${BOARD_BOOT_LIMIT:-}" ]; then
  BOARD_BOOT_LIMIT=$(board_longest_run)
  BOARD_BOOT_LIMIT=$((BOARD_BOOT_LIMIT + 120))
fi
BOARD_QEMU=${BOARD_QEMU:-$BOARD_EMULATOR}
# The emulated machine and CPU; a case may run the board on another CPU.
BOARD_MACHINE=${BOARD_MACHINE:-$BOARD_DEFAULT_MACHINE}
BOARD_CPU=${BOARD_CPU:-$BOARD_DEFAULT_CPU}
# The stored configuration before the reset, and its credentials.
BOARD_USED_CONFIG=$BOARD_TOP/tests/fixtures/used.vesk
readonly BOARD_USER='ftp-camera-07' BOARD_PASSWORD='N0t$o%sSecret'

board_note() { echo "board: $*" >&2; }

# --- the flashes: file system, write buffer, another writer --------------------

# One line per flash the board can have, named by the board's cases
# (reset.ubifs-writer) and scripts (scripts/board.sh reset ubifs). The columns:
#   flash    its name
#   fs       the file system on it: jffs2, or ubifs (UBI with one volume)
#   wbuf     the write buffer the chip reports, in bytes (UBIFS sizes its own
#            by it: 256, as NOR parts have)
#   writer   1 when another program writes to the flash during the reset
#   torn     of the reset's writes to the flash, how many get torn states
#            (crash_states.cpp): all, or that many chosen by a fixed seed
#   records  how many resets its states case records: the first as the board
#            runs alone, every other one with this machine's cores kept busy
#            (board_record), as the order of UBIFS's writes may depend on
#            timing; those others get no torn states
# A flash named after its file system is the one whose image is prepared.
readonly BOARD_FLASHES='
jffs2         jffs2  4096  0  all  1
ubifs         ubifs  256   0  all  4
ubifs-writer  ubifs  256   1  8    3
'

board_flashes() { awk 'NF { print $1 }' <<<"$BOARD_FLASHES"; }

# board_flash FLASH SETTING: FLASH's fs, wbuf, writer, torn or records, from
# its line.
board_flash() {
  local flash fs wbuf writer torn records
  while read -r flash fs wbuf writer torn records; do
    [ "$flash" = "$1" ] || continue
    case $2 in
      fs) echo "$fs" ;; wbuf) echo "$wbuf" ;; writer) echo "$writer" ;; torn) echo "$torn" ;;
      records) echo "$records" ;;
    esac
  done <<<"$BOARD_FLASHES"
}

# board_known_flash FLASH: false, naming the known ones, for a flash the
# table does not have.
board_known_flash() {
  grep -qx -- "$1" <<<"$(board_flashes)" && return 0
  board_note "unknown flash '$1' (known: $(board_flashes | paste -sd' ' -))"
  return 1
}

# The kernel arguments that make the board FLASH's device.
board_flash_args() {
  echo "board.fs=$(board_flash "$1" fs) board.wbuf=$(board_flash "$1" wbuf) board.writer=$(board_flash "$1" writer)"
}

# --- the processes this run started -----------------------------------------------

# Each process this run starts in the background (a trial, or the watchdog
# that bounds an emulator's life) is recorded by its pid and its start time
# in a folder of this run's own: the two together name one process for good,
# so that a pid reused by a stranger since is never signalled.
board_track_processes() {
  mkdir -p "$BOARD_DIR/running"
  BOARD_RUNNING=$(mktemp -d "$BOARD_DIR/running/run.XXXXXX")
  when_finished board_stop_all
}

board_track() {  # board_track PID KIND: KIND is trial or watchdog
  echo "$1 $(process_start "$1") $2" >"$BOARD_RUNNING/$1"
}

# board_signal_own PID SIGNAL: signals PID if it is still the process this
# run recorded under that pid; forgets it otherwise.
board_signal_own() {
  local pid start kind
  [ -f "$BOARD_RUNNING/$1" ] || return 0
  read -r pid start kind <"$BOARD_RUNNING/$1"
  if [ "$(process_start "$pid" || true)" = "$start" ]; then
    kill "-$2" "$pid" 2>/dev/null || true
  else
    rm -f "$BOARD_RUNNING/$1"
  fi
}

# Ends what this run started and still runs: the trials first, so that none
# boots again, then every emulator, by its watchdog (which stops it at once).
board_stop_all() {
  local record pid start kind wanted
  [ -d "${BOARD_RUNNING:-}" ] || return 0
  for wanted in trial:TERM watchdog:ALRM; do
    for record in "$BOARD_RUNNING"/*; do
      [ -f "$record" ] || continue
      read -r pid start kind <"$record"
      [ "$kind" != "${wanted%:*}" ] || board_signal_own "$pid" "${wanted#*:}"
    done
  done
  rm -rf "$BOARD_RUNNING"
}

# --- the emulator ---------------------------------------------------------------------

# board_qemu_command DEVICE KERNEL_ARGS...: the emulator's command line, one
# word a line, for the board (its initramfs BOARD_INITRD, by default the
# board's own) with the disks in the folder DEVICE: the flash
# (flash.img) and, when there is one, the memory card (card.img), each with
# its name as its serial number, by which /init tells them apart. Every
# board script starts the board with it. The emulator exits when the board
# restarts (a power cut) or powers off; a disk has what the board wrote to
# it, and no more. The kernel's own self-tests of its cryptography are left
# out: they are most of its start.
board_qemu_command() {
  local device=$1 disk
  shift
  [ -z "${BOARD_PIN:-}" ] || printf '%s\n' taskset -c "$BOARD_PIN"
  printf '%s\n' "$BOARD_QEMU" -M "$BOARD_MACHINE" -cpu "$BOARD_CPU" -smp 1 -m 256 -nographic -no-reboot \
    -kernel "$BOARD_DIR/kernel/boot/vmlinuz-$BOARD_RELEASE" -initrd "${BOARD_INITRD:-$BOARD_DIR/initramfs/initrd.gz}" \
    -append "console=ttyAMA0 loglevel=1 panic=-1 cryptomgr.notests=1 rdinit=/init $* $(board_kernel_arg)"
  if [ -f "$device/layout" ]; then
    board_recorded_drives "$device"
    return
  fi
  for disk in flash card; do
    [ -f "$device/$disk.img" ] || continue
    printf '%s\n' -drive "file=$device/$disk.img,format=raw,if=none,id=$disk,cache=writethrough" \
      -device "virtio-blk-device,drive=$disk,serial=$disk"
  done
  if [ -f "$device/states.img" ]; then
    # The checker of states (board_checker), whose idle time passes at once:
    # the reset's one-second pause costs nothing there.
    printf '%s\n' -drive "file=$device/states.img,format=raw,if=none,id=states,readonly=on" \
      -device virtio-blk-device,drive=states,serial=states -icount shift=auto,sleep=off
  fi
}

# The drives of a board whose writes are recorded (board_record): its disks
# side by side in one file (DEVICE/disks.img, where DEVICE/layout says),
# every write to that file logged in DEVICE/write.log in the order it was
# done (QEMU's blklogwrites), the board's disks slices of it, each written
# through as the board's disks are (write-cache=off), one request a write
# (request-merging=off); QEMU's trace of when each request was handed to a
# disk and when it was done, in DEVICE/trace.log.
board_recorded_drives() {
  local device=$1 name offset size
  printf '%s\n' -blockdev "driver=file,filename=$device/disks.img,node-name=disks" \
    -blockdev "driver=file,filename=$device/write.log,node-name=log" \
    -blockdev "driver=blklogwrites,file=disks,log=log,log-sector-size=512,node-name=logged" \
    -D "$device/trace.log" -trace enable=virtio_blk_handle_write -trace enable=virtio_blk_rw_complete
  while read -r name offset size; do
    printf '%s\n' -blockdev "driver=raw,file=logged,offset=$offset,size=$size,node-name=$name" \
      -device "virtio-blk-device,drive=$name,serial=$name,write-cache=off,share-rw=on,request-merging=off"
  done <"$device/layout"
}

# Every boot's tool held to the calls of the kernel BOARD_KERNEL names (a
# version, or oldest: the oldest its build claims), where it is set.
board_kernel_arg() { echo "${BOARD_KERNEL:+board.kernel=$BOARD_KERNEL}"; }

# board_start DEVICE LOG KERNEL_ARGS...: starts the board in the background,
# its console into LOG, under a watchdog (timeout) that stops it after
# BOARD_BOOT_LIMIT seconds whatever happens to this shell. Sets
# BOARD_WATCHDOG, the watchdog's pid; SIGALRM to it stops the emulator at
# once (timeout takes it as its time being up). In the foreground of its
# process group, the watchdog stops the emulator alone, and ends by itself.
board_start() {
  local device=$1 log=$2
  shift 2
  local -a command
  mapfile -t command < <(board_qemu_command "$device" "$@")
  rm -f "$log"
  timeout --foreground -s KILL "$BOARD_BOOT_LIMIT" "${command[@]}" -monitor none </dev/null >"$log" 2>&1 &
  BOARD_WATCHDOG=$!
  board_track "$BOARD_WATCHDOG" watchdog
}

# board_wait LOG: waits for the emulator to end. False, saying so, when its
# watchdog had to stop it.
board_wait() {
  local status=0
  wait "$BOARD_WATCHDOG" || status=$?
  rm -f "$BOARD_RUNNING/$BOARD_WATCHDOG"
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    board_note "the board was stopped by its watchdog after $BOARD_BOOT_LIMIT s (console: $1)"
    return 1
  fi
}

# board_power_cut: stops the emulator at once, as a power cut would.
board_power_cut() {
  board_signal_own "$BOARD_WATCHDOG" ALRM
  wait "$BOARD_WATCHDOG" || true
  rm -f "$BOARD_RUNNING/$BOARD_WATCHDOG"
}

# board_boot DEVICE LOG KERNEL_ARGS...: one boot, to the board's own
# power-off, or to a power cut by the flash when the task asked for one.
board_boot() {
  board_start "$@"
  board_wait "$2" || return 1
  grep -q '^@@board done' "$2" || [ -n "$(board_cut_after "$2")" ] ||
    { board_note "the board did not finish its task (console: $2)"; return 1; }
}

# board_cut_after LOG: the flash operations taken before the flash cut the
# power, or nothing when it did not.
board_cut_after() { sed -n 's/.*block2mtd: power cut after \([0-9]*\) operations.*/\1/p' "$1" | head -n1; }

# board_wait_for_mark LOG MARK: until the board has said "@@board mark MARK"
# on its console. False when it ends first or never says it.
board_wait_for_mark() {
  local tries=0
  until grep -q "^@@board mark $2"$'\r'"\\{0,1\\}\$" "$1" 2>/dev/null; do
    kill -0 "$BOARD_WATCHDOG" 2>/dev/null || return 1
    [ $tries -lt $((BOARD_BOOT_LIMIT * 200)) ] || return 1
    sleep 0.005
    tries=$((tries + 1))
  done
}

# --- reading the console ------------------------------------------------------------

# Lines for the host start with "@@board "; files come base64-encoded on one
# "@@blob NAME " line each, as the console may carry nothing else intact.
board_value() { sed -n "s/^@@board $2 //p" "$1" | tr -d '\r' | head -n1; }
board_blob() {  # board_blob LOG NAME OUT: false when the board had no such file
  grep -q "^@@blob $2 " "$1" || { rm -f "$3"; return 1; }
  sed -n "s/^@@blob $2 //p" "$1" | tr -d '\r' | head -n1 | base64 -d >"$3"
}
# board_logged LOG NAME OUT: the lines the card's script wrote into the
# kernel log (the blob NAME: log, again-log) without their tag, in OUT, and
# as they were, tagged "reset_config[PID]: ", in OUT.tagged; false when the
# board had none.
board_logged() {
  board_blob "$1" "$2" "$3.tagged" || { rm -f "$3"; return 1; }
  sed 's/^reset_config\[[0-9]*\]: //' "$3.tagged" >"$3"
}
# board_logged_runs TAGGED: the runs' pids in TAGGED, in the order they first log.
board_logged_runs() { sed -n 's/^reset_config\[\([0-9]*\)\]: .*/\1/p' "$1" | awk '!seen[$0]++'; }
# The marks of the reset's steps, in the order the board made them.
board_marks() { sed -n 's/^@@board mark //p' "$1" | tr -d '\r'; }

# --- one reset on the board ---------------------------------------------------------

# board_fresh_device DIR FLASH: DIR gets a copy of FLASH in use (the image
# of its file system) and of the card with its autorun script.
board_fresh_device() {
  mkdir -p "$1"
  cp "$BOARD_DIR/flash-$(board_flash "$2" fs)/flash.img" "$1/flash.img"
  cp "$BOARD_DIR/card/card.img" "$1/card.img"
}

# board_reset DIR FLASH SEQ BUDGET [KERNEL_ARGS...]: a reset on a fresh
# device in DIR (its console run.log), the power cut at the flash's operation
# BUDGET+1 (-1: never); then the board boots again (check.log), reports what
# is stored and whether the autorun script is still there, and if it is runs
# the reset again, uncut. SEQ is tool (reset_config) or old (the old in-place
# sequence as shell commands).
board_reset() {
  local dir=$1 flash=$2 seq=$3 budget=$4
  shift 4
  board_fresh_device "$dir" "$flash"
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  board_boot "$dir" "$dir/run.log" $(board_flash_args "$flash") \
    board.task=run board.seq="$seq" board.budget="$budget" "$@"
  board_check "$dir" "$flash" "$seq"
}

# board_reset_cut_at DIR FLASH MARK MS [KERNEL_ARGS...]: a reset whose power
# is cut from outside MS milliseconds after the board marks MARK; then the
# check boot. When the board never marks MARK, it is stopped and its console
# shows so.
board_reset_cut_at() {
  local dir=$1 flash=$2 mark=$3 ms=$4
  shift 4
  board_fresh_device "$dir" "$flash"
  # shellcheck disable=SC2046
  board_start "$dir" "$dir/run.log" $(board_flash_args "$flash") \
    board.task=run board.seq=tool board.budget=-1 "$@"
  if ! board_wait_for_mark "$dir/run.log" "$mark"; then
    board_power_cut
    return 0
  fi
  sleep "$(awk -v ms="$ms" 'BEGIN { printf "%.3f", ms / 1000 }')"
  board_power_cut
  board_check "$dir" "$flash" tool
}

board_check() {  # board_check DIR FLASH SEQ: the boot after the reset
  # shellcheck disable=SC2046
  board_boot "$1" "$1/check.log" $(board_flash_args "$2") board.task=check board.seq="$3"
}

# board_stored_verdict DIR: what the boot after the reset found stored: old,
# new, or lost (unmountable, missing, empty, zeros, short, other) with its size.
board_stored_verdict() {
  local dir=$1 stored=$1/stored size
  expected_factory "$BOARD_USER" "$BOARD_PASSWORD" >"$dir/new.vesk"
  [ -f "$dir/check.log" ] || { echo 'unchecked'; return; }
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

# board_again_verdict DIR UNCUT: how the reset run again in the check boot
# ended against the uncut reset in UNCUT: "same", or "differs:" and what
# differs; "-" when the autorun script was gone and nothing ran again. The
# tool's lines are those the card's script logged, without the run's pid.
board_again_verdict() {
  local dir=$1 uncut=$2 name differs=''
  [ "$(board_value "$dir/check.log" autorun)" = present ] || { echo -; return; }
  for name in status files autorun; do
    [ "$(board_value "$dir/check.log" "again-$name")" = "$(board_value "$uncut/run.log" "$name")" ] ||
      differs+=" $name"
  done
  for name in stdout stderr buzzer stored; do
    board_blob "$uncut/run.log" "$name" "$dir/uncut-$name" || true
    if ! board_blob "$dir/check.log" "again-$name" "$dir/again-$name" ||
       ! cmp -s "$dir/uncut-$name" "$dir/again-$name"; then
      differs+=" $name"
    fi
  done
  board_logged "$uncut/run.log" log "$dir/uncut-log" || true
  if ! board_logged "$dir/check.log" again-log "$dir/again-log" || ! cmp -s "$dir/uncut-log" "$dir/again-log"; then
    differs+=" log"
  fi
  if [ -z "$differs" ]; then echo same; else echo "differs:$differs"; fi
}

# board_judge DIR UNCUT: the outcome of a reset that was cut, in DIR/outcome:
# "STORED|SCRIPT|AGAIN" (see above; SCRIPT is the autorun script, present or
# gone, after the cut, or damaged: there, but not as the card had it).
board_judge() {
  local script
  script=$(board_value "$1/check.log" autorun 2>/dev/null || true)
  # A script there must be there whole, as the card had it.
  if [ "$script" = present ] && ! { board_blob "$1/check.log" autorun-text "$1/autorun-text" &&
                                     cmp -s "$1/autorun-text" "$BOARD_AUTORUN"; }; then
    script=damaged
  fi
  echo "$(board_stored_verdict "$1")|${script:-?}|$(board_again_verdict "$1" "$2")" >"$1/outcome"
}

# board_outcome_faults DIR: what a device owner could not accept in DIR's
# outcome, one line each: a lost file; the old file with the script gone or
# damaged, so that nothing may ever redo the reset; a reset run again that
# did not end as an uncut one; something left beside the stored file; a
# check that never ended.
board_outcome_faults() {
  local stored script again
  IFS='|' read -r stored script again <"$1/outcome" || { echo 'no outcome'; return; }
  case $stored in
    old | new) ;;
    stopped:*) echo "its check $stored"; return ;;
    *) echo "stored configuration $stored" ;;
  esac
  case $stored:$script in
    old:gone) echo 'the old configuration with the autorun script gone: the reset is lost' ;;
    old:damaged) echo 'the old configuration with the autorun script damaged: the reset may be lost' ;;
  esac
  case $script in present | gone | damaged) ;; *) echo "autorun script $script" ;; esac
  case $again in same | -) ;; *) echo "the reset run again $again from an uncut one" ;; esac
  if [ "$script" = gone ] && [ "$(board_value "$1/check.log" files)" != config.vesk ]; then
    echo "the configuration folder holds $(board_value "$1/check.log" files)"
  fi
}

# board_expect_timed_cut DIR MARK EXPECTED: the cut fell in a running reset (begun,
# not ended), after MARK and, for a fixed expectation, before the next mark;
# the stored file is EXPECTED (or old or new for "any").
board_expect_timed_cut() {
  local dir=$1 mark=$2 expected=$3 marks last verdict
  marks=$(board_marks "$dir/run.log")
  last=$(tail -n1 <<<"$marks")
  verdict=$(cut -d'|' -f1 "$dir/outcome" 2>/dev/null || echo 'no outcome')
  if ! grep -qx 'reset begins' <<<"$marks" || grep -qx 'reset ends' <<<"$marks"; then
    fail "${dir##*/}: the cut did not fall in a running reset (marks: ${marks//$'\n'/, })"
  elif ! grep -qx "$mark" <<<"$marks"; then
    fail "${dir##*/}: the cut came before '$mark'"
  elif [ "$expected" != any ] && [ "$last" != "$mark" ]; then
    fail "${dir##*/}: the cut came after '$last', not in '$mark'"
  fi
  case $expected:$verdict in
    any:*) ;;
    old:old | new:new) ;;
    *) fail "${dir##*/}: stored configuration $verdict, expected $expected" ;;
  esac
}

# --- counting a reset's flash operations, and where to cut ------------------------------
# (scripts/board_bench.sh cuts the power after a reset's flash operations.)

# board_count DIR FLASH SEQ: an uncut reset in DIR that counts its flash
# operations into DIR/counts: all of them, and the install's first and last
# (those before the autorun script goes; first > last when the install left
# its data to the sync).
board_count() {
  local dir=$1 total before last
  board_reset "$dir" "$2" "$3" -1
  total=$(board_value "$dir/run.log" taken)
  [[ $total =~ ^[0-9]+$ ]] || { board_note "the uncut run reported no count ($dir/run.log)"; return 1; }
  board_blob "$dir/run.log" buzzer-taken "$dir/buzzer-taken"
  before=$(sed -n 1p "$dir/buzzer-taken")
  last=$(board_value "$dir/run.log" taken-at-rm)
  [[ $last =~ ^[0-9]+$ ]] || last=$total
  echo "$total $((before + 1)) $last" >"$dir/counts"
}

# board_cut_points COUNTS_FILE: the budgets to cut at: every one from 1 to
# the total, or, when there are more than 40, 40 spread evenly from the first
# to the last, the nearest moved onto the install's first and last operations
# so that those are always among them.
board_cut_points() {
  local total first last
  read -r total first last <"$1"
  if [ "$total" -le 40 ]; then seq 1 "$total"; return; fi
  awk -v total="$total" -v first="$first" -v last="$last" '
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

# --- trials, a few emulators at once ----------------------------------------------------

# board_trials FUNCTION ARG...: FUNCTION ARG for each ARG, BOARD_JOBS at a
# time. A trial records its outcome in files; its status is not looked at.
board_trials() {
  local function=$1 arg running=0
  shift
  for arg in "$@"; do
    if [ "$running" -ge "$BOARD_JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    "$function" "$arg" &
    board_track $! trial
    running=$((running + 1))
  done
  wait
}

# board_cut_trial DIR FLASH SEQ N: the reset cut after N flash operations
# in DIR/cut-N, judged against the uncut reset in DIR/count (the disk images
# kept only where something went wrong).
board_cut_trial() {
  local dir=$1/cut-$4
  board_reset "$dir" "$2" "$3" "$4"
  board_judge "$dir" "$1/count"
  [ -n "$(board_outcome_faults "$dir")" ] || rm -f "$dir/flash.img" "$dir/card.img"
}

# board_tally DIR...: over the trials' outcomes, "cuts old new lost script
# reset-lost again-same again-differs": the stored file old, new or lost, the
# autorun script still there, the script gone without the new file (nothing
# will redo the reset), the reset run again ending as an uncut one or not. A
# trial without an outcome counts as lost.
board_tally() {
  local dir
  for dir in "$@"; do cat "$dir/outcome" 2>/dev/null || echo 'no outcome|?|-'; done |
    awk -F'|' '{ n++ } $1 == "old" { old++ } $1 == "new" { new++ } $2 == "present" { script++ }
      $1 != "new" && $2 == "gone" { reset_lost++ } $3 == "same" { same++ } $3 ~ /^differs/ { differs++ }
      END { printf "%d %d %d %d %d %d %d %d\n", n, old, new, n - old - new, script, reset_lost, same, differs }'
}

# --- the states of a recorded reset -------------------------------------------------------

# The program that builds them (board_build.sh makes it): crash_states.cpp
# says what a state is.
BOARD_STATES_TOOL=$BOARD_DIR/tools/crash_states
# A check of one state takes seconds: one that has not ended after this
# long hangs the checker. A checker boot takes many states.
BOARD_STATE_LIMIT=${BOARD_STATE_LIMIT:-60}
BOARD_CHECKER_LIMIT=${BOARD_CHECKER_LIMIT:-1500}

# board_busy_start: two of the cores this run may use (one where it has one)
# kept busy by a loop each, recorded as trials so that they are ended
# whatever happens, and the emulators started meanwhile pinned to those
# cores (BOARD_PIN): a machine with many cores becomes the 2-core machine of
# a busy CI run. Sets BOARD_BUSY, the loops' pids.
board_busy_start() {
  local pid
  BOARD_PIN=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- 'NF == 2 { for (c = $1; c <= $2; c++) print c; next } { print }' | head -n2 | paste -sd, -)
  BOARD_BUSY=()
  for _ in ${BOARD_PIN//,/ }; do
    taskset -c "$BOARD_PIN" sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    pid=$!
    board_track "$pid" trial
    BOARD_BUSY+=("$pid")
  done
}

# board_busy_stop: ends the loops of board_busy_start, by their pids.
board_busy_stop() {
  local pid
  for pid in "${BOARD_BUSY[@]}"; do
    board_signal_own "$pid" TERM
    wait "$pid" 2>/dev/null || true
    rm -f "$BOARD_RUNNING/$pid"
  done
  BOARD_BUSY=() BOARD_PIN=''
}

# board_record REC FLASH SEQ [busy]: a whole reset (SEQ as for board_reset) on a
# fresh device, every write to its disks recorded into the folder REC
# (with busy, the emulator pinned to two cores that loops keep busy):
# start.img holds the flash, the card and a marker disk side by side before
# the boot, layout where each is (NAME OFFSET SIZE), recorded the flash and
# SEQ; the boot leaves the disks in disks.img, each write in write.log and
# each request in trace.log (board_recorded_drives), its console in run.log.
# The board writes its marks to the marker disk, so that the log shows where
# the reset begins. The log replayed on the disks before the boot must give
# the disks the boot left, byte for byte.
board_record() {
  local rec=$1 flash=$2 seq=$3 disk offset=0 size
  board_fresh_device "$rec" "$flash"
  head -c 65536 /dev/zero >"$rec/marker.img"
  : >"$rec/layout"
  for disk in flash card marker; do
    size=$(stat -c %s "$rec/$disk.img")
    echo "$disk $offset $size" >>"$rec/layout"
    offset=$((offset + size))
  done
  cat "$rec"/{flash,card,marker}.img >"$rec/start.img"
  rm "$rec"/{flash,card,marker}.img
  cp "$rec/start.img" "$rec/disks.img"
  : >"$rec/write.log"
  echo "$flash $seq" >"$rec/recorded"
  local status=0
  [ "${4:-}" != busy ] || board_busy_start
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  board_boot "$rec" "$rec/run.log" $(board_flash_args "$flash") board.task=run board.seq="$seq" board.budget=-1 ||
    status=$?
  [ "${4:-}" != busy ] || board_busy_stop
  [ "$status" = 0 ] || return "$status"
  cp "$rec/start.img" "$rec/replayed.img"
  "$BOARD_STATES_TOOL" replay "$rec/write.log" "$rec/replayed.img"
  if ! cmp -s "$rec/replayed.img" "$rec/disks.img"; then
    board_note "the write log replayed does not give the disks the boot left ($rec)"
    return 1
  fi
  rm "$rec/replayed.img"
}

# board_recorded_disk REC NAME FILE: disk NAME's bytes in FILE, a file of the
# recording REC that holds its disks side by side (start.img, disks.img).
board_recorded_disk() {
  local name offset size
  while read -r name offset size; do
    [ "$name" != "$2" ] || dd if="$3" bs=512 skip=$((offset / 512)) count=$((size / 512)) status=none
  done <"$1/layout"
}

# board_states REC [TORN]: the states of the recording REC: their table in
# REC/states, the checker's disk in REC/states.img (crash_states build; TORN
# as there). Prints what they are made of: "writes N flash N card N" and
# "states N prefix N inflight N torn N same N".
board_states() { "$BOARD_STATES_TOOL" build "$@"; }

# board_torn_fault FLASH MADE: a line saying so when FLASH's torn column
# asks for torn states (all, or a number) and the states built (MADE, as
# board_states prints it) hold none; nothing otherwise. Read from the table
# itself, not through board_flash: a states case that found "0 torn" where
# some were asked for would check nothing of them.
board_torn_fault() {
  local asked torn
  asked=$(awk -v flash="$1" '$1 == flash { print $5 }' <<<"$BOARD_FLASHES")
  torn=$(sed -n 's/^states .* torn \([0-9]*\) .*/\1/p' <<<"$2")
  [ "${asked:-0}" != 0 ] || return 0
  [ "${torn:-0}" != 0 ] || echo "the flash's table asks for torn states ($asked), and none was built"
}

# board_records_fault FLASH RECORDS: a line saying so when RECORDS, the
# recordings FLASH's states case is to make (its table's records), is not a
# whole number of at least 1; nothing otherwise. A case asked for none, or
# for a word, would record nothing, check nothing, and pass.
board_records_fault() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] ||
    echo "the flash's table asks $1's states case for '$2' recordings, not a number of at least 1: nothing would be checked"
}

# board_state_holds LINE: what a state holds of the reset, from its line of
# the states' table (crash_states.cpp): its first N writes, but some of them
# or and some others, or with the next one torn, each write by its number.
board_state_holds() {
  local prefix missing extra torn what
  read -r _ _ prefix missing extra torn _ <<<"$1"
  what="$prefix writes"
  [ "$missing" = - ] || what+=" but ${missing//,/ }"
  [ "$extra" = - ] || what+=" and ${extra//,/ }"
  [ "$torn" = - ] || what+=", ${torn#*:} part of ${torn%:*}"
  echo "$what"
}

# The states' numbers, from their table.
board_state_numbers() { sed -n 's/^\([0-9][0-9]*\) .*/\1/p' "$1/states"; }

# board_check_states REC: every state of the recording REC checked,
# BOARD_JOBS checkers at once, each taking every BOARD_JOBS-th state; then
# each state judged against the recorded reset, which was never cut: the
# outcome of state N in REC/state-N/outcome.
board_check_states() {
  local rec=$1 n slots=()
  mapfile -t slots < <(seq 0 $((BOARD_JOBS - 1)))
  for n in $(board_state_numbers "$rec"); do mkdir -p "$rec/state-$n"; done
  checker_slot() { board_checker "$rec" "$1"; }
  board_trials checker_slot "${slots[@]}"
  for n in $(board_state_numbers "$rec"); do board_judge_state "$rec" "$n"; done
}

# board_checker REC SLOT: the states whose number is SLOT modulo BOARD_JOBS,
# checked in one boot (REC/checker-SLOT/console-0.log). A state whose check
# has not ended after BOARD_STATE_LIMIT seconds, or which stops the board,
# is that state's outcome (REC/state-N/stopped says which), and a new boot
# goes on after it (console-1.log...).
board_checker() {
  local rec=$1 slot=$2 dir=$1/checker-$2 from=0 part=0 flash seq log
  read -r flash seq <"$rec/recorded"
  mkdir -p "$dir"
  ln -sf ../states.img "$dir/states.img"
  while :; do
    log=$dir/console-$part.log
    # shellcheck disable=SC2046 # the flash's arguments, one word each
    BOARD_BOOT_LIMIT=$BOARD_CHECKER_LIMIT board_start "$dir" "$log" $(board_flash_args "$flash") \
      board.task=states board.seq="$seq" board.from="$from" board.step="$BOARD_JOBS" board.slot="$slot"
    board_follow_checker "$log"
    board_split_states "$rec" "$log"
    [ -n "$BOARD_CHECKER_LEFT" ] || break
    if [ "${BOARD_CHECKER_LEFT%% *}" -lt 0 ]; then
      board_note "${BOARD_CHECKER_LEFT#* }: the states it had left are not checked"
      return
    fi
    echo "$BOARD_CHECKER_LEFT" >"$rec/state-${BOARD_CHECKER_LEFT%% *}/stopped"
    from=$((${BOARD_CHECKER_LEFT%% *} + 1)) part=$((part + 1))
  done
}

# board_follow_checker LOG: waits for the checker's boot to end. When its
# console says nothing new of the states for BOARD_STATE_LIMIT seconds, the
# checker hangs: it is stopped. Sets BOARD_CHECKER_LEFT to "N WHY" for the
# state whose check did not end, to "-1 WHY" when it hung between two
# states, to nothing when the boot checked all it had.
board_follow_checker() {
  local log=$1 last seen='' since=$SECONDS
  BOARD_CHECKER_LEFT=''
  while kill -0 "$BOARD_WATCHDOG" 2>/dev/null; do
    sleep 0.5
    last=$(board_last_state_mark "$log")
    if [ "$last" != "$seen" ]; then
      seen=$last since=$SECONDS
    elif [ $((SECONDS - since)) -ge "$BOARD_STATE_LIMIT" ]; then
      board_power_cut
      case $seen in
        *begins) BOARD_CHECKER_LEFT="${seen% *} hung: no end after $BOARD_STATE_LIMIT s (the checker went on after it)" ;;
        *) BOARD_CHECKER_LEFT="-1 the checker hung after ${seen:-its start} (console: $log)" ;;
      esac
      return
    fi
  done
  board_wait "$log" >/dev/null 2>&1 || true
  grep -q '^@@board done' "$log" && return
  # What the board said after the last look, before it stopped, counts too.
  seen=$(board_last_state_mark "$log")
  case $seen in
    *begins) BOARD_CHECKER_LEFT="${seen% *} stopped the board (console: $log)" ;;
    *) BOARD_CHECKER_LEFT="-1 the checker ended after ${seen:-its start} (console: $log)" ;;
  esac
}

# board_last_state_mark LOG: "N begins" or "N ends", the last state mark
# the checker's console LOG shows; nothing before the first.
board_last_state_mark() {
  tail -c 16384 "$1" | tr -d '\r' | sed -n 's/^@@board state \([0-9]*\) \(begins\|ends\)$/\1 \2/p' | tail -n1
}

# board_split_states REC LOG: the lines of each state's check in LOG, from
# its "begins" to its "ends", into REC/state-N/check.log.
board_split_states() {
  tr -d '\r' <"$2" | awk -v rec="$1" '
    /^@@board state [0-9]+ begins$/ { file = rec "/state-" $3 "/check.log"; printf "" >file }
    file != "" { print >>file }
    /^@@board state [0-9]+ ends$/ { close(file); file = "" }'
}

# board_judge_state REC N: state N's outcome as board_judge gives it, against
# the recorded reset; for a state whose check did not end, "stopped: WHY|?|-".
board_judge_state() {
  local dir=$1/state-$2
  if [ -f "$dir/stopped" ]; then
    echo "stopped: $(cut -d' ' -f2- "$dir/stopped")|?|-" >"$dir/outcome"
  elif ! grep -q "^@@board state $2 ends\$" "$dir/check.log" 2>/dev/null; then
    echo "stopped: never checked|?|-" >"$dir/outcome"
  else
    board_judge "$dir" "$1"
  fi
}

# board_check_state_alone REC N: state N of the recording REC on a board of
# its own, in REC/state-N/alone: its disks (crash_states image), booted as
# the boot after a power cut (board_check) and judged as the checker's
# states are, in its outcome.
board_check_state_alone() {
  local rec=$1 dir=$1/state-$2/alone flash seq
  read -r flash seq <"$rec/recorded"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$BOARD_STATES_TOOL" image "$rec" "$2" "$dir"
  board_check "$dir" "$flash" "$seq"
  board_judge "$dir" "$rec"
}

# --- a device maker's boots: try and again ------------------------------------------------
# (scripts/board.sh try and again; the board's try cases run them too.)

# The states a try can put the device in (--state), as /init takes them.
readonly BOARD_TRY_STATES='read-only-flash full-flash locked-card console'

# board_try_state_known WORD: true when WORD is one of the states, whole.
board_try_state_known() {
  local state
  for state in $BOARD_TRY_STATES; do [ "$1" != "$state" ] || return 0; done
  return 1
}

# board_try_options ARGUMENT...: scripts/board.sh try's options, into
# TRY_TOOL and TRY_STORED (absolute paths, or empty: the board's own tool,
# the fixture tests/fixtures/used.vesk), TRY_FLASH, TRY_STATES (one word
# each) and TRY_CUT (empty: uncut). False, saying why in one line, at
# anything else.
board_try_options() {
  TRY_TOOL='' TRY_STORED='' TRY_MODE='' TRY_OWNER='' TRY_CARD='' TRY_CARD_LOG='' TRY_BOOT='' TRY_FLASH=jffs2
  TRY_STATES=() TRY_CUT=''
  while [ $# -gt 0 ]; do
    case $1 in
      --tool | --stored | --card | --boot)
        if [ $# -lt 2 ] || [ ! -f "$2" ] || [ ! -r "$2" ]; then
          board_note "$1 takes a file to read${2:+, not '$2'}"
          return 1
        fi
        case $1 in
          --tool) TRY_TOOL=$(realpath "$2") ;; --stored) TRY_STORED=$(realpath "$2") ;;
          --card) TRY_CARD=$(realpath "$2") ;; *) TRY_BOOT=$(realpath "$2") ;;
        esac
        ;;
      --stored-mode)
        [[ ${2:-} =~ ^0?[0-7]{3}$ ]] || { board_note "--stored-mode takes an octal mode, such as 0600"; return 1; }
        TRY_MODE=$2
        ;;
      --stored-owner)
        [[ ${2:-} =~ ^[0-9]{1,9}:[0-9]{1,9}$ ]] ||
          { board_note "--stored-owner takes a user and a group by number, such as 1000:1000"; return 1; }
        TRY_OWNER=$2
        ;;
      --card-log)
        [[ ${2:-} =~ ^/mnt/sd/[A-Za-z0-9._-]+$ ]] ||
          { board_note "--card-log takes a file's path on the card, /mnt/sd/NAME${2:+, not '$2'}"; return 1; }
        TRY_CARD_LOG=$2
        ;;
      --flash)
        case ${2:-} in
          jffs2 | ubifs) TRY_FLASH=$2 ;;
          *) board_note "--flash takes jffs2 or ubifs${2:+, not '$2'}"; return 1 ;;
        esac
        ;;
      --state)
        if ! board_try_state_known "${2:-}"; then
          board_note "--state takes one of $BOARD_TRY_STATES${2:+, not '$2'}"
          return 1
        fi
        TRY_STATES+=("$2")
        ;;
      --cut)
        [[ ${2:-} =~ ^([1-9][0-9]{0,8}|all|[1-9][0-9]{0,8}-[1-9][0-9]{0,8})$ ]] ||
          { board_note "--cut takes a flash operation's number (1 or more), a range of them (N-M) or all"; return 1; }
        TRY_CUT=$2
        ;;
      *) board_note "unknown argument '$1'"; return 1 ;;
    esac
    shift 2
  done
  [ -n "$TRY_CARD_LOG" ] || TRY_CARD_LOG=$(board_card_log_of "${TRY_CARD:-$BOARD_AUTORUN}")
}

# board_card_log_of SCRIPT: where the card script SCRIPT keeps its log, as
# its first CARD_LOG= line sets it (the sample's setting), when that is a
# file on the card; nothing otherwise.
board_card_log_of() {
  local log
  log=$(sed -n "s/^CARD_LOG=[\"']\{0,1\}\([^\"' ]*\).*/\1/p" "$1" | head -n1)
  [[ $log =~ ^/mnt/sd/[A-Za-z0-9._-]+$ ]] || log=''
  echo "$log"
}

# board_try DIR: a device in DIR, made afresh as board_try_options set it:
# the flash in use (TRY_FLASH) with TRY_STORED stored, the card with its
# autorun script (examples/autorun.sh), the board's image with TRY_TOOL at
# /usr/sbin/reset_config; then its boot, in TRY_STATES, cut at TRY_CUT
# (board_try_boot). DIR/device says what it was made of.
board_try() {
  local states
  board_try_make "$1"
  states=${TRY_STATES[*]}
  board_try_boot "$1" try "${states// /,}" "${TRY_CUT:-0}"
}

# board_try_make DIR: the device of board_try, made afresh in DIR, not
# booted.
board_try_make() {
  local dir=$1 own="the board's own, from $RESET_CONFIG_TOOL"
  rm -rf "$dir"
  board_fresh_device "$dir" "$TRY_FLASH"
  [ -z "$TRY_TOOL$TRY_STORED$TRY_BOOT" ] || board_try_image "$dir"
  [ -z "$TRY_BOOT" ] || cp "$TRY_BOOT" "$dir/boot-line"
  [ -z "$TRY_STORED$TRY_MODE$TRY_OWNER" ] || board_try_flash "$dir"
  [ -z "$TRY_CARD" ] || mcopy -o -i "$dir/card.img" "$TRY_CARD" ::autorun.sh
  echo "$TRY_CARD_LOG" >"$dir/card-log-path"
  printf '%s\n' "$TRY_FLASH" "${TRY_TOOL:-$own}" "${TRY_STORED:-$BOARD_USED_CONFIG}" "${TRY_CARD:-$BOARD_AUTORUN}" \
    >"$dir/device"
  # The file that runs, for its note and its architecture; and the stored
  # file the first boot starts from, for its verdict.
  cp "${TRY_TOOL:-$BOARD_DIR/initramfs/stage/usr/sbin/reset_config}" "$dir/tool"
  cp "${TRY_STORED:-$BOARD_USED_CONFIG}" "$dir/stored-0"
}

# board_again DIR: the next boot of the device in DIR, on the disks its last
# boot left, in no state of its own, uncut, as a device's boot after it.
board_again() {  # board_again DIR [STATE...]
  local dir=$1 states
  shift
  [ -f "$dir/device" ] || { board_note "no device in $dir to boot again (scripts/board.sh try first)"; return 1; }
  states=$*
  board_try_boot "$dir" again "${states// /,}" 0
}

# The board's image with TRY_TOOL and TRY_STORED in place of its own: a
# second archive after the board's, whose files the kernel puts over those
# of the first, in DIR/initrd.
board_try_image() {
  local dir=$1 stage=$1/image
  mkdir -p "$stage/usr/sbin" "$stage/board"
  [ -z "$TRY_TOOL" ] || install -m 755 "$TRY_TOOL" "$stage/usr/sbin/reset_config"
  [ -z "$TRY_STORED" ] || install -m 644 "$TRY_STORED" "$stage/board/used.vesk"
  [ -z "$TRY_BOOT" ] || install -m 644 "$TRY_BOOT" "$stage/board/boot-line"
  {
    cat "$BOARD_DIR/initramfs/initrd.gz"
    (cd "$stage" && find . -type f | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9)
  } >"$dir/initrd"
  rm -rf "$stage"
}

# A flash with TRY_STORED stored, prepared as the board's own flashes are
# (board_flash_image), into DIR/flash.img.
board_try_flash() {
  local dir=$1 prepare=$1/prepare image=$1/initrd
  mkdir -p "$prepare"
  case $(board_flash "$TRY_FLASH" fs) in
    jffs2) erased_flash "$prepare/flash.img" ;;
    ubifs) board_ubi_image "$prepare/flash.img" ;;
  esac
  [ -f "$dir/initrd" ] || image=$BOARD_DIR/initramfs/initrd.gz
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  BOARD_INITRD=$image board_boot "$prepare" "$prepare/prepare.log" $(board_flash_args "$TRY_FLASH") \
    board.task=prepare board.mode="$TRY_MODE" board.owner="$TRY_OWNER"
  [ "$(board_value "$prepare/prepare.log" mount)" = ok ] ||
    { board_note "the $TRY_FLASH flash does not mount ($prepare/prepare.log)"; return 1; }
  mv "$prepare/flash.img" "$dir/flash.img"
}

# board_try_boot DIR KIND STATES CUT: the next boot of the device in DIR
# (KIND: try or again), in STATES (comma-separated), the power cut at the
# flash's operation CUT of the run (0: never), its console in
# DIR/boot-N.log (N in DIR/boots). Then what it left on the disks, read by a
# boot that reports it and does nothing else, on copies
# (DIR/report-N/report.log), so that the next boot finds the disks exactly
# as this one left them.
board_try_boot() {
  local dir=$1 n flash image=$BOARD_DIR/initramfs/initrd.gz report left
  n=$(($(cat "$dir/boots" 2>/dev/null || echo 0) + 1))
  flash=$(head -n1 "$dir/device")
  [ ! -f "$dir/initrd" ] || image=$dir/initrd
  echo "$2|$3|$4" >"$dir/boot-$n.what"
  echo "$n" >"$dir/boots"
  # A boot stopped by its watchdog or by Ctrl-C (which stops the emulator
  # alone) still has its disks read: what it left is what a maker wants.
  trap 'echo "Ctrl-C: the board is stopped, and its disks read" >"$dir/boot-$n.stopped"; \
    board_signal_own "$BOARD_WATCHDOG" ALRM' INT
  # shellcheck disable=SC2046 # the flash's arguments, one word each
  BOARD_INITRD=$image board_boot "$dir" "$dir/boot-$n.log" $(board_flash_args "$flash") board.task=try \
    board.states="$3" board.budget=$(($4 - 1)) 2>"$dir/boot-$n.note" ||
    [ -s "$dir/boot-$n.stopped" ] || cat "$dir/boot-$n.note" >"$dir/boot-$n.stopped"
  trap - INT
  cat "$dir/boot-$n.note" >&2
  board_blob "$dir/boot-$n.log" kernel-log "$dir/kernel-$n.log" || true
  report=$dir/report-$n
  mkdir -p "$report"
  cp "$dir/flash.img" "$dir/card.img" "$report/"
  left=$(cd "$dir" && sha256sum flash.img card.img)
  # shellcheck disable=SC2046
  board_boot "$report" "$report/report.log" $(board_flash_args "$flash") board.task=report \
    board.cardlog="$(cat "$dir/card-log-path" 2>/dev/null || true)" ||
    board_note "the boot that reads the disks did not end its task ($report/report.log)"
  rm "$report/flash.img" "$report/card.img"
  # Mounting a flash cut mid-write repairs it (UBIFS replays its journal):
  # read from the disks themselves, the report would change what the next
  # boot finds.
  if [ "$(cd "$dir" && sha256sum flash.img card.img)" != "$left" ]; then
    board_note "the disks of $dir changed while the boot that reads them ran: the next boot would not find them" \
      "as boot $n left them"
    return 1
  fi
  board_blob "$report/report.log" stored "$dir/stored-$n" || true
  board_blob "$report/report.log" kernel-log "$report/kernel.log" || true
}

# board_tool_note TOOL: the version note of the program TOOL, as
# "version V, factory sha256:DIGEST", or nothing where it has none.
board_tool_note() {
  local note
  note=$(grep -a -o '{"name":"reset_config"[^}]*}' "$1" | head -n1 || true)
  [ -n "$note" ] || return 0
  sed 's/.*"version":"\([^"]*\)".*"factory":"\([^"]*\)".*/version \1, factory \2/' <<<"$note"
}

# board_tool_arch_warning TOOL: a line when TOOL is not a program for this
# board's processor (its ELF class and machine), nothing when it is one.
board_tool_arch_warning() {
  local header found wanted=01:0028 name
  [ "$BOARD_ARCH" != arm64 ] || wanted=02:00b7
  header=$(od -An -tx1 -N20 "$1" | tr -d ' \n')
  [ "${header:0:8}" = 7f454c46 ] || { echo "warning: the tool is no ELF program: no release file"; return; }
  found=${header:8:2}:${header:38:2}${header:36:2}
  [ "$found" != "$wanted" ] || return 0
  case $found in
    01:0028) name='a 32-bit ARM program' ;;
    02:00b7) name='a 64-bit ARM (AArch64) program' ;;
    *) name="an ELF program of class ${found%:*}, machine 0x${found#*:}" ;;
  esac
  echo "warning: the tool is $name, not one for the $BOARD_ARCH board's processor: a device of its" \
    "kind may not run it (README.md: which release file for which device)"
}

# board_credential FILE KEY: the value the tool's lookup takes for KEY in
# FILE (docs/behaviour.md, the file format): the first line that begins
# with KEY, from the separator's length after it to its first CR; false
# where no line begins with KEY.
board_credential() {
  LC_ALL=C awk -v key="$2" -v skip="${#CONFIG_SEPARATOR}" 'index($0, key) == 1 {
    value = substr($0, length(key) + skip + 1); sub(/\r.*/, "", value)
    printf "%s", value; found = 1; exit } END { exit !found }' "$1"
}

# board_factory_digest FILE: the digest of FILE with its credentials' values
# taken out, as the version note's factory digest is of the factory file.
board_factory_digest() {
  LC_ALL=C awk -v user="$CONFIG_USER_NAME_KEY" -v password="$CONFIG_PASSWORD_KEY" -v separator="$CONFIG_SEPARATOR" '
    function blank(key,   rest) {
      if (done[key] || index($0, key separator) != 1) return
      rest = substr($0, length(key separator) + 1); sub(/^[^\r]*/, "", rest); $0 = key separator rest; done[key] = 1 }
    { blank(user); blank(password); print }' "$1" | sha256sum | cut -d' ' -f1
}

# board_carried BEFORE AFTER KEY: what became of KEY's value from the stored
# file BEFORE in the new file AFTER: carried over, empty (BEFORE had none),
# cut after N bytes (the lookup's bound), or lost.
board_carried() {
  local before after
  before=$(board_credential "$1" "$3" || true)
  after=$(board_credential "$2" "$3" || true)
  if [ -n "$before" ] && [ "$after" = "$before" ]; then echo "$3 carried over"
  elif [ -z "$before" ] && [ -z "$after" ]; then echo "$3 empty (none stored)"
  elif [ -n "$after" ] && [ "${before#"$after"}" != "$before" ]; then echo "$3 cut after ${#after} bytes"
  else echo "$3 lost"
  fi
}

# board_try_verdict DIR N: one line on what boot N of the device in DIR
# left: the stored file the one the boot found (old), the tool's factory
# file with the credentials (new, whole), or neither; each credential;
# whether the new file is alone in its folder; the card's script; whether
# the reset is done, still due at the next boot (the script is there), or
# lost. The factory digest is the tool's note's: a maker's own factory file
# is judged as the project's.
board_try_verdict() {
  local dir=$1 n=$2 report=$1/report-$2/report.log before=$1/stored-$(($2 - 1)) after=$1/stored-$2
  local stored script folder reset factory
  factory=$(board_tool_note "$dir/tool" | sed -n 's/.*factory sha256://p')
  script=$(board_value "$report" autorun)
  if [ "$(board_value "$report" mount)" != ok ]; then stored='no stored file: the flash does not mount'
  elif [ ! -f "$after" ]; then stored='no stored file'
  elif [ "$(board_factory_digest "$after")" = "$factory" ]; then
    stored="the stored file is the new one, whole; $(board_carried "$before" "$after" "$CONFIG_USER_NAME_KEY"), $(
      board_carried "$before" "$after" "$CONFIG_PASSWORD_KEY")"
  elif cmp -s "$before" "$after"; then stored='the stored file is the old one (as the boot found it)'
  else stored='the stored file is neither the old one nor the new one'
  fi
  folder=$(board_value "$report" files)
  if [ "$folder" = config.vesk ]; then folder='alone in its folder'; else folder="its folder holds ${folder:-nothing}"; fi
  case $(board_value "$dir/boot-$n.log" ran):$script:$stored in
    no:*) reset='no reset ran: no autorun.sh on the card' ;;
    *:present:*) reset='the reset still due at the next boot' ;;
    *:gone:*'the new one'*) reset='the reset done' ;;
    *:gone:*) reset='the reset lost: no boot will run it again' ;;
    *) reset='the card not read' ;;
  esac
  case $script in present) script=kept ;; gone) script=removed ;; *) script="not read" ;; esac
  echo "$stored; $folder; the card's script $script; $reset" >"$dir/verdict-$n"
  # The same in a few words, for a table's cell.
  stored=${stored#the stored file is }
  echo "${stored%%;*}, ${folder/its folder holds/folder:}, script $script, ${reset#the reset }" |
    sed 's/the new one, whole/new, whole/; s/the old one (as the boot found it)/old/; s/ alone in its folder/ alone/
      s/still due at the next boot/due/; s/lost: no boot will run it again/lost/' >"$dir/verdict-$n.short"
  echo "=== verdict: $(cat "$dir/verdict-$n")"
}

# board_try_cuts DIR: try's device made once in DIR/base, then an uncut
# run on a copy (DIR/uncut) to count the flash's operations, then on a copy
# each (DIR/cut-N) the run cut at each operation TRY_CUT names (all, or
# N-M), BOARD_JOBS at once, each followed by the next boot (board_again):
# one row a cut, with the reset's step at that moment (from the uncut run's
# counts at its first beep and at the card script's removal), what the cut
# left, what the next boot made of it, and whether that is a whole reset
# with nothing lost.
board_try_cuts() {
  local dir=$1 states total beep removed from to n points=()
  states=${TRY_STATES[*]} states=${states// /,}
  rm -rf "$dir"
  board_try_make "$dir/base"
  board_try_copy "$dir/base" "$dir/uncut"
  board_try_boot "$dir/uncut" try "$states" 0
  board_try_verdict "$dir/uncut" 1 >/dev/null
  total=$(board_value "$dir/uncut/boot-1.log" taken)
  beep=$(board_value "$dir/uncut/boot-1.log" taken-at-beep)
  removed=$(board_value "$dir/uncut/boot-1.log" taken-at-rm)
  [[ $total =~ ^[0-9]+$ ]] || { board_note "the uncut run reported no count ($dir/uncut/boot-1.log)"; return 1; }
  case $TRY_CUT in all) from=1 to=$total ;; *) from=${TRY_CUT%-*} to=${TRY_CUT#*-} ;; esac
  [ "$to" -le "$total" ] || to=$total
  [ "$from" -le "$to" ] || { echo "--- no cut: the run takes $total flash operations, fewer than $from"; return 0; }
  mapfile -t points < <(seq "$from" "$to")
  cut_trial() {
    board_try_copy "$dir/base" "$dir/cut-$1"
    board_try_boot "$dir/cut-$1" try "$states" "$1"
    board_try_verdict "$dir/cut-$1" 1 >/dev/null
    board_again "$dir/cut-$1"
    board_try_verdict "$dir/cut-$1" 2 >/dev/null
  }
  board_trials cut_trial "${points[@]}"
  echo "=== the $(head -n1 "$dir/base/device") flash, ${states:+${states//,/, }, }cut at each of the run's flash" \
    "operations $from to $to (of $total; an operation is a write or an erase): the reset's step then, what the" \
    "cut left, what the next boot made of it"
  printf '| %s | %s | %s | %s | %s |\n' operation step 'the cut left' 'the next boot left' holds '---' '---' '---' \
    '---' '---'
  for n in "${points[@]}"; do
    printf '| %s | %s | %s | %s | %s |\n' "$n" "$(board_cut_step "$n" "$beep" "$removed")" \
      "$(cat "$dir/cut-$n/verdict-1.short" 2>/dev/null || echo '(no verdict)')" \
      "$(cat "$dir/cut-$n/verdict-2.short" 2>/dev/null || echo '(no verdict)')" \
      "$(board_cut_holds "$dir/cut-$n" "$dir/uncut")"
  done
  echo "(the uncut run: $(cat "$dir/uncut/verdict-1.short"); each cut's boots and verdicts in $dir/cut-N)"
}

# board_try_copy FROM TO: a copy of the device FROM, not yet booted.
board_try_copy() {
  rm -rf "$2"
  cp -r "$1" "$2"
}

# board_cut_step N BEEP REMOVED: the reset's step when its flash operation
# N is cut, from the operations done by the first beep (BEEP) and by the
# card script's removal (REMOVED) in an uncut run.
board_cut_step() {
  if [ "$1" -le "${2:-0}" ]; then echo 'before the first beep'
  elif [ "$1" -le "${3:-0}" ]; then echo "the install, its operation $(($1 - $2)) of $(($3 - $2))"
  else echo "after the card's script went"
  fi
}

# board_cut_holds CUT UNCUT: yes when what the cut left is the old or the
# new file, and the next boot left what the uncut run did; else what fails.
board_cut_holds() {
  local left whole again
  left=$(cat "$1/verdict-1.short" 2>/dev/null || true)
  case $left in old,* | new,*) ;; *) echo "no: the cut left ${left:-nothing}"; return ;; esac
  case $left in *'script removed'*lost) echo 'no: the reset lost'; return ;; esac
  whole=$(cat "$2/verdict-1.short")
  again=$(cat "$1/verdict-2.short" 2>/dev/null || true)
  # A cut after the reset's last step leaves it done: the next boot runs nothing.
  if [ "$again" = "$whole" ] || { [ "$left" = "$whole" ] && [ "$again" = "${whole%done}no reset ran: no autorun.sh on the card" ]; }; then
    echo yes
  else echo 'no: the next boot did not end as an uncut run'
  fi
}

# board_try_show DIR: what the last boot of the device in DIR did, and what
# it left on the disks, as a person reads it.
board_try_show() {
  local dir=$1 n log report kind states cut flash tool stored card taken name card_log
  n=$(cat "$dir/boots")
  log=$dir/boot-$n.log report=$dir/report-$n/report.log
  IFS='|' read -r kind states cut <"$dir/boot-$n.what"
  { read -r flash; read -r tool; read -r stored; read -r card || card=$BOARD_AUTORUN; } <"$dir/device"
  echo "=== boot $n ($kind) of the device in $dir: the $flash flash, ${states:+${states//,/, }, }$(
    [ "$cut" = 0 ] && echo uncut || echo "the power cut at the flash's operation $cut")"
  [ "$kind" = again ] || echo "--- the stored configuration before: $stored; the card's script: $card"
  [ ! -f "$dir/boot-line" ] || { echo "--- the boot runs, in place of sh /mnt/sd/autorun.sh:"; cat "$dir/boot-line"; }
  echo "--- the tool: $tool, sha256 $(board_value "$log" tool), $(board_tool_note "$dir/tool" | grep . ||
    echo 'no version note')"
  if [ -s "$dir/boot-$n.stopped" ]; then
    echo "--- the boot did not end: $(head -n1 "$dir/boot-$n.stopped" | sed 's/^board: //')"
  elif [ "$(board_value "$log" ran)" != yes ]; then
    echo "--- no autorun.sh on the card: nothing ran"
  elif taken=$(board_cut_after "$log") && [ -n "$taken" ]; then
    echo "--- the power went at the flash's operation $((taken + 1)) of the run (a write or an erase, not done)"
    echo "--- no exit status: the power went first, and the kernel log with it (the script logs the tool's" \
      "lines once the tool has ended)"
  else
    [ "$cut" = 0 ] || echo "--- no power cut: the run ended after $(board_value "$log" taken) flash operations," \
      "before the operation $cut asked for"
    echo "--- the card script's lines, from the kernel log (dmesg)"
    if board_logged "$log" log "$dir/logged-$n"; then cat "$dir/logged-$n.tagged"; else echo '(none)'; fi
    echo "--- exit status of $([ -f "$dir/boot-line" ] && echo "the boot's line" || echo "autorun.sh (the tool's)"):" \
      "$(board_value "$log" status)"
    for name in stdout stderr; do
      board_blob "$log" "$name" "$dir/$name-$n" || continue
      [ ! -s "$dir/$name-$n" ] || { echo "--- the script's own $name"; cat "$dir/$name-$n"; }
    done
    echo "--- flash operations of the run: $(board_value "$log" taken)"
    board_blob "$log" buzzer "$dir/buzzer-$n" || : >"$dir/buzzer-$n"
    echo "--- the beeps: $(paste -sd, "$dir/buzzer-$n" | sed 's/,/, /g')"
  fi
  if board_blob "$report" folder "$dir/folder-$n"; then
    echo "--- ls -ln /mnt/mtd/config after the boot"
    cat "$dir/folder-$n"
  fi
  echo "--- the stored configuration (/mnt/mtd/config/config.vesk), read from the flash after the boot"
  if board_blob "$report" stored "$dir/stored-$n"; then cat "$dir/stored-$n"; else echo '(none)'; fi
  echo "--- /mnt/mtd/config holds: $(board_value "$report" files)"
  echo "--- the card's autorun.sh: $(board_value "$report" autorun)"
  card_log=$(cat "$dir/card-log-path")
  if [ -z "$card_log" ]; then
    echo "--- no card's log: the card's script keeps none on the card (--card-log names one)"
  else
    echo "--- the card's log ($card_log), read from the card after the boot"
    if board_blob "$report" card-log "$dir/card-log-$n"; then cat "$dir/card-log-$n"; else echo '(none)'; fi
  fi
  echo "(consoles: $log, $report; the kernel's logs: $dir/kernel-$n.log, ${report%/*}/kernel.log; disks:" \
    "$dir/flash.img, $dir/card.img)"
  board_tool_arch_warning "$dir/tool"
  board_try_verdict "$dir" "$n"
}
