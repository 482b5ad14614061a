// Finding one key's value in the stored configuration.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "config_file.hpp"

namespace reset_config {

// One read of the configuration takes at most this many characters; a longer
// line is read as several pieces.
inline constexpr std::size_t kPieceLength = 99;

// The scan reads no further than the piece that crosses this many bytes: far
// more than any configuration the device writes (its factory content is
// under 500 bytes), and little enough that a huge file (a sparse one of
// gigabytes reads as NULs) costs a run a moment only. A key past it is not
// found, as in a file without it.
inline constexpr std::size_t kScanLimit = std::size_t{64} * 1024;

// Room for the longest value the lookup can hand back for key, terminator
// included: a piece holds the key, the three separator characters and the value.
constexpr std::size_t ValueCapacity(std::string_view key) {
  return kPieceLength - (key.size() + kSeparator.size()) + 1;
}

// The value a key's line holds: it starts k + 3 characters into the line (the
// separator is skipped unseen) and ends before the first CR or LF that is not
// its first character. Points into line.
std::string_view GetKeyValue(std::string_view key, std::string_view line);

// Scans config, up to kScanLimit, for the first line that begins with key,
// copies its value and a terminator into destination and reports it on out.
// Returns false, leaving destination as it was, when no line begins with key
// or its value would not fit.
bool FindKeyValue(std::FILE* config, std::string_view key, std::span<char> destination,
                  std::FILE* out);

// FindKeyValue over the file at path. A path that is not a regular file, or a
// file that cannot be opened or read, is reported on out ("Can not read
// config.vesk") and leaves destination as it was.
void ReadConfigFile(std::string_view key, std::span<char> destination, const char* path,
                    std::FILE* out);

}  // namespace reset_config
