#include "system_call.hpp"

namespace reset_config {

long TryUntilNotInterrupted(SystemCallTry try_once, const void* call) {
  long result = try_once(call);
  for (int tried = 1; result == -1 && errno == EINTR && tried < kInterruptedTries; ++tried) {
    result = try_once(call);
  }
  return result;
}

}  // namespace reset_config
