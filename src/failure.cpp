#include "failure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace reset_config {

namespace {

struct ErrorName {
  int error;
  std::string_view text;  // cppcheck-suppress unusedStructMember ; read through find_if
};

// The errors a reset meets on a device: its flash, its /tmp, what stands at
// its paths, a signal, a lack of memory. Worded as the C libraries word them,
// in lower case as the line goes on after a colon.
constexpr std::array kErrorNames = {
    ErrorName{kCutShort, "cut short"},
    ErrorName{kNotARegularFile, "not a regular file"},
    ErrorName{EPERM, "operation not permitted"},
    ErrorName{ENOENT, "no such file or directory"},
    ErrorName{EINTR, "interrupted system call"},
    ErrorName{EIO, "input/output error"},
    ErrorName{EBADF, "bad file descriptor"},
    ErrorName{EAGAIN, "resource temporarily unavailable"},
    ErrorName{ENOMEM, "out of memory"},
    ErrorName{EACCES, "permission denied"},
    ErrorName{EBUSY, "device or resource busy"},
    ErrorName{EEXIST, "file exists"},
    ErrorName{EXDEV, "invalid cross-device link"},
    ErrorName{ENOTDIR, "not a directory"},
    ErrorName{EISDIR, "is a directory"},
    ErrorName{EINVAL, "invalid argument"},
    ErrorName{ENFILE, "too many open files in system"},
    ErrorName{EMFILE, "too many open files"},
    ErrorName{ETXTBSY, "text file busy"},
    ErrorName{EFBIG, "file too large"},
    ErrorName{ENOSPC, "no space left on device"},
    ErrorName{EROFS, "read-only file system"},
    ErrorName{EMLINK, "too many links"},
    ErrorName{ENAMETOOLONG, "file name too long"},
    ErrorName{ENOSYS, "function not implemented"},
    ErrorName{ENOTEMPTY, "directory not empty"},
    ErrorName{ELOOP, "too many levels of symbolic links"},
    ErrorName{EOVERFLOW, "value too large for defined data type"},
    ErrorName{EUCLEAN, "structure needs cleaning"},
    ErrorName{EDQUOT, "disk quota exceeded"},
};

// A number in decimal digits, by subtraction: no division, which on 32-bit
// ARM without a divide instruction would be a call into libgcc.
void WriteDecimal(Output& out, unsigned value) {
  constexpr std::array<unsigned, 10> kPowers = {
      1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
  bool started = false;
  for (const unsigned power : kPowers) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      ++digit;
    }
    started = started || digit != '0' || power == 1;
    if (started) {
      out.Write({&digit, 1});
    }
  }
}

}  // namespace

bool FailWithErrno(Failure& failure, std::string_view step) { return Fail(failure, step, errno); }

void WriteErrorText(Output& out, int error) {
  const auto* const name = std::find_if(kErrorNames.begin(), kErrorNames.end(),
                                        [error](const ErrorName& n) { return n.error == error; });
  if (name != kErrorNames.end()) {
    out.Write(name->text);
    return;
  }
  out.Write("error ");
  WriteDecimal(out, static_cast<unsigned>(error));
}

void ReportFailure(Output& out, std::string_view message, Failure failure) {
  out.Write(message);
  out.Write(": ");
  out.Write(failure.step);
  out.Write(": ");
  WriteErrorText(out, failure.error);
  out.Write("\n");
}

}  // namespace reset_config
