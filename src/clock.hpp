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
// short, and none can stretch it. The sleep is to a fixed end on the
// monotonic clock, so that a restart asks for exactly what is left, however
// much time the signal took: a relative sleep restarted with its remainder
// loses that time at every signal, and a storm of them never lets it end.
// So it sleeps again after every signal, with neither Retried's limit of
// tries nor WriteWithin's deadline (system_call.hpp says how each wait takes
// EINTR).
// Counted in a long: a division of 64 bits would be a call into libgcc on
// 32-bit ARM.
inline void Pause(Milliseconds duration) {
  constexpr long kNanosecondsPerSecond = 1'000'000'000;
  const auto milliseconds = static_cast<long>(duration);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += static_cast<std::time_t>(milliseconds / 1000);
  end.tv_nsec += milliseconds % 1000 * 1'000'000;
  if (end.tv_nsec >= kNanosecondsPerSecond) {
    end.tv_nsec -= kNanosecondsPerSecond;
    ++end.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
  }
}

}  // namespace reset_config
