// The factory configuration as the tests expect it: the build's copy of the
// factory file (build/PRESET/factory.vesk: RESET_CONFIG_FACTORY_CONFIG with
// the FTP address in place), read as it is rather than taken from the text
// the tool was built with. The credential lines are spelt out here rather
// than taken from src/config_file.hpp, so that what the tests expect cannot
// follow a mistake there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace reset_config::testing {

// The build's factory content with its lines "User Name : " and
// "Password : " replaced by the given lines.
inline std::string ExpectedFactory(const std::string& user_line, const std::string& password_line) {
  static const std::string factory = [] {
    std::string text;
    if (std::FILE* file = std::fopen(TEST_FACTORY_FILE, "rb")) {
      std::array<char, 512> buffer{};
      std::size_t got = 0;
      while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        text.append(buffer.data(), got);
      }
      std::fclose(file);
    }
    return text;
  }();
  std::string config;
  std::size_t start = 0;
  while (start < factory.size()) {
    const std::size_t end = factory.find('\n', start);
    const std::string line = factory.substr(start, end - start);
    if (line == "User Name : ") {
      config += user_line;
    } else if (line == "Password : ") {
      config += password_line;
    } else {
      config += line;
    }
    config += '\n';
    start = end + 1;
  }
  return config;
}

}  // namespace reset_config::testing
