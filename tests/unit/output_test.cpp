#include "output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "signal_disposition.hpp"
#include "timing.hpp"

#include <optional>

namespace reset_config {
namespace {

using namespace testing::timing;
using testing::AlarmBlocked;
using testing::TakenSignals;

// A pipe whose ends the test closes as it needs; SIGPIPE is ignored while it
// lives, as the tool ignores it, so that a write to a pipe nobody reads
// fails instead of ending the test.
class Pipe {
 public:
  Pipe() { pipe_ok_ = pipe(ends_.data()) == 0; }
  ~Pipe() {
    CloseReader();
    CloseWriter();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;

  [[nodiscard]] bool ok() const { return pipe_ok_; }
  [[nodiscard]] int reader() const { return ends_[0]; }
  [[nodiscard]] int writer() const { return ends_[1]; }
  void CloseReader() { Close(ends_[0]); }
  void CloseWriter() { Close(ends_[1]); }

  // Fills the pipe to the brim, the writer kept blocking, as a reader that
  // has stopped reading leaves it.
  [[nodiscard]] bool Fill() const {
    const int flags = fcntl(writer(), F_GETFL);
    fcntl(writer(), F_SETFL, flags | O_NONBLOCK);
    const std::array<char, 4096> block{};
    while (write(writer(), block.data(), block.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    fcntl(writer(), F_SETFL, flags);
    return full;
  }

  [[nodiscard]] std::string ReadAll() const {
    std::string text;
    std::array<char, 4096> block{};
    for (ssize_t got = 0; (got = read(reader(), block.data(), block.size())) > 0;) {
      text.append(block.data(), static_cast<std::size_t>(got));
    }
    return text;
  }

  // Reads whatever the pipe holds now, and no more.
  void Drain() const {
    fcntl(reader(), F_SETFL, fcntl(reader(), F_GETFL) | O_NONBLOCK);
    std::array<char, 4096> block{};
    while (read(reader(), block.data(), block.size()) > 0) {
    }
    fcntl(reader(), F_SETFL, fcntl(reader(), F_GETFL) & ~O_NONBLOCK);
  }

 private:
  static void Close(int& end) {
    if (end >= 0) {
      close(end);
      end = -1;
    }
  }

  std::array<int, 2> ends_{-1, -1};
  bool pipe_ok_ = false;
  testing::SignalDisposition sigpipe_{SIGPIPE, SIG_IGN};
};

struct Written {
  bool all;
  milliseconds took;
};

Written TimedWrite(int file, std::string_view data, milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const bool all = WriteWithin(file, data, wait.count());
  return {all, std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
}

bool TimerOff() {
  itimerval timer{};
  getitimer(ITIMER_REAL, &timer);
  return timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0;
}

TEST(WriteWithin, ReaderTakesIt_AllWritten) {
  const TakenSignals taken;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  EXPECT_TRUE(TimedWrite(pipe.writer(), "Finding:\"User Name\": Got: \"alice\"\n", 1s).all);
  pipe.CloseWriter();
  EXPECT_EQ(pipe.ReadAll(), "Finding:\"User Name\": Got: \"alice\"\n");
  EXPECT_TRUE(TimerOff());
}

// More than the pipe holds, taken by a reader as it comes: written in parts,
// all of it.
TEST(WriteWithin, MoreThanThePipeHolds_WrittenInParts) {
  const TakenSignals taken;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  const std::string data(256 * 1024, 'x');
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    pipe.CloseWriter();
    _exit(pipe.ReadAll() == data ? 0 : 1);
  }
  pipe.CloseReader();
  EXPECT_TRUE(TimedWrite(pipe.writer(), data, 5s).all);
  pipe.CloseWriter();
  int status = -1;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes";
}

// Nobody reads any more: the write fails at once, the caller lives on, and
// the timer is stopped (left ticking, it would cut the reset's later
// pauses and waits short).
TEST(WriteWithin, ReaderGone_FailsAtOnce) {
  const TakenSignals taken;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  pipe.CloseReader();
  const Written written = TimedWrite(pipe.writer(), "line\n", 5s);
  EXPECT_FALSE(written.all);
  EXPECT_LT(written.took, kSlack);
  EXPECT_TRUE(TimerOff());
}

// A reader that takes nothing: the blocked write is given up after its wait,
// and the timer that interrupted it is stopped; also when the tool was
// started with SIGALRM blocked, which would leave the write blocked for ever.
TEST(WriteWithin, NobodyTakesIt_GivenUpAfterTheWait) {
  for (const bool alarm_blocked : {false, true}) {
    std::optional<AlarmBlocked> blocked;
    if (alarm_blocked) {
      blocked.emplace();
    }
    const TakenSignals taken;
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(pipe.Fill());
    const Written written = TimedWrite(pipe.writer(), "line\n", 300ms);
    EXPECT_FALSE(written.all) << alarm_blocked;
    EXPECT_GE(written.took, 300ms) << alarm_blocked;
    EXPECT_LT(written.took, 300ms + kSlack) << alarm_blocked;
    EXPECT_TRUE(TimerOff()) << alarm_blocked;
  }
}

// -- Output: the tool's lines, kept until flushed ---------------------------

// Lines are kept until a flush writes them, in order; more than the buffer
// holds goes out as it fills, nothing lost or reordered.
TEST(Output, Lines_WrittenInOrderAtFlush) {
  const TakenSignals taken;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  Output out{pipe.writer()};
  out.Write("first line\n");
  out.Write("second line\n");
  EXPECT_EQ(out.Kept(), "first line\nsecond line\n");
  out.Flush();
  EXPECT_EQ(out.Kept(), "");
  std::string many;
  for (int line = 0; line < 100; ++line) {
    const std::string text = "line " + std::to_string(line) + "\n";
    many += text;
    out.Write(text);
  }
  out.Flush();
  pipe.CloseWriter();
  EXPECT_EQ(pipe.ReadAll(), "first line\nsecond line\n" + many);
}

// What cannot be written at a flush is dropped, never tried again later.
TEST(Output, LinesNobodyTakes_DroppedOnce) {
  const TakenSignals taken;
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.Fill());
  Output out{pipe.writer()};
  out.Write("lost\n");
  out.Flush();
  EXPECT_EQ(out.Kept(), "");
  pipe.Drain();  // as a reader that comes back
  out.Write("next\n");
  out.Flush();
  pipe.CloseWriter();
  EXPECT_EQ(pipe.ReadAll(), "next\n");
}

}  // namespace
}  // namespace reset_config
