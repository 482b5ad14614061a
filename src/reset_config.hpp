// The reset sequence: the files it touches and the commands it runs.
#pragma once

namespace reset_config {

// Where the new configuration is written before it is installed; left behind.
inline constexpr const char* kTempPath = "/tmp/temp.txt";
inline constexpr const char* kAutorunPath = "/mnt/sd/autorun.sh";

// The command lines of the reset, in the order they run. The new configuration
// is installed between the first beep and the removal of the autorun script.
inline constexpr const char* kStartBeep = "buzzer -t 3";
inline constexpr const char* kRemoveAutorun = "rm /mnt/sd/autorun.sh";
inline constexpr const char* kSync = "sync";
inline constexpr const char* kEndBeep = "buzzer -t 5";

inline constexpr int kResetDone = 0;
// The -1 of a failed reset, as the parent sees it.
inline constexpr int kResetFailed = 255;

// Puts the stored configuration back to its factory content, keeping the FTP
// user name and password. Returns the process exit status.
int RunReset();

}  // namespace reset_config
