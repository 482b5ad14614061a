#include "command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "case_name.hpp"
#include "signal_disposition.hpp"

namespace reset_config {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::CaseName;
using testing::SignalDisposition;

// Room for a loaded machine or qemu.
constexpr milliseconds kSlack = 1s;

struct Ran {
  bool succeeded;
  milliseconds took;
};

Ran Timed(const char* command_line, milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const bool succeeded = RunCommand(command_line, wait.count());
  return {succeeded,
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
}

TEST(RunCommand, ExitStatus_TrueForZeroOnly) {
  EXPECT_TRUE(Timed("exit 0", 5s).succeeded);
  EXPECT_FALSE(Timed("exit 3", 5s).succeeded);
  EXPECT_FALSE(Timed("kill -TERM $$", 5s).succeeded) << "ended by a signal";
  EXPECT_FALSE(Timed("no-such-command-here 2>/dev/null", 5s).succeeded);
}

// The command's end is awaited: the next step comes after it.
TEST(RunCommand, SlowCommand_AwaitedToItsEnd) {
  const Ran ran = Timed("sleep 0.3", 5s);
  EXPECT_TRUE(ran.succeeded);
  EXPECT_GE(ran.took, 300ms);
  EXPECT_LT(ran.took, 300ms + kSlack);
}

// A command that does not end within its bound (a stuck buzzer, a sync that
// hangs) is given up then, and left to end by itself.
TEST(RunCommand, CommandPastItsBound_GivenUpThen) {
  const Ran ran = Timed("exec sleep 2 >/dev/null 2>&1", 200ms);
  EXPECT_FALSE(ran.succeeded);
  EXPECT_GE(ran.took, 200ms);
  EXPECT_LT(ran.took, 200ms + kSlack);
}

// With SIGCHLD ignored by whoever started the tool, the kernel reaps the
// command itself: its end is still awaited, and no longer.
TEST(RunCommand, ChildSignalIgnored_EndStillAwaited) {
  const SignalDisposition ignored{SIGCHLD, SIG_IGN};
  const Ran ran = Timed("sleep 0.3", 5s);
  EXPECT_GE(ran.took, 300ms);
  EXPECT_LT(ran.took, 300ms + kSlack);
}

struct SignalCase {
  const char* name;
  int signal;
  const char* command_line;  // the command sends the signal to itself
  void (*at_start)(int);     // the disposition the tool was started with
  bool command_ends_by_it;
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

class WriteSignals : public ::testing::TestWithParam<SignalCase> {};

// The tool ignores SIGPIPE and SIGXFSZ for itself; a command gets them back
// as the tool was started with them.
TEST_P(WriteSignals, CommandGetsTheDispositionTheToolStartedWith) {
  const SignalCase& c = GetParam();
  const SignalDisposition at_start{c.signal, c.at_start};
  IgnoreWriteSignals();
  EXPECT_EQ(Timed(c.command_line, 5s).succeeded, !c.command_ends_by_it);
  struct sigaction own {};
  sigaction(c.signal, nullptr, &own);
  EXPECT_EQ(own.sa_handler, SIG_IGN) << "the tool itself ignores it";
}

INSTANTIATE_TEST_SUITE_P(
    RunCommand, WriteSignals,
    ::testing::Values(
        SignalCase{"PipeDefaultAtStart", SIGPIPE, "kill -PIPE $$; exit 0", SIG_DFL, true},
        SignalCase{"PipeIgnoredAtStart", SIGPIPE, "kill -PIPE $$; exit 0", SIG_IGN, false},
        SignalCase{"FileSizeDefaultAtStart", SIGXFSZ, "ulimit -c 0; kill -XFSZ $$; exit 0", SIG_DFL,
                   true},
        SignalCase{"FileSizeIgnoredAtStart", SIGXFSZ, "ulimit -c 0; kill -XFSZ $$; exit 0", SIG_IGN,
                   false}),
    CaseName());

}  // namespace
}  // namespace reset_config
