// What the timed tests measure in, and the room they leave above a time:
// one place, so that every module's tests allow a loaded machine or qemu
// the same. A test file takes it all with `using namespace testing::timing`.
#pragma once

#include <chrono>

namespace reset_config::testing::timing {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Room for a loaded machine or qemu; still far below the tool's own bounds.
inline constexpr milliseconds kSlack = 1s;

}  // namespace reset_config::testing::timing
