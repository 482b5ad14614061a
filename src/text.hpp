// Text in fixed buffers and on streams: NUL-terminated texts are read and
// copied within their buffers' bounds, and written as they are.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

namespace reset_config {

// The NUL-terminated text that a buffer holds, never read past its end.
constexpr std::string_view TextIn(std::span<const char> buffer) {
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

// Writes text as it is: a value is never taken as a format.
inline void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace reset_config
