// The logging library "Scrivet.dll" (built from components/scrivet): hands out the lock that
// serialises every writer of one log. Loaded by absolute path from "<root>/Common
// Files/bin/Scrivet.dll"; the log set-up binds the two exports with GetProcAddress and calls them
// with the deliverable's log control record. Afterwards the record's lock is the shared lock for
// that log name (GetGeneralCS: for the common log). Every module of the process that asks for the
// same name gets the same lock object, so their writes of one log never interleave.
//
// `option` (setting 76): non-zero also excludes writers in other processes (the lock then
// holds an advisory lock on a lock file under <root>/var/ while it is taken); 0 serialises
// this process only. Names compare without regard to ASCII case.
//
// Both return TRUE when the record's lock was set, FALSE for a null record. The lock objects
// live until the process ends; the library is linked so that it is never unloaded.
#pragma once

#include "abi/LogControlRecord.h"
#include "platform/win32/Types.h"

extern "C" {
using GetProductCSProc = BOOL (*)(const char* logName, LogControlRecord* control, int option);
using GetGeneralCSProc = BOOL (*)(LogControlRecord* control, int option);
}

inline constexpr const char* kScrivetLibraryName = "Scrivet.dll";
inline constexpr const char* kGetProductCSName = "GetProductCS";
inline constexpr const char* kGetGeneralCSName = "GetGeneralCS";
