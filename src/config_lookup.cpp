#include "config_lookup.hpp"

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace reset_config {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kCannotRead = "Can not read config.vesk\n";

// Shown in place of a password, whatever its length.
constexpr std::string_view kMaskedValue = "********";

// Only the characters read are ever looked at, so the text is not cleared first.
struct Piece {  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::array<char, kPieceLength> text;
  std::size_t length = 0;          // characters read, NULs included
  std::size_t visible_length = 0;  // characters before the first NUL
  bool ends_line = false;

  // The piece as a C string reads it: up to its first NUL.
  [[nodiscard]] std::string_view Visible() const { return {text.data(), visible_length}; }
};

// Reads characters up to and including a line feed, at most kPieceLength.
bool ReadPiece(std::FILE* config, Piece& piece) {
  piece.length = 0;
  piece.visible_length = 0;
  piece.ends_line = false;
  while (piece.length < kPieceLength && !piece.ends_line) {
    const int c = getc_unlocked(config);
    if (c == EOF) {
      break;
    }
    if (piece.visible_length == piece.length && c != '\0') {
      ++piece.visible_length;
    }
    piece.text[piece.length++] = static_cast<char>(c);
    piece.ends_line = c == '\n';
  }
  return piece.length > 0;
}

// An empty password, or the lone line break of an empty entry, gives nothing
// away and shows that the entry was found empty.
std::string_view ShownValue(std::string_view key, std::string_view value) {
  return key == kPasswordKey && !IsEmptyValue(value) ? kMaskedValue : value;
}

void ReportFinding(std::FILE* out, std::string_view key, std::string_view value) {
  WriteText(out, "Finding:\""sv);
  WriteText(out, key);
  WriteText(out, "\": Got: \""sv);
  WriteText(out, ShownValue(key, value));
  WriteText(out, "\"\n"sv);
}

// The file at path for reading, when it is a regular file: anything else (a
// folder, a FIFO, a device such as /dev/zero behind a link) is read as a file
// that cannot be read. Opened without blocking, as a FIFO with no writer
// would otherwise hold the open for ever, and never as a controlling terminal.
std::FILE* OpenRegularFile(const char* path) {
  // NOLINTNEXTLINE(*-vararg): no mode
  const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) {
    return nullptr;
  }
  struct stat status;  // NOLINT(*-member-init): filled by fstat
  std::FILE* stream = nullptr;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    stream = fdopen(file, "r");
  }
  if (stream == nullptr) {
    close(file);
  }
  return stream;
}

}  // namespace

std::string_view GetKeyValue(std::string_view key, std::string_view line) {
  const std::size_t start = key.size() + kSeparator.size();
  if (line.size() <= start) {
    return {line.end(), line.end()};  // empty, but never a null pointer for fwrite
  }
  const std::string_view value{line.data() + start, line.size() - start};
  // A break in first place stays: it is how an empty entry reads.
  std::size_t length = 1;
  while (length < value.size() && !IsLineBreak(value[length])) {
    ++length;
  }
  return {value.data(), length};
}

bool FindKeyValue(std::FILE* config, std::string_view key, std::span<char> destination,
                  std::FILE* out) {
  Piece piece;  // NOLINT(*-member-init): its text is filled as it is read
  // Only a piece that starts a line can be the key's line: the value is cut
  // by its place in the line, so a key further in would give a garbled value.
  bool at_line_start = true;
  std::size_t scanned = 0;
  while (scanned < kScanLimit && ReadPiece(config, piece)) {
    scanned += piece.length;
    const std::string_view text = piece.Visible();
    if (at_line_start && text.starts_with(key)) {
      const std::string_view value = GetKeyValue(key, text);
      if (!CopyText(destination, value)) {
        return false;
      }
      ReportFinding(out, key, value);
      return true;
    }
    at_line_start = piece.ends_line;
  }
  return false;
}

void ReadConfigFile(std::string_view key, std::span<char> destination, const char* path,
                    std::FILE* out) {
  std::FILE* config = OpenRegularFile(path);
  if (config == nullptr) {
    WriteText(out, kCannotRead);
    return;
  }
  if (!FindKeyValue(config, key, destination, out) && std::ferror(config) != 0) {
    WriteText(out, kCannotRead);
  }
  std::fclose(config);
}

}  // namespace reset_config
