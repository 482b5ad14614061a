#include "failure.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace reset_config {

namespace {

using namespace std::string_view_literals;

// The errors a reset meets on a device: its flash, its /tmp, what stands at
// its paths, a signal, a lack of memory. A byte each: every one is below 128
// on the architectures built, and one that was not would not compile (a
// narrowing). std::to_array, as GCC 12 puts a constexpr std::array whose type
// it deduces in writable data.
constexpr auto kErrors = std::to_array<std::int8_t>({
    kCutShort, kNotARegularFile, EPERM,   ENOENT,    EINTR,   EIO,     EBADF,  EAGAIN,
    ENOMEM,    EACCES,           EBUSY,   EEXIST,    EXDEV,   ENOTDIR, EISDIR, EINVAL,
    ENFILE,    EMFILE,           ETXTBSY, EFBIG,     ENOSPC,  EROFS,   EMLINK, ENAMETOOLONG,
    ENOSYS,    ENOTEMPTY,        ELOOP,   EOVERFLOW, EUCLEAN, EDQUOT,
});

// Their words, in the same order, each ended by a NUL: glibc's wording, in
// lower case as the line goes on after a colon, on every build whatever its
// C library (musl words several of them otherwise). One
// string in read-only data, where a table of views would cost a pointer and,
// in a position-independent binary, a relocation for each row.
constexpr std::string_view kErrorTexts =
    "cut short\0"                              // kCutShort
    "not a regular file\0"                     // kNotARegularFile
    "operation not permitted\0"                // EPERM
    "no such file or directory\0"              // ENOENT
    "interrupted system call\0"                // EINTR
    "input/output error\0"                     // EIO
    "bad file descriptor\0"                    // EBADF
    "resource temporarily unavailable\0"       // EAGAIN
    "out of memory\0"                          // ENOMEM
    "permission denied\0"                      // EACCES
    "device or resource busy\0"                // EBUSY
    "file exists\0"                            // EEXIST
    "invalid cross-device link\0"              // EXDEV
    "not a directory\0"                        // ENOTDIR
    "is a directory\0"                         // EISDIR
    "invalid argument\0"                       // EINVAL
    "too many open files in system\0"          // ENFILE
    "too many open files\0"                    // EMFILE
    "text file busy\0"                         // ETXTBSY
    "file too large\0"                         // EFBIG
    "no space left on device\0"                // ENOSPC
    "read-only file system\0"                  // EROFS
    "too many links\0"                         // EMLINK
    "file name too long\0"                     // ENAMETOOLONG
    "function not implemented\0"               // ENOSYS
    "directory not empty\0"                    // ENOTEMPTY
    "too many levels of symbolic links\0"      // ELOOP
    "value too large for defined data type\0"  // EOVERFLOW
    "structure needs cleaning\0"               // EUCLEAN
    "disk quota exceeded\0"sv;                 // EDQUOT

static_assert(static_cast<std::size_t>(std::count(kErrorTexts.begin(), kErrorTexts.end(), '\0')) ==
                  kErrors.size(),
              "one text for each error");

// The text at index, found by walking the NULs before it.
std::string_view ErrorTextAt(std::size_t index) {
  const char* text = kErrorTexts.data();
  for (; index > 0; --index) {
    text += std::char_traits<char>::length(text) + 1;
  }
  return text;
}

// "error N" for a number the table lacks, its digits by subtraction: no
// division, which on 32-bit ARM without a divide instruction would be a call
// into libgcc. One write for the whole text.
void WriteErrorNumber(Output& out, unsigned value) {
  static constexpr std::string_view kPrefix = "error ";
  static constexpr std::array<unsigned, 10> kPowers = {
      1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
  std::array<char, kPrefix.size() + kPowers.size()> text{};
  std::copy(kPrefix.begin(), kPrefix.end(), text.begin());
  std::size_t length = kPrefix.size();
  for (const unsigned power : kPowers) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      ++digit;
    }
    if (length > kPrefix.size() || digit != '0' || power == 1) {
      text[length++] = digit;
    }
  }
  out.Write({text.data(), length});
}

}  // namespace

bool FailWithErrno(Failure& failure, std::string_view step) { return Fail(failure, step, errno); }

void WriteErrorText(Output& out, int error) {
  // A plain loop: std::find's is unrolled four times over.
  for (std::size_t index = 0; index < kErrors.size(); ++index) {
    if (kErrors[index] == error) {
      out.Write(ErrorTextAt(index));
      return;
    }
  }
  WriteErrorNumber(out, static_cast<unsigned>(error));
}

void ReportFailure(Output& out, std::string_view message, Failure failure) {
  out.Write(message);
  out.Write(": "sv);
  out.Write(failure.step);
  out.Write(": "sv);
  WriteErrorText(out, failure.error);
  out.Write("\n"sv);
}

}  // namespace reset_config
