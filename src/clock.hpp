// Time for the tool's waits: every wait of a reset has a bound, measured on
// the monotonic clock, which setting the date (at boot, say) does not move.
#pragma once

#include <cstdint>
#include <ctime>

namespace reset_config {

using Milliseconds = std::int64_t;

inline Milliseconds MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Milliseconds{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// A pause of less than a second, between two polls of something awaited.
inline void Pause(Milliseconds duration) {
  const timespec pause{.tv_sec = 0, .tv_nsec = static_cast<long>(duration * 1'000'000)};
  nanosleep(&pause, nullptr);
}

}  // namespace reset_config
