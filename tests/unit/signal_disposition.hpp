// The process's signals as a test needs them, put back as they were after:
// a signal's disposition or mask as a caller might start the tool with it,
// or all of them as the tool itself sets them.
#pragma once

#include <csignal>

#include "signals.hpp"

namespace reset_config::testing {

class SignalDisposition {
 public:
  SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(signal_, &action, &before_);
  }
  ~SignalDisposition() { sigaction(signal_, &before_, nullptr); }
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;
  SignalDisposition(SignalDisposition&&) = delete;
  SignalDisposition& operator=(SignalDisposition&&) = delete;

 private:
  int signal_;
  struct sigaction before_ {};
};

// The process's signals taken over as the tool takes them at start, for as
// long as a test needs it, and given back after.
class TakenSignals {
 public:
  TakenSignals() { TakeSignals(); }
  ~TakenSignals() { GiveBackSignals(); }
  TakenSignals(const TakenSignals&) = delete;
  TakenSignals& operator=(const TakenSignals&) = delete;
  TakenSignals(TakenSignals&&) = delete;
  TakenSignals& operator=(TakenSignals&&) = delete;
};

// SIGALRM blocked for as long as it lives, as a caller may start the tool.
class AlarmBlocked {
 public:
  AlarmBlocked() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &before_);
  }
  ~AlarmBlocked() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  AlarmBlocked(const AlarmBlocked&) = delete;
  AlarmBlocked& operator=(const AlarmBlocked&) = delete;
  AlarmBlocked(AlarmBlocked&&) = delete;
  AlarmBlocked& operator=(AlarmBlocked&&) = delete;

 private:
  sigset_t before_{};
};

}  // namespace reset_config::testing
