// The pieces of a deliverable's log set-up that do not depend on where its settings come
// from: the logging library, the shared lock it hands out, the log file's name and the log
// path. Each deliverable reads its own log settings and runs these in the order its set-up
// needs; the log stays off meanwhile (the caller switches it off and back).
#pragma once

#include <cstdint>
#include <string>

#include "common/CSmartHandle.h"
#include "platform/win32/Module.h"

// Loads the logging library "<commonFiles>bin/Scrivet.dll" into `library` when it holds none
// yet; never through the library search path. True when `library` holds it afterwards.
// `commonFiles` ends with "/".
bool LoadLogLibrary(const std::string& commonFiles, CSmartHandle<HMODULE, LibraryPolicy>& library);

// Asks the loaded library for the shared lock of `logName` (GetProductCS), or of the common
// log when `logName` is null (GetGeneralCS), with `option` (setting 76). False when the
// library or its export is missing: the caller then gives the log a lock of this process.
bool RequestSharedLogLock(CSmartHandle<HMODULE, LibraryPolicy>& library, const char* logName, std::int32_t option);

// The log file name of a module: `module` with every ".dll" (any case) replaced by ".log"
// ("Tervalis.dll" gives "Tervalis.log").
std::string LogNameOfModule(std::string module);

// A configured log file name made safe: over 260 characters only its last 130 are kept;
// blanks around it are trimmed and \ / : " ? * < > | become "_"; a reserved device name
// (CON, COM1, ...) gets "ZB_" in front.
std::string SafeLogFileName(std::string name);

// The log path for `fileName`: "<folder>/ZorbaneLogs/<fileName>" when `folder` is not empty,
// else "<systemFolder>/LogFiles/ZorbaneLogs/<fileName>", where an empty `systemFolder` means
// "<install root>/System32". False (`path` untouched) when neither is known. A path of
// kMaxLogPath characters or more becomes DefaultLogPath().
bool BuildLogPath(const std::string& folder, const std::string& systemFolder, const std::string& fileName,
                  std::string& path);
