// Loadable libraries: LoadLibrary/GetProcAddress/FreeLibrary over dlopen/dlsym/dlclose.
// Libraries are opened RTLD_NOW | RTLD_LOCAL, so each keeps its own symbols (as a DLL would).
#pragma once

#include "platform/win32/Types.h"

using HMODULE = void*;
using FARPROC = void*;

// Opens the shared object at `path` (a path with a slash, or a name the loader searches for).
// Null with ERROR_MOD_NOT_FOUND when it cannot be loaded, ERROR_INVALID_PARAMETER for a null path.
HMODULE LoadLibraryA(const char* path);
// The address of `name` in `module`; null with ERROR_PROC_NOT_FOUND when it is not exported,
// ERROR_INVALID_HANDLE for a null module.
FARPROC GetProcAddress(HMODULE module, const char* name);
// Drops one load of `module`. FALSE with ERROR_INVALID_HANDLE for a null module.
BOOL FreeLibrary(HMODULE module);
