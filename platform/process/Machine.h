// Facts about the machine the process runs on.
#pragma once

#include <cstdint>

namespace platform::process {

// The machine's physical memory in bytes (all of it, not what is free now); 0 when unknown.
std::uint64_t PhysicalMemoryBytes();

// The processors this process may run on (its affinity; at least 1).
int ProcessorsAvailable();

}  // namespace platform::process
