#include "command.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Nobody answers a prompt at boot: a command that asks (BusyBox rm, for a
// file it may not write, when its input is a terminal) would wait for ever
// at a console, and take the next line typed there. /dev/null is opened so
// that the open itself cannot wait (a FIFO with no writer there, on an image
// made by hand) nor give the command a terminal, and kept only where
// reading it cannot wait either: the null device itself, or a plain file.
// Otherwise no input at all serves as well.
bool CannotWaitToRead(int file) {
  const dev_t kNullDevice = makedev(1, 3);
  struct stat status;  // NOLINT(*-member-init): filled by fstat
  return fstat(file, &status) == 0 &&
         (S_ISREG(status.st_mode) || (S_ISCHR(status.st_mode) && status.st_rdev == kNullDevice));
}

void GiveNoInput() {
  // NOLINTNEXTLINE(*-vararg): no mode
  const int nothing = open("/dev/null", O_RDONLY | O_NONBLOCK | O_NOCTTY);
  const bool kept = CannotWaitToRead(nothing);
  if (nothing != STDIN_FILENO) {
    if (kept) {
      dup2(nothing, STDIN_FILENO);
    }
    close(nothing);
  }
  if (!kept) {
    close(STDIN_FILENO);
  }
}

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
    GiveNoInput();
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
    // reaped the command already; its status is gone. Any other failure
    // says nothing of the command: it is looked at again.
    return reaped < 0 && errno == ECHILD;
  };
  return PollUntil(wait, kPollInterval, ended) && succeeded;
}

}  // namespace reset_config
