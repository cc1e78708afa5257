// The factory of the retrieve engines (CRetrieve.h): beside the engines' base, so that the base
// knows none of its subclasses.
#pragma once

#include <memory>

#include "extension/commands/CRetrieve.h"

class CQDGeneralSettings;

namespace quodeck::extension {

// The engine of the job's download type (0 Exchange, 1 share, 2 web: the description of the
// job's entry), owned by the caller, borrowing what the job names for its one call; null
// without a description or for another type (the worker then reports 40).
std::unique_ptr<CRetrieve> CreateEngRetrieve(CQDGeneralSettings* settings, const RetrieveJob& job);

}  // namespace quodeck::extension
