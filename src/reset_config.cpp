#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounds.hpp"
#include "command.hpp"
#include "config_file.hpp"
#include "config_install.hpp"
#include "config_lock.hpp"
#include "config_lookup.hpp"
#include "device.hpp"
#include "failure.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "report.hpp"
#include "signals.hpp"
#include "system_call.hpp"
#include "text.hpp"

namespace reset_config {

namespace {

constexpr int kResetDone = 0;
// A failed reset's exit status.
constexpr int kResetFailed = 255;

// Writes out our own lines, then runs a command line through the shell
// within its bound and says whether it exited with 0: the lines first, so
// that output keeps the order of the steps.
bool FlushAndRun(Output& out, const char* command_line, Milliseconds wait) {
  out.Flush();
  return RunCommand(command_line, wait);
}

// The file will hold the password: it is made afresh for its owner alone,
// never through a link and never into a file someone else left there.
// -1 when it cannot be made.
int CreateTempFile() {
  Retried([] { return unlink(kTempPath); });
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
  return Retried([] { return open(kTempPath, kFlags, S_IRUSR | S_IWUSR); });
}

// Whether a file is still there once something removed it: a look that
// fails for another reason than the path's absence (a card that gives
// input/output errors, a storm of signals) cannot tell.
enum class Presence : unsigned char { kThere, kGone, kUnknown };

Presence LookFor(const char* path) {
  struct stat status;  // NOLINT(*-member-init): filled by lstat
  if (Retried([&] { return lstat(path, &status); }) == 0) {
    return Presence::kThere;
  }
  return errno == ENOENT || errno == ENOTDIR ? Presence::kGone : Presence::kUnknown;
}

// Writes the new configuration to temp; false, with the step and why in
// failure, when that failed. Its offset then says how much this run wrote.
bool WriteTempFile(int temp, std::string_view user_name, std::string_view password, off_t& size,
                   Failure& failure) {
  constexpr std::string_view kStep = "writing";
  if (!WriteDefaultConfig(temp, user_name, password)) {
    return FailWithErrno(failure, kStep);
  }
  size = Retried([temp] { return lseek(temp, 0, SEEK_CUR); });
  return size > 0 || FailWithErrno(failure, kStep);
}

// Only once the new configuration is on storage: until then the script is
// what brings the reset back after a power cut or a failure.
// Where a look cannot tell, rm's own word is taken: its exit status 0 says
// it removed the file.
int RemoveAutorun(Output& out) {
  const bool removed = FlushAndRun(out, kRemoveAutorun, kRemoveWait);
  const Presence presence = LookFor(kAutorunPath);
  if (presence == Presence::kThere || (presence == Presence::kUnknown && !removed)) {
    out.Write(kCannotRemoveAutorun);
    return kResetFailed;
  }
  return kResetDone;
}

// How far writing and installing the new configuration went.
enum class InstallOutcome : unsigned char {
  kDone,
  kFailed,      // the stored configuration is as it was
  kNoTempFile,  // /tmp/temp.txt could not be created or written: the run stops
};

// Writes the new configuration and installs it, holding the lock that lets
// one run at a time do so; says on out what failed.
InstallOutcome WriteAndInstall(Output& out, std::string_view user_name, std::string_view password) {
  // Runs started together would otherwise write, remove and rename each
  // other's temporary and new files. The lock goes when this returns, as
  // soon as the install has ended: the pause after it protects nothing the
  // lock guards, and holding on through it would only make a second run
  // wait a second longer.
  const ConfigLock lock{kConfigFolder, kLockWait};
  if (lock.state() == LockState::kTimedOut) {
    out.Write(kGoingOnWithoutLock);
  }
  const int temp = CreateTempFile();
  if (temp < 0) {
    out.Write(kCannotOpenTemp);
    return InstallOutcome::kNoTempFile;
  }
  // The install copies what was written from this descriptor, never from
  // the file's name opened again: whoever can replace /tmp/temp.txt
  // meanwhile (root, another run, or anyone where /tmp lacks the sticky bit)
  // would otherwise have their own file installed. Its offset says how much
  // this run wrote.
  off_t size = 0;
  Failure failure;
  const bool written = WriteTempFile(temp, user_name, password, size, failure);
  const bool installed = written && InstallConfig(temp, size, kConfigPath, failure);
  CloseFile(temp);
  if (!written) {
    ReportFailure(out, kCannotWriteTemp, failure);
    return InstallOutcome::kNoTempFile;
  }
  if (!installed) {
    ReportFailure(out, kCannotInstall, failure);
    return InstallOutcome::kFailed;
  }
  return InstallOutcome::kDone;
}

// Puts the stored configuration back to its factory content, keeping the FTP
// user name and password; says what it does on out. Returns the process exit
// status.
int RunReset(Output& out) {
  FlushAndRun(out, kStartBeep, kBeepWait);

  // Both start empty; the lookup writes a whole text or nothing, so only the
  // terminator needs setting.
  std::array<char, ValueCapacity(kUserNameKey)> user_name;  // NOLINT(*-member-init): see above
  std::array<char, ValueCapacity(kPasswordKey)> password;   // NOLINT(*-member-init): see above
  user_name.front() = '\0';
  password.front() = '\0';
  std::array lookups = {KeyLookup{.key = kUserNameKey, .destination = user_name},
                        KeyLookup{.key = kPasswordKey, .destination = password}};
  ReportLookups(lookups, ReadConfigFile(lookups, kConfigPath), out);

  int status = kResetFailed;
  switch (WriteAndInstall(out, TextBeforeNul(user_name), TextBeforeNul(password))) {
    case InstallOutcome::kNoTempFile:
      return kResetFailed;
    case InstallOutcome::kDone:
      status = RemoveAutorun(out);
      break;
    case InstallOutcome::kFailed:
      // The card's script starts the reset at boot: kept, it runs the reset
      // again, while removing it now would lose the reset for good. From
      // here on every remaining step runs: the device is still flushed and
      // beeps its end.
      break;
  }
  Pause(kPauseBeforeSync);
  FlushAndRun(out, kSync, kSyncWait);
  FlushAndRun(out, kEndBeep, kBeepWait);
  return status;
}

}  // namespace
}  // namespace reset_config

int main() {
  using namespace reset_config;
  TakeSignals();
  Output out{STDOUT_FILENO};
  const int status = RunReset(out);
  out.Flush();
  return status;
}
