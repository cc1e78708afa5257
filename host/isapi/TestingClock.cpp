#include "host/isapi/TestingClock.h"

#include <cstdint>

// Bound weakly: a libqdprocess without the movable clock leaves it null, and the host then says
// the clock cannot be moved instead of failing to start.
namespace platform::process {
__attribute__((weak)) void AdvanceClock(std::int64_t milliseconds);
}  // namespace platform::process

namespace host::isapi {

bool AdvanceProcessClock(long long milliseconds) {
  if (&platform::process::AdvanceClock == nullptr) return false;
  platform::process::AdvanceClock(static_cast<std::int64_t>(milliseconds));
  return true;
}

}  // namespace host::isapi
