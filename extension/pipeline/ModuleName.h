// The extension's logical module name: the name its log, event source and folders are derived
// from. A loaded object matches it by stem, ignoring case ("QuodeckISAPI.so").
#pragma once

namespace quodeck::extension {

extern const char* const kModuleLogicalName;

}  // namespace quodeck::extension
