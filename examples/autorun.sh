#!/bin/sh
# autorun.sh: put on a device's memory card, as /mnt/sd/autorun.sh, it resets
# the device to its factory configuration, keeping the FTP user name and
# password, the next time the device boots with the card in. The device's
# boot runs it as root (the reset writes the flash); the tool removes this
# file from the card once the new configuration is on the flash, so that
# the reset happens once.
#
# Nobody watches a boot, so the tool's lines (its own and those of the
# commands it runs, such as rm) and its exit status go to the kernel log,
# where `dmesg` shows them, tagged "reset_config[PID]:". Any Linux device has
# a kernel log, in memory, with no daemon to run; a syslogd that reads it
# (BusyBox's klogd, or syslogd where it is started) keeps the lines in its
# files as well. Where /dev/kmsg cannot be written, they go to standard
# output instead.
#
# Exit status 0: the whole reset happened. 255: a step failed, and the line
# before the status says which. Nothing is done about 255 here: when the new
# configuration could not be installed, the tool keeps this file on the card,
# and the next boot runs the reset again.
#
# Plain POSIX sh, as BusyBox's ash runs it.

TOOL=/usr/sbin/reset_config

# log LINE: one line into the kernel log, at level 5 (notice), tagged. Each
# line is a write of its own on a /dev/kmsg opened for it: the kernel keeps a
# write as one line, and limits how many lines one opening may write.
log() {
  printf '<5>reset_config[%s]: %s\n' "$$" "$1" >/dev/kmsg 2>/dev/null ||
    printf 'reset_config[%s]: %s\n' "$$" "$1"
}

# The tool's lines are kept in a file of their own (mktemp: never through a
# link someone planted in /tmp) rather than read from a pipe: a command the
# tool stopped waiting for (a buzzer that hangs) would hold a pipe open after
# the tool has ended, and the boot with it. Where no such file can be made,
# the tool runs all the same, its lines wherever the boot's output goes.
main() {
  if out=$(mktemp /tmp/reset_config.XXXXXX 2>/dev/null); then
    "$TOOL" >"$out" 2>&1
    status=$?
    while IFS= read -r line; do
      log "$line"
    done <"$out"
    rm -f "$out"
  else
    "$TOOL"
    status=$?
  fi
  log "exit status $status"
  return "$status"
}

# The tool removes this file while it runs: the shell has read this whole
# line, and everything above it, before the file goes.
main; exit $?
