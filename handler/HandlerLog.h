// The handler library's log and event-log glue. The library has no settings object of its own:
// it sets its log up once per process, on its first request, from the extension's settings reader
// it adopted (abi/ISettingsReader.h), and opens the log under the extension's module name
// ("quodeckISAPI.dll") through the logging library "Scrivet.dll", so the handler and the
// extension write one log. It only reads the extension's settings: it keeps its own handle on the
// logging library (a handle the extension's object held would be freed through this library's
// code after it was unloaded) and its own record of the log path.
//
// Event-log entries go through the extension's event source (the reader) with id 0x60000074;
// every writer does nothing while the library has adopted no settings reader.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/Types.h"

class ISettingsReader;

namespace quodeck::handler {

// One event of `eventType` (1 error, 2 warning, anything else information) with `text`; nothing
// for a null text. 0 or the write's Win32 error; ERROR_INVALID_PARAMETER when nothing was
// written for want of settings or text.
DWORD LogEventText(WORD eventType, const char* text);
// printf-style, formatted into at most 2047 characters, then as LogEventText; nothing for an
// empty result. Never throws.
DWORD LogEventMessage(WORD eventType, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Log sinks of log level 10: each line becomes one event 0x60000074. EventLogInfoSink writes an
// information entry (4); EventLogSink the type 3, which the event source records as information
// too, as the extension's own event-log sink does.
void EventLogInfoSink(const char* text);
void EventLogSink(const char* text);

// The settings-set level of the set-up: log mode from setting 14, sink and size from 12 and 13
// (settings set `settingsSet`, engine 0), then OpenHandlerLog. A target other than 1 or 2 (and
// a level other than 10) keeps the sink chosen before. True.
bool InitHandlerLog(ISettingsReader& settings, std::int32_t settingsSet);
// Loads the logging library by absolute path ("<Common Files>/bin/Scrivet.dll"; missing: an
// error event and a lock of this library's own), chooses the log's name (75, 23) and folder
// (39, else "<root>/System32/LogFiles/ZorbaneLogs"); an over-long path gives the error log
// "<root>/var/LogError.txt". The log is off meanwhile; its mode is restored at the end. True.
bool OpenHandlerLog(ISettingsReader& settings, std::int32_t settingsSet, std::int32_t target);

// The log path this library's set-up chose (empty before).
std::string HandlerLogFile();
// Whether the one-time set-up has run (or started) in this process.
bool HandlerLogSetUp();
// Forgets that the set-up ran, the path it chose and the logging library (the log record's lock
// becomes one of this library's own first): for tests that run the set-up again in one process,
// while no other thread logs.
void ResetHandlerLogSetUp();
// The library's release before it is unloaded (UninitializeAtlHandlers): the folders waiting for
// the finisher are finished and its thread ends (DrainFolderFinisher), the set-up is forgotten
// as by ResetHandlerLogSetUp, the log is turned off and its record holds no lock, the pointers
// adopted from the extension (its settings reader, the event writer through it) are dropped, then every
// module object of this library is freed (platform/config/ModuleObjects.h): the settings state,
// the log's texts and lock. Only with no request inside the library and no thread of it running,
// which the framework's library cache guarantees when it calls the export; a later request in the
// same load sets everything up again.
void ReleaseHandlerModule();

}  // namespace quodeck::handler
