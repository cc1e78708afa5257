// The extension's log set-up: reads the log settings and points the process-wide log (mode,
// sink, size, file, shared lock) at what they name. The settings singleton runs it after the
// start-up load and again after every settings reload; each run reads the settings anew.
//
// Settings (general or the given settings set, engine 0): 14 level (1 or 10 on; 10 writes
// each line as an event), 12 target (1 shared-memory log, 2 circular file), 13 size in KB,
// 75 one file per module, 23 file name, 39 folder, 76 option handed to the logging library.
//
// The log is off (mode 0) while the set-up runs, so it writes no lines of its own and no
// thread logs into a half-configured log. Each settings read reads the snapshot in force and
// takes no lock; none waits for a reload.
//
// The logging library is loaded from "<Common Files>/bin/Scrivet.dll" only, never through the
// library search path; when it is missing, an error event is written and the log serialises
// its writers with a lock of this process.
#pragma once

#include <cstdint>
#include <string>

#include "abi/ISettingsReader.h"
#include "common/CEventLog.h"
#include "common/CSmartHandle.h"
#include "extension/settings/CHandleQDSettings.h"
#include "platform/win32/Module.h"
#include "platform/win32/Types.h"

// What the set-up reads and writes of the settings singleton.
struct LogSetupContext {
  CHandleQDSettings* handle = nullptr;              // the settings, when `reader` is null
  ISettingsReader* reader = nullptr;                // else the settings through the reader (the handler)
  std::string commonFiles;                          // m_strCommonFiles, ending with "/"
  std::string productFolder;                        // m_strProductFolder
  std::string moduleName;                           // m_strModuleName (the tag's name)
  std::string systemFolder;                         // empty: <install root>/System32
  CSmartHandle<HMODULE, LibraryPolicy>* logLibrary = nullptr;  // m_LogLibrary
  std::string* logFile = nullptr;                   // m_strLogFile, receives the log path
};

// Level, target and size, then InitScrivet. Always true.
bool InitLog(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet);
// Library, shared lock, file name, product tag and log path. Always true.
bool InitScrivet(LogSetupContext& context, const char* moduleName, std::int32_t settingsSet, std::int32_t target);

// The event log the writers below use (the singleton's; null: none, writes give 87).
void SetLogEventLog(CEventLog* eventLog);
// A writer the events go to instead of the event log (the handler library's, which reaches the
// extension's event source through its settings reader); null: the event log above.
using LogEventTextWriter = DWORD (*)(WORD eventType, const char* text);
void SetLogEventWriter(LogEventTextWriter writer);
// Sink of level 10: each line becomes one information event 0x60000074.
void EventLogSink(const char* text);
// One event 0x60000074 of `eventType` (error and warning as they are, anything else
// information). 0 or the write's Win32 error. Also the event callback of the log record.
DWORD ReportEventText(WORD eventType, const char* text);
// Formatted into at most 2047 characters; an empty text writes nothing and gives 0.
DWORD ReportEventFormat(WORD eventType, const char* format, ...) __attribute__((format(printf, 2, 3)));
