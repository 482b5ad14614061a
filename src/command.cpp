#include "command.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reset_config {

namespace {

// Most commands end within milliseconds; sync can take seconds. A short poll
// keeps the steps close together and costs the device little.
constexpr Milliseconds kPollInterval = 10;

// The ignored signals that commands must get back at their defaults: those
// the tool ignores itself that were not ignored when it started.
sigset_t signals_to_restore;  // NOLINT(*-avoid-non-const-global-variables): set once, at start

// posix_spawn takes char* const[] for C's sake and never writes through it.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
char* Argument(const char* text) { return const_cast<char*>(text); }

pid_t StartShell(const char* command_line) {
  posix_spawnattr_t attributes;  // NOLINT(*-member-init): set up by posix_spawnattr_init
  if (posix_spawnattr_init(&attributes) != 0) {
    return -1;
  }
  posix_spawnattr_setsigdefault(&attributes, &signals_to_restore);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const std::array<char*, 4> arguments = {Argument("sh"), Argument("-c"), Argument(command_line),
                                          nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments.data(), environ) != 0) {
    child = -1;
  }
  posix_spawnattr_destroy(&attributes);
  return child;
}

// Polls rather than blocks, so that a command that never ends cannot hold
// the reset, with no signal or timer needed.
bool WaitForExit(pid_t child, Milliseconds wait) {
  const Milliseconds deadline = MonotonicNow() + wait;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // ECHILD: the tool was started with SIGCHLD ignored, and the kernel has
    // reaped the command already.
    if (ended < 0 && errno != EINTR) {
      return false;
    }
    const Milliseconds left = deadline - MonotonicNow();
    if (left <= 0) {
      return false;
    }
    Pause(std::min(left, kPollInterval));
  }
}

}  // namespace

void IgnoreWriteSignals() {
  sigemptyset(&signals_to_restore);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    struct sigaction before {};
    if (sigaction(signal, &ignore, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaddset(&signals_to_restore, signal);
    }
  }
}

bool RunCommand(const char* command_line, Milliseconds wait) {
  const pid_t child = StartShell(command_line);
  return child > 0 && WaitForExit(child, wait);
}

}  // namespace reset_config
