// A destination between guard bytes of a known pattern, to show that nothing
// is written outside it, and nothing into it when nothing should be.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace reset_config::testing {

template <std::size_t Capacity>
struct GuardedBuffer {
  static constexpr char kGuard = '\xA5';
  static constexpr char kUnwritten = '#';

  std::array<char, 32> before{};
  std::array<char, Capacity> destination{};
  std::array<char, 32> after{};

  GuardedBuffer() {
    before.fill(kGuard);
    destination.fill(kUnwritten);
    after.fill(kGuard);
  }

  [[nodiscard]] bool GuardsIntact() const {
    return AllAre(before, kGuard) && AllAre(after, kGuard);
  }
  [[nodiscard]] bool Unwritten() const { return AllAre(destination, kUnwritten); }
  // The text the lookup left, up to its terminator (all of it when there is none).
  [[nodiscard]] std::string_view Text() const {
    const std::string_view all{destination.data(), Capacity};
    return all.substr(0, all.find('\0'));
  }

 private:
  static bool AllAre(const auto& bytes, char value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](char c) { return c == value; });
  }
};

}  // namespace reset_config::testing
