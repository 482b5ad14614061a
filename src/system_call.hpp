// System calls that a signal interrupted: tried again, never taken as a
// failed step.
#pragma once

#include <cerrno>

#include <unistd.h>

namespace reset_config {

// One try of a system call, given what it needs; its result, -1 and errno
// when it failed.
using SystemCallTry = long (*)(const void* call);

// Tries again while the call fails with EINTR. A signal caught meanwhile
// (the output's timer, a continue) is no failure of the step; the tries are
// bounded all the same, so that a storm of signals cannot hold the reset.
// One loop for every call, out of line: the device's binary stays small.
long TryUntilNotInterrupted(SystemCallTry try_once, const void* call);

// Calls call() again while it fails with EINTR (TryUntilNotInterrupted).
template <typename Call>
auto Retried(Call call) {
  using Result = decltype(call());
  const SystemCallTry try_once = [](const void* c) {
    return static_cast<long>((*static_cast<const Call*>(c))());
  };
  return static_cast<Result>(TryUntilNotInterrupted(try_once, &call));
}

// Closes file; true when it is closed. An interrupted close is no failure:
// Linux has released the descriptor by then (musl says 0, glibc EINTR), and
// closing it again could close another file.
inline bool CloseFile(int file) { return close(file) == 0 || errno == EINTR; }

}  // namespace reset_config
