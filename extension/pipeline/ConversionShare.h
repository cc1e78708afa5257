// ConversionShare: each user's share of the threads of a conversion pool (fast or slow), whose
// keys are the requests' framework records (PoolShare.h).
#pragma once

#include <cstdint>

#include "abi/RequestFramework.h"
#include "extension/pipeline/PoolShare.h"

namespace quodeck::extension {

using ConversionShare = PoolShare<FrameworkRequest*>;

// The key posted to the fast (1) or slow (2) pool for a thread it started when a conversion
// gave way: the thread that takes it runs the pool's parked packets (ConversionShare::Resume).
// A record of its own, never a request: no field of it is read.
inline FrameworkRequest* ResumeParkedKey(std::int32_t queue) {
  static FrameworkRequest fast{};
  static FrameworkRequest slow{};
  return queue == 2 ? &slow : &fast;
}

}  // namespace quodeck::extension
