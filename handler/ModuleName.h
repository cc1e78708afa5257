// The handler library's logical module name (matched by stem, ignoring case: "Quodeck.so").
#pragma once

namespace quodeck::handler {

extern const char* const kModuleLogicalName;

}  // namespace quodeck::handler
