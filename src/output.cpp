#include "output.hpp"

#include <cerrno>
#include <csignal>

#include <sys/time.h>
#include <unistd.h>

namespace reset_config {

namespace {

// Far longer than any line takes on a working console (a 100-character line
// is a tenth of a second at 9600 baud), far shorter than anyone waits at boot.
constexpr Milliseconds kOutputWait = 1000;

// How often a blocked write is interrupted to look at the clock.
constexpr suseconds_t kTickMicroseconds = 50'000;

extern "C" void Interrupt(int /*signal*/) {}

// SIGALRM at every tick until StopTicking. Its handler does nothing, and is
// set without SA_RESTART, so that a write blocked on a full pipe or a stopped
// terminal returns (EINTR) and the clock can be looked at. A descriptor of
// our own that never blocks is no choice: O_NONBLOCK belongs to the open
// file, which the caller and the commands share.
void StartTicking() {
  struct sigaction interrupt {};
  interrupt.sa_handler = Interrupt;
  sigaction(SIGALRM, &interrupt, nullptr);
  sigset_t alarm;  // NOLINT(*-member-init): set up by sigemptyset
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  const itimerval ticks{.it_interval = {.tv_sec = 0, .tv_usec = kTickMicroseconds},
                        .it_value = {.tv_sec = 0, .tv_usec = kTickMicroseconds}};
  setitimer(ITIMER_REAL, &ticks, nullptr);
}

void StopTicking() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

ssize_t WriteToOutput(void* /*cookie*/, const char* data, std::size_t size) {
  WriteWithin(STDOUT_FILENO, {data, size}, kOutputWait);
  // Taken as all written even when given up, so that the stream keeps
  // nothing back to try again at the next flush or at exit.
  return static_cast<ssize_t>(size);
}

}  // namespace

bool WriteWithin(int file, std::span<const char> data, Milliseconds wait) {
  const Milliseconds deadline = MonotonicNow() + wait;
  StartTicking();
  while (!data.empty() && MonotonicNow() < deadline) {
    const ssize_t written = write(file, data.data(), data.size());
    if (written > 0) {
      data = data.subspan(static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EINTR) {
      break;
    }
  }
  StopTicking();
  return data.empty();
}

std::FILE* OpenOutput() {
  const cookie_io_functions_t functions{
      .read = nullptr, .write = WriteToOutput, .seek = nullptr, .close = nullptr};
  return fopencookie(nullptr, "w", functions);
}

}  // namespace reset_config
