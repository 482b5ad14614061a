#include "config_lock.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "clock.hpp"

namespace reset_config {

namespace {

// Another run holds the lock for its install alone, a few milliseconds; a
// short poll lets the waiting runs in soon after, at little cost to the device.
constexpr Milliseconds kPollInterval = 5;

// Polls rather than blocks: a holder that never lets go (a stuck run, another
// program's flock) must not stop the reset, and no signal or timer is needed.
LockState WaitForLock(int folder, Milliseconds wait) {
  const Milliseconds deadline = MonotonicNow() + wait;
  while (flock(folder, LOCK_EX | LOCK_NB) != 0) {
    // A file system without flock is no reason to stop the reset either.
    if (errno != EWOULDBLOCK) {
      return LockState::kNothingToLock;
    }
    const Milliseconds left = deadline - MonotonicNow();
    if (left <= 0) {
      return LockState::kTimedOut;
    }
    Pause(std::min(left, kPollInterval));
  }
  return LockState::kTaken;
}

}  // namespace

ConfigLock::ConfigLock(const char* folder, int wait_ms)
    // Close-on-exec: a command the reset runs must not inherit the folder,
    // and with it the lock.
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
