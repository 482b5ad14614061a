// Finding the values of keys in the stored configuration.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "config_file.hpp"

namespace reset_config {

// One read of the configuration takes at most this many bytes; a longer
// line is read as several pieces.
inline constexpr std::size_t kPieceLength = 99;

// The scan reads no further than the piece that crosses this many bytes: far
// more than any configuration the device writes (the project's factory
// content is under 500 bytes, and a device maker's may hold 4 KiB), and
// little enough that a huge file (a sparse one of
// gigabytes reads as NULs) costs a run a moment only. A key past it is not
// found, as in a file without it.
inline constexpr std::size_t kScanLimit = std::size_t{64} * 1024;

// Room for the longest value the lookup can hand back for key, terminator
// included: a piece holds the key, the three separator bytes and the value.
constexpr std::size_t ValueCapacity(std::string_view key) {
  return kPieceLength - (key.size() + kSeparator.size()) + 1;
}

// The value a key's line holds: it starts k + 3 bytes into the line (the
// separator is skipped unseen) and ends before the first CR or LF that is not
// its first byte. Points into line.
std::string_view GetKeyValue(std::string_view key, std::string_view line);

// One key to look up, where its value goes, and what the scan found.
struct KeyLookup {
  std::string_view key;
  std::span<char> destination;
  bool line_read = false;  // a line that begins with the key was read: the first one counts
  bool found = false;      // and its value, with a terminator, was copied into destination
};

// Scans the open file once, from where it stands, up to kScanLimit, for the
// first line that begins with each key, and copies its value and a
// terminator into its destination; a value that would not fit is not
// copied, and the destination is left as it was. Returns false when reading
// failed.
bool FindKeyValues(int file, std::span<KeyLookup> lookups);

// Whether the file could be read to the end of what the scan looked at.
enum class ReadOutcome : unsigned char { kWhole, kFailed };

// FindKeyValues over one open of the file at path, so that every value comes
// from the same file. A path that is not a regular file, or a file that
// cannot be opened, is a failed read, and leaves the destinations as they
// were.
ReadOutcome ReadConfigFile(std::span<KeyLookup> lookups, const char* path);

}  // namespace reset_config
