// The reset sequence: the entry point and the order of its steps.
#pragma once

namespace reset_config {

inline constexpr int kResetDone = 0;
// The -1 of a failed reset, as the parent sees it.
inline constexpr int kResetFailed = 255;

// Puts the stored configuration back to its factory content, keeping the FTP
// user name and password. Returns the process exit status.
int RunReset();

}  // namespace reset_config
