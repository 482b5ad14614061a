// The process's signals, signal mask and real-time timer: taken over once,
// at start, and given back as they were to every command the reset runs.
#pragma once

namespace reset_config {

// Called once, first thing. For the tool itself, and for all its life:
// - SIGPIPE and SIGXFSZ ignored: a write that fails (a reader of its output
//   that has gone, a file-size limit on the temporary file) comes back as an
//   error that the step reports, instead of ending the tool without a word;
// - SIGALRM caught by a handler that does nothing and unblocked: the ticks
//   of StartTicking interrupt a write that blocks;
// - SIGCONT caught and unblocked: a wait learns that the tool was stopped;
// - the real-time timer (alarm, setitimer) stopped: one left running by the
//   caller would end the tool by SIGALRM half-way through a reset, or cut
//   its waits short; the tool's waits have their own bounds.
void TakeSignals();

// Puts back the dispositions and the mask the tool was given: called in a
// command's process before it starts the command, so that the command gets
// exactly what the tool got. Does nothing before TakeSignals.
void GiveBackSignals();

// SIGALRM every kOutputTick until StopTicking, to interrupt a blocked write.
void StartTicking();
void StopTicking();

// How often the tool has been continued after a stop (SIGSTOP or Ctrl-Z,
// then SIGCONT), counted from TakeSignals.
unsigned TimesContinued();

}  // namespace reset_config
