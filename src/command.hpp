// Running the device's commands (buzzer, rm, sync) within a bound.
#pragma once

#include "clock.hpp"

namespace reset_config {

// Runs command_line through "/bin/sh -c", as system() does, with the tool's
// environment and with the signal dispositions and mask the tool was given
// (GiveBackSignals), and waits at most `wait` for it (time the tool spends
// stopped not counted). True when it exited with status 0 within that time.
// A command still running then is not stopped: it goes on by itself while
// the reset goes on. The command is started without waiting for the shell
// to load: a stuck start counts against the bound too.
bool RunCommand(const char* command_line, Milliseconds wait);

}  // namespace reset_config
