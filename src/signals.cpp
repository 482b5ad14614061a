#include "signals.hpp"

#include <array>
#include <csignal>
#include <cstddef>

#include <sys/time.h>

#include "bounds.hpp"

namespace reset_config {

namespace {

// The signals the tool sets for itself; the mask and the dispositions they
// had when it started, given back to the commands.
constexpr std::array kTakenSignals = {SIGPIPE, SIGXFSZ, SIGALRM, SIGCONT};

// A process's dispositions of kTakenSignals and its mask; taken once they
// have been recorded.
struct SignalState {
  std::array<struct sigaction, kTakenSignals.size()> actions{};
  sigset_t mask{};
  bool taken = false;
};
// NOLINTNEXTLINE(*-avoid-non-const-global-variables): set once, at start
SignalState given{};

// NOLINTNEXTLINE(*-avoid-non-const-global-variables): written by a handler
volatile std::sig_atomic_t times_continued = 0;

extern "C" void Interrupt(int /*signal*/) {}
extern "C" void CountContinue(int /*signal*/) { times_continued = times_continued + 1; }

void SetDisposition(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void TakeSignals() {
  sigprocmask(SIG_SETMASK, nullptr, &given.mask);
  for (std::size_t i = 0; i < kTakenSignals.size(); ++i) {
    sigaction(kTakenSignals[i], nullptr, &given.actions[i]);
  }
  given.taken = true;
  SetDisposition(SIGPIPE, SIG_IGN, 0);
  SetDisposition(SIGXFSZ, SIG_IGN, 0);
  // Without SA_RESTART: a write blocked on a full pipe or a stopped terminal
  // must return (EINTR), so that the clock can be looked at.
  SetDisposition(SIGALRM, Interrupt, 0);
  SetDisposition(SIGCONT, CountContinue, SA_RESTART);
  // The handler is in place first: an alarm due meanwhile is caught.
  StopTicking();
  sigset_t own = given.mask;
  sigdelset(&own, SIGALRM);
  sigdelset(&own, SIGCONT);
  sigprocmask(SIG_SETMASK, &own, nullptr);
}

void GiveBackSignals() {
  if (!given.taken) {
    return;
  }
  for (std::size_t i = 0; i < kTakenSignals.size(); ++i) {
    sigaction(kTakenSignals[i], &given.actions[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &given.mask, nullptr);
}

void StartTicking() {
  constexpr auto kTickMicroseconds = static_cast<suseconds_t>(kOutputTick * 1000);
  const itimerval ticks{.it_interval = {.tv_sec = 0, .tv_usec = kTickMicroseconds},
                        .it_value = {.tv_sec = 0, .tv_usec = kTickMicroseconds}};
  setitimer(ITIMER_REAL, &ticks, nullptr);
}

void StopTicking() {
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
}

unsigned TimesContinued() { return static_cast<unsigned>(times_continued); }

}  // namespace reset_config
