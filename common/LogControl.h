// The log control record of this deliverable and the process-wide log state beside it. The
// record's layout is the binary interface shared with the logging library
// (abi/LogControlRecord.h); the functions below are this module's own.
//
// The log path and the product tag are swapped whole under a lock of their own.
#pragma once

#include <cstdint>
#include <string>

#include "abi/LogControlRecord.h"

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
