#include "platform/framework/Clocks.h"

#include "platform/process/ProcessState.h"

namespace platform::framework {

std::chrono::steady_clock::time_point FrameworkSteadyNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::process::ClockSkew());
}

}  // namespace platform::framework
