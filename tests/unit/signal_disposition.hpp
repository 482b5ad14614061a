// A signal's disposition set for as long as a test needs it, and the old one
// put back after: tests that ignore SIGPIPE or SIGXFSZ, as the tool does, or
// start a command with them as a caller might.
#pragma once

#include <csignal>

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

}  // namespace reset_config::testing
