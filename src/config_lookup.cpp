#include "config_lookup.hpp"

#include <algorithm>
#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system_call.hpp"
#include "text.hpp"

namespace reset_config {

namespace {

// Only the bytes read are ever looked at, so the text is not cleared first.
struct Piece {  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::array<char, kPieceLength> text;
  std::size_t length = 0;          // bytes read, NULs included
  std::size_t visible_length = 0;  // bytes before the first NUL
  bool ends_line = false;

  // The piece as a C string reads it: up to its first NUL.
  [[nodiscard]] std::string_view Visible() const { return {text.data(), visible_length}; }
};

// The configuration, read a block at a time into a buffer of our own.
class Reader {
 public:
  explicit Reader(int file) : file_(file) {}

  // The next byte, or -1 at the end of the file or when reading failed.
  int Next() {
    if (at_ == length_ && !Refill()) {
      return -1;
    }
    return static_cast<unsigned char>(block_[at_++]);
  }

  [[nodiscard]] bool failed() const { return failed_; }

 private:
  bool Refill() {
    const ssize_t got =
        ended_ ? 0 : Retried([this] { return read(file_, block_.data(), block_.size()); });
    if (got <= 0) {
      failed_ = failed_ || got < 0;
      ended_ = true;
      return false;
    }
    at_ = 0;
    length_ = static_cast<std::size_t>(got);
    return true;
  }

  int file_;
  std::array<char, 512> block_{};
  std::size_t at_ = 0;
  std::size_t length_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Reads bytes up to and including a line feed, at most kPieceLength.
bool ReadPiece(Reader& config, Piece& piece) {
  piece.length = 0;
  piece.visible_length = 0;
  piece.ends_line = false;
  while (piece.length < kPieceLength && !piece.ends_line) {
    const int c = config.Next();
    if (c < 0) {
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

// Takes the piece as the line of every key it begins with whose line has
// not been read yet.
void TakeFromPiece(std::string_view text, std::span<KeyLookup> lookups) {
  for (KeyLookup& lookup : lookups) {
    if (!lookup.line_read && text.starts_with(lookup.key)) {
      lookup.line_read = true;
      lookup.found = CopyText(lookup.destination, GetKeyValue(lookup.key, text));
    }
  }
}

bool AllLinesRead(std::span<const KeyLookup> lookups) {
  return std::all_of(lookups.begin(), lookups.end(),
                     [](const KeyLookup& l) { return l.line_read; });
}

// The file at path for reading, when it is a regular file: anything else (a
// folder, a FIFO, a device such as /dev/zero behind a link) is read as a file
// that cannot be read. Opened without blocking, as a FIFO with no writer
// would otherwise hold the open for ever, and never as a controlling terminal.
// -1 when there is none.
int OpenRegularFile(const char* path) {
  const int file =
      // NOLINTNEXTLINE(*-vararg): no mode
      Retried([path] { return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  struct stat status;  // NOLINT(*-member-init): filled by fstat
  if (file >= 0 &&
      (Retried([&] { return fstat(file, &status); }) != 0 || !S_ISREG(status.st_mode))) {
    CloseFile(file);
    return -1;
  }
  return file;
}

}  // namespace

std::string_view GetKeyValue(std::string_view key, std::string_view line) {
  const std::size_t start = key.size() + kSeparator.size();
  if (line.size() <= start) {
    return {line.end(), line.end()};  // empty, and still within the line
  }
  const std::string_view value{line.data() + start, line.size() - start};
  // A break in first place stays: it is how an empty entry reads.
  std::size_t length = 1;
  while (length < value.size() && !IsLineBreak(value[length])) {
    ++length;
  }
  return {value.data(), length};
}

bool FindKeyValues(int file, std::span<KeyLookup> lookups) {
  Reader config{file};
  Piece piece;  // NOLINT(*-member-init): its text is filled as it is read
  // Only a piece that starts a line can be a key's line: the value is cut
  // by its place in the line, so a key further in would give a garbled value.
  bool at_line_start = true;
  std::size_t scanned = 0;
  while (!AllLinesRead(lookups) && scanned < kScanLimit && ReadPiece(config, piece)) {
    scanned += piece.length;
    if (at_line_start) {
      TakeFromPiece(piece.Visible(), lookups);
    }
    at_line_start = piece.ends_line;
  }
  return !config.failed();
}

ReadOutcome ReadConfigFile(std::span<KeyLookup> lookups, const char* path) {
  const int config = OpenRegularFile(path);
  if (config < 0) {
    return ReadOutcome::kFailed;
  }
  const bool read_whole = FindKeyValues(config, lookups);
  CloseFile(config);
  return read_whole ? ReadOutcome::kWhole : ReadOutcome::kFailed;
}

}  // namespace reset_config
