// Waiting within a bound: for a command to end, for the lock, for a write.
#pragma once

#include <algorithm>

#include "clock.hpp"
#include "signals.hpp"

namespace reset_config {

// The end of a bound on the monotonic clock. Time the tool spends stopped
// (SIGSTOP or Ctrl-Z, then SIGCONT) is not counted: a job's commands are
// stopped with it, and a command found late for that alone would be a
// false failure. The caller looks every `look_interval` while the tool
// runs, so where a continue came between two looks more than two intervals
// apart, whatever their gap exceeds one interval by is time stopped, and is
// added to the bound. A gap of up to two intervals is a look that came a
// little late (the look itself takes time, a busy processor more), not a
// stop: a continue that stopped nothing (one sent again and again) adds
// nothing.
class Deadline {
 public:
  // The clock counts whole milliseconds, and the start may lie anywhere in
  // its first one: one more makes a wait never shorter than its bound.
  Deadline(Milliseconds bound, Milliseconds look_interval)
      : look_interval_(look_interval),
        last_look_(MonotonicNow()),
        end_(last_look_ + bound + 1),
        continued_(TimesContinued()) {}

  // One look of the caller's: moves the end out by the time stopped since
  // the last look, then gives the time left, 0 or less once the bound has
  // passed.
  Milliseconds LookAtClock() {
    const Milliseconds now = MonotonicNow();
    if (const unsigned continued = TimesContinued(); continued != continued_) {
      continued_ = continued;
      if (const Milliseconds gap = now - last_look_; gap > 2 * look_interval_) {
        end_ += gap - look_interval_;
      }
    }
    last_look_ = now;
    return end_ - now;
  }

 private:
  Milliseconds look_interval_;
  Milliseconds last_look_;
  Milliseconds end_;
  unsigned continued_;
};

// Asks done() every `every` until it says yes, within bound; false when the
// bound passed first. done() is always asked once more after the last
// pause, so that what ended meanwhile is seen. Polls rather than blocks:
// something that never ends cannot hold the reset.
template <typename Done>
bool PollUntil(Milliseconds bound, Milliseconds every, Done done) {
  Deadline deadline{bound, every};
  for (;;) {
    if (done()) {
      return true;
    }
    const Milliseconds left = deadline.LookAtClock();
    if (left <= 0) {
      return false;
    }
    Pause(std::min(left, every));
  }
}

}  // namespace reset_config
