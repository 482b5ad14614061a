#include "failure.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "output.hpp"

namespace reset_config {
namespace {

// The reason's text, as a failure line ends with it.
std::string ErrorText(int error) {
  Output out{-1};
  WriteErrorText(out, error);
  return std::string(out.Kept());
}

struct Reason {
  int error;
  std::string_view text;
};

// Every reason the tool words itself, first to last: a table that gave one
// error another's words, or ran past its end, fails here on every build,
// whatever its C library says.
constexpr std::array kReasons = {
    Reason{kCutShort, "cut short"},
    Reason{kNotARegularFile, "not a regular file"},
    Reason{EPERM, "operation not permitted"},
    Reason{ENOENT, "no such file or directory"},
    Reason{EINTR, "interrupted system call"},
    Reason{EIO, "input/output error"},
    Reason{EBADF, "bad file descriptor"},
    Reason{EAGAIN, "resource temporarily unavailable"},
    Reason{ENOMEM, "out of memory"},
    Reason{EACCES, "permission denied"},
    Reason{EBUSY, "device or resource busy"},
    Reason{EEXIST, "file exists"},
    Reason{EXDEV, "invalid cross-device link"},
    Reason{ENOTDIR, "not a directory"},
    Reason{EISDIR, "is a directory"},
    Reason{EINVAL, "invalid argument"},
    Reason{ENFILE, "too many open files in system"},
    Reason{EMFILE, "too many open files"},
    Reason{ETXTBSY, "text file busy"},
    Reason{EFBIG, "file too large"},
    Reason{ENOSPC, "no space left on device"},
    Reason{EROFS, "read-only file system"},
    Reason{EMLINK, "too many links"},
    Reason{ENAMETOOLONG, "file name too long"},
    Reason{ENOSYS, "function not implemented"},
    Reason{ENOTEMPTY, "directory not empty"},
    Reason{ELOOP, "too many levels of symbolic links"},
    Reason{EOVERFLOW, "value too large for defined data type"},
    Reason{EUCLEAN, "structure needs cleaning"},
    Reason{EDQUOT, "disk quota exceeded"},
};

TEST(WriteErrorText, EveryReasonInItsOwnWords) {
  for (const Reason& reason : kReasons) {
    EXPECT_EQ(ErrorText(reason.error), reason.text) << "error " << reason.error;
  }
}

// A number outside the table, between its rows or past its last, is
// given by its digits.
TEST(WriteErrorText, NumbersTheTableLacksByTheirDigits) {
  EXPECT_EQ(ErrorText(ENOTBLK), "error " + std::to_string(ENOTBLK));
  EXPECT_EQ(ErrorText(EDQUOT + 1000), "error " + std::to_string(EDQUOT + 1000));
}

// A call that failed and left no error number reads as the number it left,
// never as a cause of the tool's own.
TEST(WriteErrorText, NoErrorNumber_NotACauseOfTheToolsOwn) {
  Output out{-1};
  Failure failure;
  errno = 0;
  FailWithErrno(failure, "copying");
  ReportFailure(out, "unable to install config.vesk", failure);
  EXPECT_EQ(out.Kept(), "unable to install config.vesk: copying: error 0\n");
}

// A failure's line: the message, the step and the system's words for its
// error, the same on every build; a number the table lacks, by its digits.
TEST(ReportFailure, MessageStepAndReasonOnOneLine) {
  Output out{-1};
  ReportFailure(out, "unable to install config.vesk", {.step = "renaming", .error = EROFS});
  ReportFailure(out, "unable to write temp.vesk", {.step = "writing", .error = kCutShort});
  ReportFailure(out, "unable to write temp.vesk", {.step = "writing", .error = 1230});
  EXPECT_EQ(out.Kept(),
            "unable to install config.vesk: renaming: read-only file system\n"
            "unable to write temp.vesk: writing: cut short\n"
            "unable to write temp.vesk: writing: error 1230\n");
}

}  // namespace
}  // namespace reset_config
