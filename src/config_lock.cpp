#include "config_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace reset_config {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// Another run holds the lock for its install alone, a few milliseconds; a
// short poll lets the waiting runs in soon after, at little cost to the device.
constexpr std::int64_t kPollInterval = 5 * kNanosecondsPerMillisecond;

// Nanoseconds on the monotonic clock: setting the date at boot must not
// stretch or cut the wait.
std::int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void Pause(std::int64_t nanoseconds) {
  const timespec duration{.tv_sec = 0, .tv_nsec = static_cast<long>(nanoseconds)};
  nanosleep(&duration, nullptr);
}

enum class Attempt : unsigned char { kTaken, kBusy, kFailed };

Attempt TryLock(int folder) {
  if (flock(folder, LOCK_EX | LOCK_NB) == 0) {
    return Attempt::kTaken;
  }
  return errno == EWOULDBLOCK ? Attempt::kBusy : Attempt::kFailed;
}

// Polls rather than blocks: a holder that never lets go (a stuck run, another
// program's flock) must not stop the reset, and no signal or timer is needed.
LockState WaitForLock(int folder, int wait_ms) {
  const std::int64_t deadline = Now() + wait_ms * kNanosecondsPerMillisecond;
  for (;;) {
    const Attempt attempt = TryLock(folder);
    if (attempt != Attempt::kBusy) {
      // A file system without flock is no reason to stop the reset either.
      return attempt == Attempt::kTaken ? LockState::kTaken : LockState::kNothingToLock;
    }
    const std::int64_t left = deadline - Now();
    if (left <= 0) {
      return LockState::kTimedOut;
    }
    Pause(std::min(left, kPollInterval));
  }
}

}  // namespace

ConfigLock::ConfigLock(const char* folder, int wait_ms)
    // Not a child's to keep: the commands the reset runs must never hold it.
    : folder_(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {  // NOLINT(*-vararg): no mode
  if (folder_ < 0) {
    return;
  }
  state_ = WaitForLock(folder_, wait_ms);
  if (state_ != LockState::kTaken) {
    Release();
  }
}

void ConfigLock::Release() {
  if (folder_ >= 0) {
    close(folder_);
    folder_ = -1;
  }
}

}  // namespace reset_config
