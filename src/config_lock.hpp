// One reset at a time: a run holds the stored configuration's folder locked
// from writing the temporary file until its install is on storage, so that
// runs started together never take each other's files.
#pragma once

#include "clock.hpp"

namespace reset_config {

// How the wait for the lock ended.
enum class LockState : unsigned char {
  kTaken,          // ours until released
  kNothingToLock,  // no folder to lock (or one that cannot be locked): going on as before
  kTimedOut,       // held by someone else for the whole wait: going on without it
};

// An exclusive flock on the folder itself: only those who may read the folder
// can lock it, nobody can plant it in our way as they could a lock file, and
// the kernel drops it when its holder dies, however it dies.
class ConfigLock {
 public:
  // Waits up to `wait` for the lock on folder; a missing folder is not
  // waited for.
  ConfigLock(const char* folder, Milliseconds wait);
  ~ConfigLock() { Release(); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ConfigLock(ConfigLock&&) = delete;
  ConfigLock& operator=(ConfigLock&&) = delete;

  [[nodiscard]] LockState state() const { return state_; }

  // Lets the next run in; what state() said stays as it was.
  void Release();

 private:
  int folder_ = -1;
  LockState state_ = LockState::kNothingToLock;
};

}  // namespace reset_config
