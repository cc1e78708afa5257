/*
 * Defines the filter's module name once, for every includer of the header.
 */
#include "filter/pipeline/ModuleName.h"

namespace quodeck::filter {

const char* const kModuleLogicalName = "Tervalis.dll";

}  // namespace quodeck::filter
