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

// Sleeps for duration (up to 24 days), to its end: a signal that interrupts
// the sleep (the output's timer, a continue after a stop) does not cut it
// short, as the sleep goes on for the time it had left. Counted in a long:
// a division of 64 bits would be a call into libgcc on 32-bit ARM.
inline void Pause(Milliseconds duration) {
  const auto milliseconds = static_cast<long>(duration);
  timespec left{.tv_sec = static_cast<std::time_t>(milliseconds / 1000),
                .tv_nsec = milliseconds % 1000 * 1'000'000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace reset_config
