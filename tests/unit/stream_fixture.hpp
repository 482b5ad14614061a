// Small streams for driving the modules without touching the device's files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace reset_config::testing {

// An output stream whose content the test reads back as a string.
class CapturedOutput {
 public:
  CapturedOutput() : stream_(open_memstream(&buffer_, &size_)) {}
  ~CapturedOutput() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
    std::free(buffer_);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  [[nodiscard]] std::FILE* stream() const { return stream_; }
  [[nodiscard]] std::string text() {
    std::fflush(stream_);
    return {buffer_, size_};
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// An input stream over the given bytes, NULs included.
class InputStream {
 public:
  explicit InputStream(std::string_view content)
      : content_(content), stream_(fmemopen(content_.data(), content_.size(), "r")) {}
  ~InputStream() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
  }
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  [[nodiscard]] std::FILE* stream() const { return stream_; }

 private:
  std::string content_;
  std::FILE* stream_;
};

}  // namespace reset_config::testing
