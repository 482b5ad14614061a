// System calls that a signal interrupted: tried again, never taken as a
// failed step.
//
// The signals the tool catches (the output's ticks, SIGCONT) interrupt a
// call with EINTR. Each kind of wait takes that its own way, for its own
// reason:
// - a step's system call is tried again kInterruptedTries times at most
//   (Retried, and WriteText for each of its writes): the signal is no
//   failure of the step, and the limit keeps a storm of signals from
//   holding the reset;
// - a pause sleeps again without a limit (Pause, clock.hpp): it sleeps to a
//   fixed end, so no signal can stretch it, and it ends on time however
//   many come;
// - a write of the tool's lines tries again until its deadline
//   (WriteWithin, output.hpp): its own ticks interrupt it on purpose, to look
//   at the clock, so the deadline, not a count, says when to give up.
// A close is never tried again (CloseFile).
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>

#include <unistd.h>

namespace reset_config {

// One try of a system call, given what it needs; its result, -1 and errno
// when it failed.
using SystemCallTry = long (*)(const void* call);

// The tries of a call that a signal interrupts, the first one included.
inline constexpr int kInterruptedTries = 100;

// Tries again while the call fails with EINTR, kInterruptedTries in all
// (the first kind of wait above). One loop for every call, out of line: the
// device's binary stays small.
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

// Writes all of data to file, the one write-all loop: WriteText for the
// tool's files, WriteWithin for its lines. may_try(interrupted) is asked
// before each write, told whether the one before was interrupted (EINTR),
// and says whether to write (again): that is where each caller's way of
// taking EINTR lives. False when a write failed, with its errno; when one
// took nothing, with errno 0 (trying again would only spin); or when
// may_try said no.
template <typename MayTry>
bool WriteAll(int file, std::span<const char> data, MayTry may_try) {
  bool interrupted = false;
  while (!data.empty() && may_try(interrupted)) {
    const ssize_t written = write(file, data.data(), data.size());
    interrupted = written < 0 && errno == EINTR;
    if (written > 0) {
      data = data.subspan(static_cast<std::size_t>(written));
    } else if (!interrupted) {
      if (written == 0) {
        errno = 0;
      }
      return false;
    }
  }
  return data.empty();
}

// Closes file; true when it is closed. An interrupted close is no failure:
// Linux has released the descriptor by then (musl says 0, glibc EINTR), and
// closing it again could close another file.
inline bool CloseFile(int file) { return close(file) == 0 || errno == EINTR; }

}  // namespace reset_config
