// Files in memory for driving the modules without touching the device's files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace reset_config::testing {

// A file in memory, closed when it goes.
class MemoryFile {
 public:
  MemoryFile() : file_(memfd_create("test", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (file_ >= 0) {
      close(file_);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  MemoryFile(MemoryFile&&) = delete;
  MemoryFile& operator=(MemoryFile&&) = delete;

  [[nodiscard]] int file() const { return file_; }

  // All of its content, wherever its offset stands.
  [[nodiscard]] std::string text() const {
    std::string content;
    std::array<char, 4096> block{};
    for (ssize_t got = 0; (got = pread(file_, block.data(), block.size(),
                                       static_cast<off_t>(content.size()))) > 0;) {
      content.append(block.data(), static_cast<std::size_t>(got));
    }
    return content;
  }

 private:
  int file_;
};

// A file to read, holding the given bytes (NULs included), read from its start.
class InputFile : public MemoryFile {
 public:
  explicit InputFile(std::string_view content) {
    ok_ = file() >= 0 &&
          write(file(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
          lseek(file(), 0, SEEK_SET) == 0;
  }

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace reset_config::testing
