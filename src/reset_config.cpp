#include <array>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.hpp"
#include "config_file.hpp"
#include "config_install.hpp"
#include "config_lock.hpp"
#include "config_lookup.hpp"
#include "device.hpp"
#include "output.hpp"
#include "text.hpp"

namespace reset_config {

using namespace std::string_view_literals;

namespace {

constexpr int kResetDone = 0;
// The -1 of a failed reset, as the parent sees it.
constexpr int kResetFailed = 255;

// A whole reset holds the lock for well under a second; a lock held far longer
// is stuck, and the device must be reset all the same.
constexpr int kLockWaitMs = 10'000;

// How long each command is waited for before the reset goes on without it
// (it is not stopped). A beep lasts a second or two. Removing one file from
// the card takes milliseconds, and a slow card seconds. sync writes whatever
// the device's programs left unwritten: the emulated board's UBIFS flash
// takes 2 s for 2 MiB, and a real NOR flash can be ten times slower than
// that, so its bound is far above any sync that merely takes its time: the
// closing beep must never come before the flash is written.
constexpr Milliseconds kBeepWait = 5'000;
constexpr Milliseconds kRemoveWait = 10'000;
constexpr Milliseconds kSyncWait = 120'000;

// Runs a command line through the shell within its bound and says whether
// it exited with 0. Our own lines go out first, so that output keeps the
// order of the steps.
bool Run(std::FILE* out, const char* command_line, Milliseconds wait) {
  std::fflush(out);
  return RunCommand(command_line, wait);
}

// The file will hold the password: it is made afresh for its owner alone,
// never through a link and never into a file someone else left there. The
// flags are given to open itself: not every C library honours fopen's "x".
std::FILE* CreateTempFile() {
  unlink(kTempPath);
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
  const int file = open(kTempPath, kFlags, S_IRUSR | S_IWUSR);
  if (file < 0) {
    return nullptr;
  }
  std::FILE* stream = fdopen(file, "w+");
  if (stream == nullptr) {
    close(file);
  }
  return stream;
}

// Writes the new configuration into temp and closes it.
bool WriteTempConfig(std::FILE* temp, std::string_view user_name, std::string_view password) {
  const bool written = WriteDefaultConfig(temp, user_name, password);
  // Closing can still report a write the file system deferred.
  return std::fclose(temp) == 0 && written;
}

bool PathExists(const char* path) {
  struct stat status;  // NOLINT(*-member-init): filled by lstat
  return lstat(path, &status) == 0;
}

// Only once the new configuration is on storage: until then the script is
// what brings the reset back after a power cut or a failure.
int RemoveAutorun(std::FILE* out) {
  Run(out, kRemoveAutorun, kRemoveWait);
  if (PathExists(kAutorunPath)) {
    WriteText(out, "unable to remove autorun.sh\n"sv);
    return kResetFailed;
  }
  return kResetDone;
}

// Puts the stored configuration back to its factory content, keeping the FTP
// user name and password; says what it does on out. Returns the process exit
// status.
int RunReset(std::FILE* out) {
  Run(out, kStartBeep, kBeepWait);

  // Both start empty; the lookup writes a whole text or nothing, so only the
  // terminator needs setting.
  std::array<char, ValueCapacity(kUserNameKey)> user_name;  // NOLINT(*-member-init): see above
  std::array<char, ValueCapacity(kPasswordKey)> password;   // NOLINT(*-member-init): see above
  user_name.front() = '\0';
  password.front() = '\0';
  ReadConfigFile(kUserNameKey, user_name, kConfigPath, out);
  ReadConfigFile(kPasswordKey, password, kConfigPath, out);

  // Runs started together would otherwise write, remove and rename each
  // other's temporary and new files.
  ConfigLock lock{kConfigFolder, kLockWaitMs};
  if (lock.state() == LockState::kTimedOut) {
    WriteText(out, "config.vesk is locked by another process; going on without the lock\n"sv);
  }
  // The messages call /tmp/temp.txt "temp.vesk" on purpose: that is the
  // text devices and their manuals know.
  std::FILE* temp = CreateTempFile();
  if (temp == nullptr) {
    WriteText(out, "unable to open temp.vesk\n"sv);
    return kResetFailed;
  }
  if (!WriteTempConfig(temp, TextIn(user_name), TextIn(password))) {
    WriteText(out, "unable to write temp.vesk\n"sv);
    return kResetFailed;
  }

  // From here on every remaining step runs: a failure is reported, and the
  // device is still flushed and beeps its end.
  const bool installed = InstallConfig(kTempPath, kConfigPath);
  // The install has ended: the next run may start its own. The pause below
  // protects nothing the lock guards, and holding on through it would only
  // make a second run wait a second longer.
  lock.Release();
  int status = kResetFailed;
  if (installed) {
    status = RemoveAutorun(out);
  } else {
    // The card's script starts the reset at boot: kept, it runs the reset
    // again, while removing it now would lose the reset for good.
    WriteText(out, "unable to install config.vesk\n"sv);
  }
  sleep(1);
  Run(out, kSync, kSyncWait);
  Run(out, kEndBeep, kBeepWait);
  return status;
}

}  // namespace
}  // namespace reset_config

// Arguments are not read: a reset is always the same. The environment is
// only handed on to the commands, whose shell finds them on its PATH.
int main() {
  using namespace reset_config;
  IgnoreWriteSignals();
  std::FILE* output = OpenOutput();
  if (output == nullptr) {
    return RunReset(stdout);
  }
  const int status = RunReset(output);
  std::fclose(output);
  return status;
}
