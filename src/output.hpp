// The tool's own lines on its standard output, which must never stop or
// stall the reset: whoever started the tool may have given it a pipe whose
// reader has gone, or one that nobody reads, or a terminal whose output was
// stopped. The descriptor itself is left as it is (blocking): it is shared
// with the caller and with the commands the reset runs.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "clock.hpp"

namespace reset_config {

// Writes all of data to file within `wait` for the whole call (time the
// tool spends stopped not counted). False, with the rest given up, when a
// write failed (EPIPE: nobody reads) or could not go through in time.
// Needs TakeSignals(): SIGPIPE ignored, and SIGALRM caught, as it interrupts
// a blocked write. An interrupted write is tried again until the deadline,
// with no count of tries as Retried has, and no end of its own as Pause has
// (system_call.hpp says how each wait takes EINTR).
bool WriteWithin(int file, std::span<const char> data, Milliseconds wait);

// The tool's lines, kept in a fixed buffer until Flush writes them out with
// WriteWithin. The reset flushes before each command, so that its lines and
// the commands' output come out in the order of the steps.
class Output {
 public:
  explicit Output(int file) : file_(file) {}

  void Write(std::string_view text);
  // Writes out what is kept, within kOutputWait; what cannot be written
  // then is dropped, never tried again.
  void Flush();
  // What is kept and not yet written out.
  [[nodiscard]] std::string_view Kept() const { return {buffer_.data(), length_}; }

 private:
  // A reset keeps 331 bytes at most between two flushes: the lookup's two
  // lines with an 87-byte user name, the lock's line, and the install's
  // failure line with its longest step and reason. More would be flushed as
  // the buffer fills.
  static constexpr std::size_t kCapacity = 512;

  int file_;
  std::array<char, kCapacity> buffer_{};
  std::size_t length_ = 0;
};

}  // namespace reset_config
