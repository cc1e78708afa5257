// Reading a module file's version record (see VersionRecord.h) the way the version-resource
// calls read a version resource. The file is read, never loaded: no code of it runs. Only
// 64-bit little-endian ELF objects that export the record have one.
#pragma once

#include "platform/win32/Types.h"

// Size of the version block of the file (0 with the last error set when it has none:
// ERROR_FILE_NOT_FOUND for a missing file, ERROR_RESOURCE_TYPE_NOT_FOUND otherwise).
// `handle` is set to 0, as on Windows.
DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle);
// Copies the version block (at most `size` bytes) into `data`. FALSE with the last error set.
BOOL GetFileVersionInfoA(const char* fileName, DWORD handle, DWORD size, void* data);
// Looks a value up in a block: "\" (the record), "\VarFileInfo\Translation" (two WORDs:
// language, code page) or "\StringFileInfo\<language><code page in 8 hex digits>\<name>" (a
// zero-terminated text; `length` counts its characters with the zero). FALSE when absent.
BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length);
