// ConversionShare: each user's share of the threads of a conversion pool (fast or slow), whose
// keys are the requests' framework records (PoolShare.h).
#pragma once

#include "abi/RequestFramework.h"
#include "extension/pipeline/PoolShare.h"

namespace quodeck::extension {

using ConversionShare = PoolShare<FrameworkRequest*>;

}  // namespace quodeck::extension
