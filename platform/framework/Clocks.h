// The monotonic time the framework's caches read unless a test gives them a clock of their own.
#pragma once

#include <chrono>

namespace platform::framework {

// The steady clock, moved forward by the process's clock skew (platform/process: a host test
// advances it to expire what the modules it loaded keep, without sleeping).
std::chrono::steady_clock::time_point FrameworkSteadyNow();

}  // namespace platform::framework
