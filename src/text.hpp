// Text in fixed buffers and in files: NUL-terminated texts are read and
// copied within their buffers' bounds, and written as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "system_call.hpp"

namespace reset_config {

// The NUL-terminated text that a buffer holds, never read past its end.
constexpr std::string_view TextBeforeNul(std::span<const char> buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != '\0') {
    ++length;
  }
  return {buffer.data(), length};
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

// Copies value in hexadecimal digits (shifts only: no division, which on
// 32-bit ARM would be a call into libgcc) and a terminator into destination;
// false, and destination untouched, when they do not fit.
constexpr bool CopyHex(std::span<char> destination, std::uint64_t value) {
  std::size_t digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) {
    ++digits;
  }
  if (digits >= destination.size()) {
    return false;
  }
  destination[digits] = '\0';
  for (std::size_t at = digits; at-- > 0; value >>= 4) {
    destination[at] = "0123456789abcdef"[value & 0xF];
  }
  return true;
}

// Writes all of text to file, as it is (a value is never taken as a
// format); false when a write failed, with its errno, or took nothing, with
// errno 0. An interrupted write is tried again, kInterruptedTries in all, as
// Retried does.
inline bool WriteText(int file, std::string_view text) {
  int tries = 0;
  return WriteAll(file, text, [&tries](bool interrupted) {
    tries = interrupted ? tries + 1 : 0;
    return tries < kInterruptedTries;
  });
}

}  // namespace reset_config
