// The processor time the calling thread has spent, for a pool worker that measures what one
// packet cost the processors (not the clock: a packet that waits on the network or on a helper
// costs its thread next to nothing).
#pragma once

namespace platform::framework {

// Seconds of processor time (user and system) the calling thread has spent since it started;
// 0 where the system cannot tell.
double ThreadProcessorSeconds();

}  // namespace platform::framework
