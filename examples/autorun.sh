#!/bin/sh
# autorun.sh: put on a device's memory card, as /mnt/sd/autorun.sh, it resets
# the device to its factory configuration, keeping the FTP user name and
# password, the next time the device boots with the card in. The device's
# boot runs it as root (the reset writes the flash); the tool removes this
# file from the card once the new configuration is on the flash, so that
# the reset happens once.
#
# Nobody watches a boot, so the tool's lines (its own and those of the
# commands it runs, such as rm) and its exit status go to two logs, tagged
# "reset_config[PID]:" (this script's PID, one for all the lines of a run):
# - the kernel log, where `dmesg` shows them: any Linux device has one, in
#   memory, with no daemon to run (a syslogd that reads it keeps the lines
#   in its files as well). Only where /dev/kmsg is the kernel's character
#   device: written elsewhere, it would be made a plain file. Where it is
#   none, or cannot be written, the lines go to standard output instead;
# - a log that lasts, on the card (CARD_LOG), where a technician reads it on
#   a PC: each run appends a line when it begins, with the date and the time
#   since boot, and the same lines as the kernel log once the tool has ended.
#   A run that began and never logged its exit status lost its power.
# The password is in neither: the tool masks it, and nothing else is logged.
# A log that cannot be written (a read-only or full card, a /tmp that cannot
# hold the tool's lines) changes nothing of the reset or of its exit status;
# the other log says why.
#
# Exit status 0: the whole reset happened. 255: a step failed, and the line
# before the status says which. Nothing is done about 255 here but a sound
# (FAILURE_SOUND): when the new configuration could not be installed, the
# tool keeps this file on the card, and the next boot runs the reset again.
#
# Plain POSIX sh, as BusyBox's ash runs it.

# What a device maker may change.
TOOL=/usr/sbin/reset_config
# The log that lasts, appended at every run; empty: none.
CARD_LOG=/mnt/sd/reset_config.log
# yes: a failed reset (any exit status but 0) ends with a sound of its own,
# failure_sound below, after the tool's own beeps, which are the same
# whether the reset failed or not; no: the tool's beeps alone.
FAILURE_SOUND=yes

# Three short beeps, a second apart: a reset itself beeps "-t 3" when it
# begins and "-t 5" when it ends.
failure_sound() {
  buzzer -t 1
  sleep 1
  buzzer -t 1
  sleep 1
  buzzer -t 1
}

# log LINE: one line into the kernel log at level 5 (notice), or onto
# standard output where that fails, and onto the card's log. Each line is a
# write of its own on a /dev/kmsg opened for it: the kernel keeps a write as
# one line, and limits how many lines one opening may write. A write that
# fails says nothing: the braces' 2>/dev/null takes the shell's complaint
# about a file it cannot open.
log() {
  { [ -c /dev/kmsg ] && printf '<5>reset_config[%s]: %s\n' "$$" "$1" >/dev/kmsg; } 2>/dev/null ||
    printf 'reset_config[%s]: %s\n' "$$" "$1"
  [ -z "$CARD_LOG" ] || { printf 'reset_config[%s]: %s\n' "$$" "$1" >>"$CARD_LOG"; } 2>/dev/null || :
}

# begin_card_log: the run's first line on the card, flushed before the tool
# starts, so that a run whose power goes before its end leaves that line
# alone. Where the card cannot take it, the kernel log says why, and the
# card is left alone for the run. (echo, as BusyBox's printf does not say
# why a write failed.)
begin_card_log() {
  [ -n "$CARD_LOG" ] || return 0
  { read -r uptime _ </proc/uptime; } 2>/dev/null || uptime='?'
  if why=$({ echo "reset_config[$$]: begins $(date '+%Y-%m-%d %H:%M:%S' 2>/dev/null), $uptime s after boot" \
    >>"$CARD_LOG"; } 2>&1); then
    flush_card_log
    return 0
  fi
  card_log=$CARD_LOG
  CARD_LOG=
  log "no log on the card: $card_log cannot be written (${why##*: })"
}

# flush_card_log: the card's log put on the card now, not at the kernel's
# next write-back (`sync FILE` flushes that file alone; a BusyBox too old to
# take a file flushes all). The flush runs on by itself, its output nowhere,
# and is waited for 2 s at most: a card that hangs must not hold the boot.
# (BusyBox's shell runs sync as its own applet, in its own process, unless
# it runs in the background.)
flush_card_log() {
  sync "$CARD_LOG" >/dev/null 2>&1 </dev/null &
  flush=$!
  waited=0
  while [ "$waited" -lt 20 ] && kill -0 "$flush" 2>/dev/null; do
    sleep 0.1 2>/dev/null || sleep 1
    waited=$((waited + 1))
  done
}

# output_file: a new file in /tmp for the tool's lines, its path in out
# (mktemp: never through a link someone planted there); false where /tmp
# cannot hold one, the reason in why. A full /tmp lets mktemp make the file
# but takes no line: a first line tells.
output_file() {
  out=$(mktemp /tmp/reset_config.XXXXXX 2>&1) || { why=$out; return 1; }
  why=$({ echo reset_config >"$out"; } 2>&1) && return 0
  rm -f "$out"
  return 1
}

# The tool's lines are kept in a file rather than read from a pipe: a command
# the tool stopped waiting for (a buzzer that hangs) would hold a pipe open
# after the tool has ended, and the boot with it. Where /tmp cannot hold the
# file, the tool runs all the same, its lines wherever the boot's output
# goes. The status is the tool's, taken at once.
# The tool's standard input is /dev/null, never the boot's: a boot script
# may run with a terminal there (a BusyBox rcS has the console), and a
# command of the tool's that finds a terminal may ask it something and wait
# for an answer nobody gives (BusyBox's rm asks before it removes a file it
# cannot write, as on a locked card).
main() {
  begin_card_log
  if output_file; then
    "$TOOL" >"$out" 2>&1 </dev/null
    status=$?
    while IFS= read -r line || [ -n "$line" ]; do
      log "$line"
    done <"$out"
    rm -f "$out"
  else
    log "no file in /tmp for the tool's lines (${why##*: }): they go to standard output"
    "$TOOL" </dev/null
    status=$?
  fi
  log "exit status $status"
  # The sound may not hold the boot (a buzzer that hangs): it runs on by
  # itself, its output nowhere. The card's log is flushed again, with the
  # run's lines: the power may go soon after the last beep.
  if [ "$status" != 0 ] && [ "$FAILURE_SOUND" = yes ]; then
    failure_sound >/dev/null 2>&1 </dev/null &
  fi
  [ -z "$CARD_LOG" ] || flush_card_log
  return "$status"
}

# The tool removes this file while it runs: the shell has read this whole
# line, and everything above it, before the file goes.
main; exit $?
