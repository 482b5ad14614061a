#include "config_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bounds.hpp"
#include "system_call.hpp"
#include "wait.hpp"

namespace reset_config {

namespace {

// A holder that never lets go (a stuck run, another program's flock) must
// not stop the reset: the lock is polled for, within the wait.
LockState WaitForLock(int folder, Milliseconds wait) {
  LockState state = LockState::kTimedOut;
  const auto settled = [folder, &state] {
    if (Retried([folder] { return flock(folder, LOCK_EX | LOCK_NB); }) == 0) {
      state = LockState::kTaken;
      return true;
    }
    // A file system without flock is no reason to stop the reset either.
    if (errno != EWOULDBLOCK) {
      state = LockState::kNothingToLock;
      return true;
    }
    return false;
  };
  PollUntil(wait, kPollInterval, settled);
  return state;
}

}  // namespace

ConfigLock::ConfigLock(const char* folder, Milliseconds wait)
    // Close-on-exec: a command the reset runs must not inherit the folder,
    // and with it the lock.
    // NOLINTNEXTLINE(*-vararg): no mode
    : folder_(Retried([folder] { return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); })) {
  if (folder_ < 0) {
    return;
  }
  state_ = WaitForLock(folder_, wait);
  if (state_ != LockState::kTaken) {
    Release();
  }
}

void ConfigLock::Release() {
  if (folder_ >= 0) {
    CloseFile(folder_);
    folder_ = -1;
  }
}

}  // namespace reset_config
