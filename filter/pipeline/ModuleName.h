// The filter's logical module name (matched by stem, ignoring case: "Tervalis.so").
#pragma once

namespace quodeck::filter {

extern const char* const kModuleLogicalName;

}  // namespace quodeck::filter
