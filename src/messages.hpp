// The texts of the tool's lines, in one place, but for what a line carries:
// a key and its value, a failure's step and reason. Devices' scripts and
// manuals look for these texts: one changes only as the changelog's
// versioning rule says.
#pragma once

#include <string_view>

namespace reset_config {

// "Finding:"KEY": Got: "VALUE"", in pieces around the key and the value.
inline constexpr std::string_view kFindingBeforeKey = "Finding:\"";
inline constexpr std::string_view kFindingBeforeValue = "\": Got: \"";
inline constexpr std::string_view kFindingEnd = "\"\n";
// Shown in place of a password, whatever its length; the demo takes it from
// this line (scripts/lib/config_format.sh).
inline constexpr std::string_view kMaskedValue = "********";

inline constexpr std::string_view kCannotReadConfig = "Can not read config.vesk\n";
inline constexpr std::string_view kGoingOnWithoutLock =
    "config.vesk is locked by another process; going on without the lock\n";
// The messages call /tmp/temp.txt "temp.vesk" on purpose: that is the text
// devices and their manuals know.
inline constexpr std::string_view kCannotOpenTemp = "unable to open temp.vesk\n";
// These two go on with the failed step, named where it fails
// (config_install.cpp, reset_config.cpp), and its reason (failure.cpp), on
// the same line: "unable to install config.vesk: renaming: read-only file
// system".
inline constexpr std::string_view kCannotWriteTemp = "unable to write temp.vesk";
inline constexpr std::string_view kCannotInstall = "unable to install config.vesk";
inline constexpr std::string_view kCannotRemoveAutorun = "unable to remove autorun.sh\n";

}  // namespace reset_config
