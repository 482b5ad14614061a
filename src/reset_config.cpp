#include "reset_config.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config_file.hpp"
#include "config_install.hpp"
#include "config_lock.hpp"
#include "config_lookup.hpp"
#include "device.hpp"
#include "text.hpp"

namespace reset_config {

using namespace std::string_view_literals;

namespace {

// A whole reset holds the lock for well under a second; a lock held far longer
// is stuck, and the device must be reset all the same.
constexpr int kLockWaitMs = 10'000;

void Say(std::string_view message) { WriteText(stdout, message); }

// Runs a command line through the shell and says whether it exited with 0.
// Our own lines go out first, so that output keeps the order of the steps.
bool RunCommand(const char* command_line) {
  std::fflush(stdout);
  // The command lines are fixed texts: running them is the tool's job.
  const int status = std::system(command_line);  // NOLINT(cert-env33-c)
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file will hold the password: it is made afresh for its owner alone,
// never through a link and never into a file someone else left there. The
// flags are given to open itself: not every C library honours fopen's "x".
gsl::owner<std::FILE*> CreateTempFile() {
  unlink(kTempPath);
  // NOLINTNEXTLINE(*-vararg): the mode is open's one optional argument
  const int file =
      open(kTempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (file < 0) {
    return nullptr;
  }
  gsl::owner<std::FILE*> stream = fdopen(file, "w+");
  if (stream == nullptr) {
    close(file);
  }
  return stream;
}

bool WriteTempConfig(gsl::owner<std::FILE*> temp, std::string_view user_name,
                     std::string_view password) {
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
int RemoveAutorun() {
  RunCommand(kRemoveAutorun);
  if (PathExists(kAutorunPath)) {
    Say("unable to remove autorun.sh\n"sv);
    return kResetFailed;
  }
  return kResetDone;
}

}  // namespace

int RunReset() {
  RunCommand(kStartBeep);

  // Both start empty; the lookup writes a whole text or nothing, so only the
  // terminator needs setting.
  std::array<char, ValueCapacity(kUserNameKey)> user_name;  // NOLINT(*-member-init): see above
  std::array<char, ValueCapacity(kPasswordKey)> password;   // NOLINT(*-member-init): see above
  user_name.front() = '\0';
  password.front() = '\0';
  ReadConfigFile(kUserNameKey, user_name);
  ReadConfigFile(kPasswordKey, password);

  // Runs started together would otherwise write, remove and rename each
  // other's temporary and new files.
  ConfigLock lock{kConfigFolder, kLockWaitMs};
  if (lock.state() == LockState::kTimedOut) {
    Say("config.vesk is locked by another process; going on without the lock\n"sv);
  }
  gsl::owner<std::FILE*> temp = CreateTempFile();
  if (temp == nullptr) {
    Say("unable to open temp.vesk\n"sv);
    return kResetFailed;
  }
  if (!WriteTempConfig(temp, TextIn(user_name), TextIn(password))) {
    Say("unable to write temp.vesk\n"sv);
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
    status = RemoveAutorun();
  } else {
    // The card's script starts the reset at boot: kept, it runs the reset
    // again, while removing it now would lose the reset for good.
    Say("unable to install config.vesk\n"sv);
  }
  sleep(1);
  RunCommand(kSync);
  RunCommand(kEndBeep);
  return status;
}

}  // namespace reset_config

// Arguments and environment are not read: a reset is always the same.
int main() { return reset_config::RunReset(); }
