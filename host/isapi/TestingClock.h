// The test-only clock of the host (<testing clock="manual"/>): moves the process-wide clock
// that the request framework's clocks read (platform::process::AdvanceClock in libqdprocess),
// so a test can let caches expire without sleeping.
#pragma once

namespace host::isapi {

// Moves the process clock `milliseconds` ahead. False for a negative amount: it only moves forward.
bool AdvanceProcessClock(long long milliseconds);

}  // namespace host::isapi
