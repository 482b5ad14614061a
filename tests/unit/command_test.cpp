#include "command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_name.hpp"
#include "signal_disposition.hpp"
#include "timing.hpp"
#include "wait.hpp"

namespace reset_config {
namespace {

using namespace testing::timing;
using testing::AlarmBlocked;
using testing::CaseName;
using testing::SignalDisposition;
using testing::TakenSignals;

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

// The tool, while a command runs, spends its time waiting, not looking: a
// two-second command costs it a few hundredths of a second of processor
// time at most (10 ms between looks, about 200 looks), where looking without
// pause would take it all.
TEST(RunCommand, WaitingForACommand_TakesLittleProcessorTime) {
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_TRUE(Timed("sleep 2", 5s).succeeded);
  getrusage(RUSAGE_SELF, &after);
  const auto used = [](const rusage& usage) {
    return std::chrono::seconds{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec} +
           std::chrono::microseconds{usage.ru_utime.tv_usec + usage.ru_stime.tv_usec};
  };
  EXPECT_LT(used(after) - used(before), 250ms) << "processor time taken while the command ran";
}

struct SignalCase {
  const char* name;
  int signal;
  const char* command_line;  // the command sends the signal to itself
  void (*at_start)(int);     // the disposition the tool was started with
  bool blocked_at_start;     // whether the tool was started with it blocked
  bool command_ends_by_it;
};

std::ostream& operator<<(std::ostream& os, const SignalCase& c) { return os << c.name; }

class GivenSignals : public ::testing::TestWithParam<SignalCase> {};

// The tool sets SIGPIPE, SIGXFSZ, SIGALRM and SIGCONT for itself, and
// unblocks SIGALRM and SIGCONT; a command gets their dispositions and the
// mask back as the tool was started with them.
TEST_P(GivenSignals, CommandGetsWhatTheToolWasStartedWith) {
  const SignalCase& c = GetParam();
  const SignalDisposition at_start{c.signal, c.at_start};
  sigset_t mask_before;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, c.signal);
  sigprocmask(c.blocked_at_start ? SIG_BLOCK : SIG_UNBLOCK, &blocked, &mask_before);
  {
    const TakenSignals taken;
    EXPECT_EQ(Timed(c.command_line, 5s).succeeded, !c.command_ends_by_it);
  }
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    RunCommand, GivenSignals,
    ::testing::Values(
        SignalCase{"PipeDefaultAtStart", SIGPIPE, "kill -PIPE $$; exit 0", SIG_DFL, false, true},
        SignalCase{"PipeIgnoredAtStart", SIGPIPE, "kill -PIPE $$; exit 0", SIG_IGN, false, false},
        SignalCase{"FileSizeDefaultAtStart", SIGXFSZ, "ulimit -c 0; kill -XFSZ $$; exit 0", SIG_DFL,
                   false, true},
        SignalCase{"FileSizeIgnoredAtStart", SIGXFSZ, "ulimit -c 0; kill -XFSZ $$; exit 0", SIG_IGN,
                   false, false},
        SignalCase{"AlarmDefaultAtStart", SIGALRM, "kill -ALRM $$; exit 0", SIG_DFL, false, true},
        SignalCase{"AlarmIgnoredAtStart", SIGALRM, "kill -ALRM $$; exit 0", SIG_IGN, false, false},
        SignalCase{"AlarmBlockedAtStart", SIGALRM, "kill -ALRM $$; exit 0", SIG_DFL, true, false}),
    CaseName());

// For the tool itself: the signals a failed write raises are ignored, the
// alarm is caught and let through, and a timer left running by the caller
// (which would end the tool by SIGALRM half-way) is stopped.
TEST(TakeSignals, ToolsOwnSignals_SetAndInheritedTimerStopped) {
  const AlarmBlocked blocked;
  const itimerval inherited{.it_interval = {.tv_sec = 1, .tv_usec = 0},
                            .it_value = {.tv_sec = 1, .tv_usec = 0}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &inherited, nullptr), 0);
  const TakenSignals taken;
  itimerval timer{};
  getitimer(ITIMER_REAL, &timer);
  EXPECT_EQ(timer.it_value.tv_sec + timer.it_value.tv_usec, 0) << "the inherited timer runs on";
  for (const int signal : {SIGPIPE, SIGXFSZ, SIGALRM, SIGCONT}) {
    struct sigaction own {};
    sigaction(signal, nullptr, &own);
    EXPECT_EQ(own.sa_handler == SIG_IGN, signal == SIGPIPE || signal == SIGXFSZ) << signal;
    EXPECT_NE(own.sa_handler, SIG_DFL) << signal;
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGALRM)) << "the alarm must reach the tool";
}

