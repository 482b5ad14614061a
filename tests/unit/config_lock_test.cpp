#include "config_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "case_name.hpp"
#include "scratch_folder.hpp"
#include "timing.hpp"

namespace reset_config {

// A failed check names the state rather than printing its byte.
void PrintTo(LockState state, std::ostream* os) {
  constexpr std::array<const char*, 3> kNames = {"kTaken", "kNothingToLock", "kTimedOut"};
  *os << kNames.at(static_cast<std::size_t>(state));
}

namespace {

using namespace testing::timing;
using testing::CaseName;

// Longer than any wait here is meant to last: a lock that is let go is taken
// long before, one that is not at all cannot be.
constexpr milliseconds kLongWait = 5s;

void SleepFor(milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const timespec pause{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_nsec = static_cast<long>(std::chrono::nanoseconds{duration - seconds}.count())};
  nanosleep(&pause, nullptr);
}

// A moment on the monotonic clock, which every process reads alike: the
// holder's moment and the taker's can be compared. Read with the system call
// alone, so that the forked holder can take it too.
std::chrono::nanoseconds Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

std::int64_t Milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

int OpenFolder(const char* folder) {
  return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // NOLINT(*-vararg): no mode
}

// Whether a description of the folder's other than the lock's own can lock it
// now (it lets go at once).
bool LockableByOthers(const std::string& folder) {
  const int file = OpenFolder(folder.c_str());
  if (file < 0) {
    return false;
  }
  const bool taken = flock(file, LOCK_EX | LOCK_NB) == 0;
  close(file);
  return taken;
}

struct Waited {
  LockState state;
  milliseconds elapsed;
};

Waited WaitForLock(const std::string& folder, milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const ConfigLock lock{folder.c_str(), wait.count()};
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {lock.state(), std::chrono::duration_cast<milliseconds>(elapsed)};
}

// How another holder's hold on the folder ends.
enum class HolderEnd : unsigned char { kNever, kUnlocks, kKilled };

// Another process holding the folder locked, as another run or any other
// program could. The child makes system calls only, and never returns into
// the test; it tells the moment it took the lock, from which its hold counts.
class LockHolder {
 public:
  LockHolder(const std::string& folder, milliseconds hold, HolderEnd end) {
    std::array<int, 2> ready{};
    if (pipe(ready.data()) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      Hold(folder.c_str(), ready[1], hold, end);
    }
    close(ready[1]);
    std::int64_t moment = 0;
    locked_ = pid_ > 0 && read(ready[0], &moment, sizeof moment) == sizeof moment;
    locked_at_ = std::chrono::nanoseconds{moment};
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  LockHolder(LockHolder&&) = delete;
  LockHolder& operator=(LockHolder&&) = delete;

  // Whether the child has the lock, once the holder is made.
  [[nodiscard]] bool locked() const { return locked_; }
  // When the child took it: nobody can have it before its hold has passed
  // from here.
  [[nodiscard]] std::chrono::nanoseconds locked_at() const { return locked_at_; }

 private:
  [[noreturn]] static void Hold(const char* folder, int ready, milliseconds hold, HolderEnd end) {
    const int file = OpenFolder(folder);
    if (file < 0 || flock(file, LOCK_EX) != 0) {
      _exit(1);
    }
    const std::int64_t moment = Now().count();
    if (write(ready, &moment, sizeof moment) != sizeof moment) {
      _exit(1);
    }
    if (end != HolderEnd::kNever) {
      SleepFor(hold);
      if (end == HolderEnd::kKilled) {
        raise(SIGKILL);
      }
      flock(file, LOCK_UN);
    }
    // Alive, the folder still open, until the test ends it.
    for (;;) {
      pause();
    }
  }

  pid_t pid_ = -1;
  bool locked_ = false;
  std::chrono::nanoseconds locked_at_{};
};

using ConfigLockTest = testing::ScratchFolderTest;

TEST_F(ConfigLockTest, FreeFolder_HeldUntilReleased) {
  {
    ConfigLock lock{folder_.c_str(), 0};
    EXPECT_EQ(lock.state(), LockState::kTaken);
    EXPECT_FALSE(LockableByOthers(folder_));
    lock.Release();
    EXPECT_TRUE(LockableByOthers(folder_));
    EXPECT_EQ(lock.state(), LockState::kTaken) << "state kept after release";
  }
  {
    const ConfigLock lock{folder_.c_str(), 0};
    EXPECT_FALSE(LockableByOthers(folder_));
  }
  EXPECT_TRUE(LockableByOthers(folder_)) << "released at the end of its scope";
}

// Nothing to lock is no reason to wait: the run goes on at once.
TEST_F(ConfigLockTest, NoFolder_NothingToLockAtOnce) {
  const std::string file = folder_ + "/file";
  ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
  for (const std::string& path : {folder_ + "/missing", folder_ + "/missing/config", file}) {
    const Waited waited = WaitForLock(path, kLongWait);
    EXPECT_EQ(waited.state, LockState::kNothingToLock) << path;
    EXPECT_LT(waited.elapsed, kSlack) << path;
  }
}

constexpr milliseconds kHold = 120ms;
// The lock counts its wait in whole milliseconds of the monotonic clock: a
// wait that it bounds itself may end up to one millisecond short of the
// bound, as the test counts it.
constexpr milliseconds kLockTick = 1ms;

struct HolderCase {
  const char* name;
  HolderEnd end;
  milliseconds wait;
  LockState state;
  // How long the taker must wait at least: the holder's hold, or the whole
  // wait when the holder never lets go.
  milliseconds waited;
};

std::ostream& operator<<(std::ostream& os, const HolderCase& c) { return os << c.name; }

class ConfigLockHeld : public ConfigLockTest, public ::testing::WithParamInterface<HolderCase> {};

// The least wait counts from the holder's own moment, the one bound the test
// knows for certain: the taker starts later, by however long the machine
// takes to run it. The most counts from the taker's start: its own bound.
TEST_P(ConfigLockHeld, TakerWaitsForTheHolderOrItsBoundNoLonger) {
  const HolderCase& c = GetParam();
  const LockHolder holder{folder_, kHold, c.end};
  ASSERT_TRUE(holder.locked());
  const std::chrono::nanoseconds start = Now();
  const ConfigLock lock{folder_.c_str(), c.wait.count()};
  const std::chrono::nanoseconds end = Now();
  EXPECT_EQ(lock.state(), c.state);
  EXPECT_GE(Milliseconds(end - holder.locked_at()), c.waited.count())
      << "ms from the holder taking the lock to the taker going on";
  EXPECT_LT(Milliseconds(end - start), (c.waited + kSlack).count()) << "ms the taker waited";
}

INSTANTIATE_TEST_SUITE_P(
    ConfigLock, ConfigLockHeld,
    ::testing::Values(
        // Another run whose install has ended.
        HolderCase{"HolderUnlocks", HolderEnd::kUnlocks, kLongWait, LockState::kTaken, kHold},
        // A run killed mid-install leaves nothing that blocks the next.
        HolderCase{"HolderKilledWhileHolding", HolderEnd::kKilled, kLongWait, LockState::kTaken,
                   kHold},
        // A stuck run, or another program's flock: the taker goes on without it.
        HolderCase{"HolderNeverLetsGo", HolderEnd::kNever, 250ms, LockState::kTimedOut,
                   250ms - kLockTick}),
    CaseName());

// Runs started together each take the lock in turn, and never two at once:
// each holds it while a file of its own exists in the folder.
TEST_F(ConfigLockTest, FourTakersAtOnce_EachAloneAndAllWithinTheBound) {
  constexpr int kTakers = 4;
  constexpr milliseconds kTurn = 50ms;
  const std::string inside = folder_ + "/inside";
  std::array<int, 2> start{};
  ASSERT_EQ(pipe(start.data()), 0);
  std::array<pid_t, kTakers> takers{};
  for (pid_t& taker : takers) {
    taker = fork();
    if (taker == 0) {
      close(start[1]);
      char byte = 0;
      const bool started = read(start[0], &byte, 1) == 0;  // all at once, on the close below
      const ConfigLock lock{folder_.c_str(), 10'000};
      const int alone = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      SleepFor(kTurn);
      const bool ok = started && lock.state() == LockState::kTaken && alone >= 0 &&
                      close(alone) == 0 && unlink(inside.c_str()) == 0;
      _exit(ok ? 0 : 1);
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  close(start[0]);
  close(start[1]);
  for (const pid_t taker : takers) {
    ASSERT_GT(taker, 0);
    int status = -1;
    ASSERT_EQ(waitpid(taker, &status, 0), taker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kTakers * kTurn + kSlack);
}

}  // namespace
}  // namespace reset_config
