// The device as a reset sees it: the files it reads and writes, and the
// command lines it runs, in the order they run.
#pragma once

#include <string_view>

namespace reset_config {

// Where the device keeps its settings: read by the lookup, replaced by the reset.
inline constexpr const char* kConfigPath = "/mnt/mtd/config/config.vesk";
// Its folder, as the path names it (a link at kConfigPath is not followed):
// locked by a reset, so that every run locks the same folder.
inline constexpr const char* kConfigFolder = "/mnt/mtd/config";
// Where the new configuration is written before it is installed; left behind.
inline constexpr const char* kTempPath = "/tmp/temp.txt";
// The memory card's script that starts a reset; removing it ends the reset.
inline constexpr const char* kAutorunPath = "/mnt/sd/autorun.sh";

inline constexpr const char* kStartBeep = "buzzer -t 3";
// Run only once the new configuration is installed: the script it removes
// is what starts the reset again after a failure or a power cut.
inline constexpr const char* kRemoveAutorun = "rm /mnt/sd/autorun.sh";
inline constexpr const char* kSync = "sync";
inline constexpr const char* kEndBeep = "buzzer -t 5";

static_assert(std::string_view{kConfigPath}.starts_with(kConfigFolder) &&
                  std::string_view{kConfigPath}.rfind('/') ==
                      std::string_view{kConfigFolder}.size(),
              "the folder locked is the stored configuration's own");
static_assert(std::string_view{kRemoveAutorun}.substr(3) == std::string_view{kAutorunPath},
              "rm removes the autorun script");

}  // namespace reset_config
