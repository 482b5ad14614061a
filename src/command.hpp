// Running the device's commands (buzzer, rm, sync) within a bound, and the
// signals the tool itself ignores while they run.
#pragma once

#include "clock.hpp"

namespace reset_config {

// A write that fails must come back to the tool as an error, which the step
// reports, and not end it without a word: a reader of its output that has
// gone (SIGPIPE), a file-size limit on the temporary file (SIGXFSZ). Called
// once, before anything is written.
void IgnoreWriteSignals();

// Runs command_line through "/bin/sh -c", as system() does, with the tool's
// environment, and waits at most `wait` for it. True when it exited with
// status 0 within that time. A command still running then is not stopped:
// it goes on by itself while the reset goes on. The command gets back the
// signal dispositions the tool was started with.
bool RunCommand(const char* command_line, Milliseconds wait);

}  // namespace reset_config
