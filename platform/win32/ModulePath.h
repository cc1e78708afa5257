// Finding a loaded module's file by the logical name the code uses for it. A logical name
// such as "quodeckISAPI.dll" matches a loaded object whose file stem equals its stem ignoring
// case ("QuodeckISAPI.so"); the main program matches too (by the stem of its executable).
#pragma once

#include <string>

namespace platform::win32 {

// The absolute path of the first loaded object (in load order, the main program first) whose
// stem matches `logicalName`'s, or false when none is loaded.
bool FindLoadedModule(const std::string& logicalName, std::string& fullPath);

// The absolute path of the loaded object that holds `address` (dladdr), or false.
bool ModuleOfAddress(const void* address, std::string& fullPath);

}  // namespace platform::win32
