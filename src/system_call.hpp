// System calls that a signal interrupted: tried again, never taken as a
// failed step.
#pragma once

#include <cerrno>

#include <unistd.h>

namespace reset_config {

// Calls call() again while it fails with EINTR. A signal caught meanwhile
// (the output's timer, a continue) is no failure of the step; the tries are
// bounded all the same, so that a storm of signals cannot hold the reset.
template <typename Call>
auto Retried(Call call) {
  constexpr int kTries = 100;
  auto result = call();
  for (int tried = 1; result == -1 && errno == EINTR && tried < kTries; ++tried) {
    result = call();
  }
  return result;
}

// Closes file; true when it is closed. An interrupted close is no failure:
// Linux has released the descriptor by then (musl says 0, glibc EINTR), and
// closing it again could close another file.
inline bool CloseFile(int file) { return close(file) == 0 || errno == EINTR; }

}  // namespace reset_config
