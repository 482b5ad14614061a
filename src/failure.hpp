// Why a step failed: what the tool was doing, and what the system said.
// A technician reads it in a device's log afterwards, so the failure lines
// name both, e.g. "unable to install config.vesk: renaming: read-only file
// system".
#pragma once

#include <cerrno>
#include <string_view>

#include "output.hpp"

namespace reset_config {

// Causes the tool finds itself, where the system reported no error, in
// Failure::error beside the system's error numbers: below zero, where no
// error number lies, so that no error number, not even the 0 a call that
// set none leaves in errno, reads as one of them. (A field of their own
// would cost 268 bytes on armel-static, and a page of its file.)
// A step moved fewer bytes than it should (a file cut short under the run).
inline constexpr int kCutShort = -1;
// What stands at a file's path is no regular file (a folder, a link to none).
inline constexpr int kNotARegularFile = -2;

// Which step failed, and why: an error number, or one of the causes above.
struct Failure {
  std::string_view step;
  int error = 0;
};

// Records that step failed with error; false, for the caller to return.
inline bool Fail(Failure& failure, std::string_view step, int error) {
  failure = {step, error};
  return false;
}

// The same, with the error the last system call left in errno.
bool FailWithErrno(Failure& failure, std::string_view step);

// The reason's text: the system's words for error, the same on every build
// whatever its C library ("error N" for a number the table lacks).
void WriteErrorText(Output& out, int error);

// Writes message (without its line feed), the failed step and its reason as
// one line.
void ReportFailure(Output& out, std::string_view message, Failure failure);

}  // namespace reset_config
