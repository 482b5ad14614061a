// Time for the tool's waits: every wait of a reset has a bound, measured on
// the monotonic clock, which setting the date (at boot, say) does not move.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace reset_config {

using Milliseconds = std::int64_t;

inline Milliseconds MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Milliseconds{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Sleeps for duration, of any length, to its end: a signal that interrupts
// the sleep (the output's timer, a continue after a stop) does not cut it
// short.
inline void Pause(Milliseconds duration) {
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const Milliseconds nanoseconds = end.tv_nsec + (duration % 1000) * 1'000'000;
  end.tv_sec += static_cast<std::time_t>(duration / 1000 + nanoseconds / 1'000'000'000);
  end.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace reset_config
