// The request's buffer instructions, as the filter handles them before the response is rebuilt.
// The instruction and list classes themselves (Add, Merge and their ordering) are in the
// public header abi/ServiceWorker.h, since workers build their lists with them.
#pragma once

#include "abi/ServiceWorker.h"

namespace tervalis {

// Removes repeated instructions from the request's list (m_pcobBufferInstructionList; nothing
// when there is none): for each instruction R from the front, every later instruction of the
// same kind at the same position that repeats it is removed and traced: an ADD whose text has
// the same length and is equal ignoring case, a DELETE of the same byte count. The first of
// several equal instructions survives; a removed one is released (and destroyed when that was
// its last reference). Other instructions stay. The list is ordered by position, so only the
// run of instructions at R's position is examined.
void RemoveDuplicateInstructions(CFilterContext& context);

}  // namespace tervalis
