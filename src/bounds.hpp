// How long a reset waits for each thing it waits for: every wait has a
// bound, so that a run at boot always ends. When a command's bound has
// passed, the reset goes on without it (it is not stopped).
#pragma once

#include "clock.hpp"

namespace reset_config {

// A beep lasts a second or two; going on while it sounds costs nothing.
inline constexpr Milliseconds kBeepWait = 5'000;
// A whole reset holds the lock for well under a second; a lock held far
// longer is stuck, and the device must be reset all the same.
inline constexpr Milliseconds kLockWait = 10'000;
// Removing one file from the card takes milliseconds, and a slow card seconds.
inline constexpr Milliseconds kRemoveWait = 10'000;
// The pause before sync: after rm, or straight after an install that failed
// (the card's script is then kept, and rm not run).
inline constexpr Milliseconds kPauseBeforeSync = 1'000;
// sync writes whatever the device's programs left unwritten: the emulated
// board's UBIFS flash takes 2 s for 2 MiB, and a real NOR flash can be ten
// times slower than that, so its bound is far above any sync that merely
// takes its time: the closing beep must never come before the flash is
// written.
inline constexpr Milliseconds kSyncWait = 120'000;
// Each time the tool's own lines are written out. Far longer than any line
// takes on a working console (a 100-character line is a tenth of a second
// at 9600 baud), far shorter than anyone waits at boot. A run writes lines
// at two moments at most: before rm, and before sync or at its end.
inline constexpr Milliseconds kOutputWait = 1'000;
inline constexpr int kOutputMoments = 2;

// How often a command's end and the lock are looked at: most commands end
// within milliseconds and an install holds the lock for milliseconds, so a
// short poll keeps the steps close together at little cost to the device.
inline constexpr Milliseconds kPollInterval = 10;

// How often a write of the tool's lines that blocks is interrupted, so that
// the clock can be looked at.
inline constexpr Milliseconds kOutputTick = 50;

// The longest a run takes, whatever the device does, but for the flash's own
// time for the install's writes and flushes, which no program can interrupt,
// and time the tool spends stopped.
inline constexpr Milliseconds kLongestRun = kBeepWait + kLockWait + kRemoveWait + kPauseBeforeSync +
                                            kSyncWait + kBeepWait + kOutputMoments * kOutputWait;
static_assert(kLongestRun == 153'000, "the documents give the longest run as 153 s");

}  // namespace reset_config
