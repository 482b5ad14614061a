// The stored configuration: its place, its line format and its factory content.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

// Marks a pointer whose holder must release it (an open stream): the
// guidelines' gsl::owner, which the static analysis knows, without GSL.
namespace gsl {
template <typename T>
using owner = T;
}  // namespace gsl

namespace reset_config {

// Where the device keeps its settings: read by the lookup, replaced by the reset.
inline constexpr const char* kConfigPath = "/mnt/mtd/config/config.vesk";

inline constexpr std::string_view kUserNameKey = "User Name";
inline constexpr std::string_view kPasswordKey = "Password";
inline constexpr std::string_view kSeparator = " : ";

// Lines end in LF, or CR and LF.
constexpr bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// An empty entry reads back from the stored file as a lone line break (the
// line's own CR or LF), so all three forms mean "no value".
constexpr bool IsEmptyValue(std::string_view value) {
  return value.empty() || (value.size() == 1 && IsLineBreak(value.front()));
}

// Writes text as it is: a value is never taken as a format.
inline void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Copies text and a terminator into destination; false, and destination
// untouched, when they do not fit.
constexpr bool CopyText(std::span<char> destination, std::string_view text) {
  if (text.size() >= destination.size()) {
    return false;
  }
  std::size_t at = 0;
  for (const char c : text) {
    destination[at++] = c;
  }
  destination[at] = '\0';
  return true;
}

// Writes the 23 factory lines, each ended by a line feed, with the carried-over
// user name and password on lines 13 and 14, and flushes them. Returns false
// when a write failed, so that a half-written file is never installed.
bool WriteDefaultConfig(std::FILE* stream, std::string_view user_name, std::string_view password);

}  // namespace reset_config
