// The shared objects loaded into the process, found by their logical name.
#pragma once

#include <string>

namespace platform::win32 {

// Path of a loaded object whose file stem equals `stem` without regard to case
// ("Convert" finds /opt/x/libs/convert.so or Convert.dll). False when none is loaded.
bool FindLoadedModule(const std::string& stem, std::string& path);

}  // namespace platform::win32
