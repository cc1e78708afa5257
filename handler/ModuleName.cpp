/*
 * Defines the module name constant; the header's extern declaration gives it external linkage.
 */
#include "handler/ModuleName.h"

namespace quodeck::handler {

const char* const kModuleLogicalName = "Quodeck.dll";

}  // namespace quodeck::handler
