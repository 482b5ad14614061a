// Fuzzes the key lookup with arbitrary configuration content, for both real
// keys, alone and together in one scan, and for destinations that are large
// enough and that are too small.
// The result must match a plain reference reading of the same content, the
// destination must never be written past, and a password never shown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "config_lookup.hpp"
#include "fuzz_check.hpp"
#include "guarded_buffer.hpp"
#include "report.hpp"
#include "text.hpp"
#include "unit/memory_file.hpp"

namespace reset_config::fuzzing {
namespace {

// The lookup as plainly stated: pieces of at most 99 characters ending at a
// line feed; the first piece that starts a line and whose text (up to a NUL)
// starts with the key gives the value from k + 3, cut at the last line break
// found scanning down from its end to its second character.
std::optional<std::string> ReferenceLookup(std::string_view content, std::string_view key) {
  bool starts_line = true;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = at;
    while (end < content.size() && end - at < kPieceLength) {
      if (content[end++] == '\n') {
        break;
      }
    }
    const std::string piece(content.substr(at, end - at));
    at = end;
    const std::string text = piece.substr(0, piece.find('\0'));
    if (starts_line && text.rfind(key, 0) == 0) {
      const std::size_t start = key.size() + 3;
      std::string value = text.size() > start ? text.substr(start) : "";
      for (std::size_t i = value.size(); i-- > 1;) {
        if (value[i] == '\r' || value[i] == '\n') {
          value.resize(i);
        }
      }
      return value;
    }
    starts_line = piece.back() == '\n';
  }
  return std::nullopt;
}

std::string ExpectedReport(std::string_view key, const std::string& value) {
  const bool masked = key == kPasswordKey && !IsEmptyValue(value);
  return "Finding:\"" + std::string(key) + "\": Got: \"" + (masked ? "********" : value) + "\"\n";
}

template <std::size_t Capacity>
void CheckLookup(std::string_view content, std::string_view key) {
  testing::InputFile config(content);
  Require(config.ok(), "file made");
  testing::GuardedBuffer<Capacity> buffer;

  std::array lookups = {KeyLookup{.key = key, .destination = buffer.destination}};
  Require(FindKeyValues(config.file(), lookups), "read whole");
  Output out{-1};
  ReportLookups(lookups, ReadOutcome::kWhole, out);
  const bool found = lookups[0].found;

  Require(buffer.GuardsIntact(), "nothing written outside the destination");
  const std::optional<std::string> expected = ReferenceLookup(content, key);
  if (expected && expected->size() < Capacity) {
    Require(found, "a value that fits is carried");
    Require(TextBeforeNul(buffer.destination).size() < Capacity,
            "carried value is terminated inside the destination");
    const std::string carried(buffer.Text());
    Require(carried == *expected, "carried value matches the reference");
    Require(carried.find_first_of("\r\n", 1) == std::string::npos,
            "no line break past the value's first character");
    Require(std::string{out.Kept()} == ExpectedReport(key, carried),
            "reported as found, password masked");
  } else {
    Require(!found, "no entry or a value too long: nothing carried");
    Require(buffer.Unwritten(), "destination untouched");
    Require(std::string{out.Kept()}.empty(), "nothing reported");
  }
}

// Both keys looked up in one scan, as a reset does, find what each finds
// alone.
void CheckBothKeys(std::string_view content) {
  testing::InputFile config(content);
  Require(config.ok(), "file made");
  std::array<char, 100> user{};
  std::array<char, 100> password{};
  std::array lookups = {KeyLookup{.key = kUserNameKey, .destination = user},
                        KeyLookup{.key = kPasswordKey, .destination = password}};
  Require(FindKeyValues(config.file(), lookups), "read whole");
  for (const KeyLookup& lookup : lookups) {
    const std::optional<std::string> expected = ReferenceLookup(content, lookup.key);
    Require(lookup.found == expected.has_value(), "found in one scan as alone");
    Require(!lookup.found || TextBeforeNul(lookup.destination) == *expected,
            "the same value as alone");
  }
}

}  // namespace
}  // namespace reset_config::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reset_config;
  // libFuzzer hands over bytes; the tool reads them as chars.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  fuzzing::CheckLookup<ValueCapacity(kUserNameKey)>(content, kUserNameKey);
  fuzzing::CheckLookup<ValueCapacity(kPasswordKey)>(content, kPasswordKey);
  // A destination smaller than the longest value: a value that does not fit
  // is not carried, and nothing is written past the destination.
  fuzzing::CheckLookup<50>(content, kUserNameKey);
  fuzzing::CheckLookup<50>(content, kPasswordKey);
  fuzzing::CheckBothKeys(content);
  return 0;
}
