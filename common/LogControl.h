// The log control record of a deliverable and the process-wide log state beside it.
//
// Each deliverable links its own copy (hidden symbols), so each has its own record. The
// record's address is the one thing handed across a library boundary: the logging library
// "Scrivet.dll" (GetProductCS / GetGeneralCS) fills its lock field with the lock shared by
// every writer of one log. This header is therefore also compiled into that library; keep
// the record's fields and their order stable.
//
// Every field is atomic: the log set-up rewrites them after each settings reload while other
// threads are logging. The log path and the product tag are swapped whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/CCritSec.h"
#include "platform/win32/Types.h"

// A sink takes one NUL-terminated text and stores it somewhere.
using LogSink = void (*)(const char* text);
// Writes an event-log entry of `eventType` with the settings' message event id; returns a
// Win32 status.
using LogEventCallback = DWORD (*)(WORD eventType, const char* text);

// Mode bits. 0 is off: LogPrint and LogPrintError return at once.
inline constexpr std::int32_t LOG_MODE_MESSAGE_BOX = 1;  // also show each stored line (a stderr line here)
inline constexpr std::int32_t LOG_MODE_STORE = 2;        // the sinks store lines

struct LogControlRecord {
  // Serialises every write of the sinks; the sinks write nothing while it is null. Not owned.
  std::atomic<CSync*> lock{nullptr};
  std::atomic<std::int32_t> mode{0};
  // This process owns the shared log: at exit the shared view is copied to the log path.
  std::atomic<std::uint8_t> owner{0};
  // The mapped shared-memory log view, null when none.
  std::atomic<void*> view{nullptr};
  // Last number given to an unnamed timing block.
  std::atomic<std::int32_t> blockCounter{0};
  // Used by LogPrintFile whatever the current sink is (normally WriteLogFile).
  std::atomic<LogSink> fileSink{nullptr};
  // Used by LogPrintEvent.
  std::atomic<LogEventCallback> eventCallback{nullptr};
  // Error lines of the single-sign-on bridge loader, and of XML parse errors; null unless the
  // logging library sets them.
  std::atomic<LogSink> bridgeErrorSink{nullptr};
  std::atomic<LogSink> xmlErrorSink{nullptr};
};

// The deliverable's record, zero at load.
extern LogControlRecord LogControl;

// Longest log path kept (a longer one is cut); the set-up replaces a path that does not fit
// by DefaultLogPath().
inline constexpr std::size_t kMaxLogPath = 260;
inline constexpr std::int32_t kDefaultMaxLogSize = 10485760;
inline constexpr std::int32_t kDefaultWrapPosition = 20480;

// The current sink of LogPrint and LogPrintError (initially WriteErrorLog).
void SetLogCallback(LogSink sink);
LogSink GetLogCallback();

// The log path: the circular log file, the name of the shared view, the error log and the
// dump file at exit. Until set it is DefaultLogPath(). Setting an empty path goes back to
// the default; a longer path than kMaxLogPath is cut.
void SetLogPath(const std::string& path);
std::string GetLogPath();
// <install root>/var/LogError.txt, the error log; empty while the install root is unknown
// (and then the sinks that need a path store nothing).
std::string DefaultLogPath();

// Size of the circular log file and of the shared view, in bytes (initially 10485760).
void SetMaxLogSize(std::int32_t bytes);
std::int32_t GetMaxLogSize();
// Offset to which the circular logs return when full (initially 20480).
void SetWrapPosition(std::int32_t offset);
std::int32_t GetWrapPosition();
// "[module] ", written in front of each line of the shared-memory log only.
void SetProductTag(const std::string& tag);
std::string GetProductTag();

// Puts a lock of this deliverable's own into the record when none is set: the log then
// serialises its own writers only. For when the logging library cannot be loaded.
void UseProcessLocalLogLock();
