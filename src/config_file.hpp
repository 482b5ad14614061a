// The stored configuration's line format, and the writer of its factory content.
#pragma once

#include <string_view>

namespace reset_config {

// A credential line is its key at the line's start, the separator, then the
// value. These three lines are the keys' and the separator's one home: the
// factory file's check (cmake/factory_content.cmake) and the scripts
// (scripts/lib/config_format.sh) read them as they stand.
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

// Writes the device's default (factory) configuration, the one this build
// was made with (RESET_CONFIG_FACTORY_CONFIG), to file, with the carried-over
// user name and password on its two credential lines. Returns false when a write failed,
// so that a half-written file is never installed.
bool WriteDefaultConfig(int file, std::string_view user_name, std::string_view password);

}  // namespace reset_config
