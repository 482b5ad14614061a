#include "command.hpp"

#include <array>
#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include "bounds.hpp"
#include "signals.hpp"
#include "wait.hpp"

namespace reset_config {

namespace {

// execve takes char* const[] for C's sake and never writes through it.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
char* Argument(const char* text) { return const_cast<char*>(text); }

// The shell in a process of its own; -1 when none can be made. fork rather
// than posix_spawn: the command's process puts back the signals the tool
// was given, ignored ones included (posix_spawn can only set them to their
// defaults), and the tool does not wait for the shell to start.
pid_t StartShell(const char* command_line) {
  const std::array<char*, 4> arguments = {Argument("sh"), Argument("-c"), Argument(command_line),
                                          nullptr};
  const pid_t child = fork();
  if (child == 0) {
    GiveBackSignals();
    execve("/bin/sh", arguments.data(), environ);
    _exit(127);  // as the shell says of a command it cannot find
  }
  return child;
}

}  // namespace

bool RunCommand(const char* command_line, Milliseconds wait) {
  const pid_t child = StartShell(command_line);
  if (child < 0) {
    return false;
  }
  bool succeeded = false;
  const auto ended = [child, &succeeded] {
    int status = 0;
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child) {
      succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return true;
    }
    // ECHILD: the tool was started with SIGCHLD ignored, and the kernel has
    // reaped the command already; its status is gone.
    return reaped < 0 && errno != EINTR;
  };
  return PollUntil(wait, kPollInterval, ended) && succeeded;
}

}  // namespace reset_config
