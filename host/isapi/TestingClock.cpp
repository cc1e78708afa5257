#include "host/isapi/TestingClock.h"

#include <cstdint>

#include "platform/process/ProcessState.h"

namespace host::isapi {

bool AdvanceProcessClock(long long milliseconds) {
  if (milliseconds < 0) return false;  // the process clock only moves forward
  platform::process::AdvanceClock(static_cast<std::uint64_t>(milliseconds));
  return true;
}

}  // namespace host::isapi
