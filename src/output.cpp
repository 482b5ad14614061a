#include "output.hpp"

#include <algorithm>

#include "bounds.hpp"
#include "signals.hpp"
#include "system_call.hpp"
#include "wait.hpp"

namespace reset_config {

bool WriteWithin(int file, std::span<const char> data, Milliseconds wait) {
  Deadline deadline{wait, kOutputTick};
  // The ticks interrupt a write that blocks (a full pipe, a stopped
  // terminal), so that the clock can be looked at. A descriptor of our own
  // that never blocks is no choice: O_NONBLOCK belongs to the open file,
  // which the caller and the commands share.
  StartTicking();
  const bool all = WriteAll(
      file, data, [&deadline](bool /*interrupted*/) { return deadline.LookAtClock() > 0; });
  StopTicking();
  return all;
}

void Output::Write(std::string_view text) {
  while (!text.empty()) {
    if (length_ == buffer_.size()) {
      Flush();
    }
    const std::size_t taken = std::min(text.size(), buffer_.size() - length_);
    std::copy_n(text.begin(), taken, buffer_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += taken;
    text.remove_prefix(taken);
  }
}

void Output::Flush() {
  if (length_ > 0) {
    WriteWithin(file_, Kept(), kOutputWait);
    length_ = 0;
  }
}

}  // namespace reset_config
