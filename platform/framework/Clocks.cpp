#include "platform/framework/Clocks.h"

namespace platform::framework {

std::chrono::steady_clock::time_point FrameworkSteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace platform::framework