// A caller that blocks SIGCONT would hide every continue from the waits:
// the tool unblocks it for itself (and gives the caller's mask back to its
// commands).
TEST(TakeSignals, ContinueBlockedByCaller_Unblocked) {
  sigset_t continued;
  sigset_t before;
  sigemptyset(&continued);
  sigaddset(&continued, SIGCONT);
  sigprocmask(SIG_BLOCK, &continued, &before);
  {
    const TakenSignals taken;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGCONT)) << "a continue must reach the tool";
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// -- The bound of a wait ---------------------------------------------------

// Time the tool spends stopped is not counted against a bound: once it is
// continued (SIGCONT), the time since the last look before, beyond a look's
// interval, is given back. Only that time: the bound passes again after it.
TEST(Deadline, StoppedAndContinued_TimeStoppedNotCounted) {
  const TakenSignals taken;
  for (const bool continued : {false, true}) {
    Deadline deadline{200, 10};
    Pause(400);  // the bound passes, as it would while the tool was stopped
    if (continued) {
      raise(SIGCONT);
    }
    EXPECT_EQ(deadline.LookAtClock() > 0, continued) << (continued ? "continued" : "not stopped");
    Pause(300);
    EXPECT_LE(deadline.LookAtClock(), 0) << "the bound never passes after a continue";
  }
}

// Continues that stopped nothing, one at every look, neither stretch a
// bound nor cut it short: the gap between two looks is no longer than the
// interval, and nothing is given back for it.
TEST(Deadline, ContinuesThatStoppedNothing_LastTheBoundNoMore) {
  const TakenSignals taken;
  const auto start = std::chrono::steady_clock::now();
  Deadline deadline{200, 10};
  while (deadline.LookAtClock() > 0 && std::chrono::steady_clock::now() - start < 200ms + kSlack) {
    Pause(1);
    raise(SIGCONT);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 200ms + kSlack);
}

// A process of its own that sends the tool SIGCONT as fast as it can, until
// the test ends it.
class ContinueStorm {
 public:
  ContinueStorm() : sender_(fork()) {
    if (sender_ == 0) {
      const pid_t tool = getppid();
      while (kill(tool, SIGCONT) == 0) {
      }
      _exit(0);
    }
  }
  ContinueStorm(const ContinueStorm&) = delete;
  ContinueStorm& operator=(const ContinueStorm&) = delete;
  ~ContinueStorm() {
    if (sender_ > 0) {
      kill(sender_, SIGKILL);
      waitpid(sender_, nullptr, 0);
    }
  }

 private:
  pid_t sender_;
};

// A pause that signal after signal interrupts still ends on time: each
// restart asks for what is left to the same end, not for a remainder that
// loses the time the signal took.
TEST(Pause, ContinuesWithoutEnd_EndsOnTime) {
  const TakenSignals taken;
  const ContinueStorm storm;
  const auto start = std::chrono::steady_clock::now();
  Pause(1000);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1000ms + kSlack);
}

// A wait is never shorter than its bound, wherever in a millisecond of the
// clock it starts: tried often enough that a start late in one is met.
TEST(PollUntil, NeverShorterThanItsBound) {
  for (int tried = 0; tried < 20; ++tried) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PollUntil(20, 5, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "try " << tried;
  }
}

// What ends during the last pause is seen: done() is asked once more after
// it, before the bound is taken as passed.
TEST(PollUntil, EndedInTheLastPause_Seen) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      PollUntil(100, 30, [start] { return std::chrono::steady_clock::now() - start >= 95ms; }));
}

// Between two looks, a pause of the whole interval, however it is interrupted:
// a bound of 200 ms asked every 20 ms is asked 12 times at most (at its
// start, after each of 10 pauses, and after the last millisecond a bound
// adds for the clock's rounding, where the pauses end exactly on time).
TEST(PollUntil, LooksEveryInterval_NoMoreOften) {
  const TakenSignals taken;
  StartTicking();  // interruptions, every 50 ms
  int looks = 0;
  EXPECT_FALSE(PollUntil(200, 20, [&looks] { return ++looks > 1000; }));
  StopTicking();
  EXPECT_GE(looks, 2);
  EXPECT_LE(looks, 12);
}

}  // namespace
}  // namespace reset_config
