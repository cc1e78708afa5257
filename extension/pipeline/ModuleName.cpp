#include "extension/pipeline/ModuleName.h"

namespace quodeck::extension {

const char* const kModuleLogicalName = "quodeckISAPI.dll";

}  // namespace quodeck::extension
