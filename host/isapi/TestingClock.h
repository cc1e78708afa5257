// The test-only clock of the host (<testing clock="manual"/>): moves the process-wide clock
// that the request framework's clocks read (platform::process::AdvanceClock in libqdprocess),
// so a test can let caches expire without sleeping.
#pragma once

namespace host::isapi {

// Moves the process clock `milliseconds` ahead. False when the process state library offers no
// movable clock.
bool AdvanceProcessClock(long long milliseconds);

}  // namespace host::isapi
