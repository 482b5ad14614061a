// Why a step failed: what the tool was doing, and what the system said.
// A technician reads it in a device's log afterwards, so the failure lines
// name both, e.g. "unable to install config.vesk: renaming: read-only file
// system".
#pragma once

#include <cerrno>
#include <string_view>

#include "output.hpp"

namespace reset_config {

// The error number of a step that moved fewer bytes than it should without
// the system reporting an error (a file cut short under the run).
inline constexpr int kCutShort = 0;
// What stands at a file's path is no regular file (a folder, a link to none).
inline constexpr int kNotARegularFile = -1;

// How a step ended: done, or failed while doing `step` with `error`.
struct StepResult {
  std::string_view step;  // empty when the step was done
  int error = kCutShort;

  [[nodiscard]] bool done() const { return step.empty(); }
};

inline constexpr StepResult kStepDone{};

// A failure of `step`, with the error the last system call left in errno.
inline StepResult FailedAt(std::string_view step) { return {step, errno}; }

// The reason's text: the system's words for error, the same on every build
// whatever its C library ("error N" for a number the table lacks).
void WriteErrorText(Output& out, int error);

// Writes message (without its line feed), the failed step and its reason as
// one line.
void ReportFailure(Output& out, std::string_view message, StepResult failure);

}  // namespace reset_config
