// The log control record of a deliverable. Each deliverable links its own copy of the log
// (hidden symbols), so each has its own record (common/LogControl.h, `LogControl`). The
// record's address is the one thing of the log handed across a library boundary: the logging
// library "Scrivet.dll" (GetProductCS / GetGeneralCS, abi/Scrivet.h) fills its
// lock field with the lock shared by every writer of one log. Keep the fields, their types and
// their order: the static_asserts below hold the layout both sides were built with.
//
// Every field is atomic: the log set-up rewrites them after each settings reload while other
// threads are logging.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "abi/ISync.h"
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
  std::atomic<ISync*> lock{nullptr};
  std::atomic<std::int32_t> mode{0};
  // This process owns the shared log: at exit the shared view is copied to the log path.
  std::atomic<std::uint8_t> owner{0};
  // The mapped shared-memory log view, null when none.
  std::atomic<void*> view{nullptr};
  // Last number given to an unnamed timing block.
  std::atomic<std::int32_t> blockCounter{0};
  // Used by LogPrintFile whatever the current sink is (normally WriteLogFile).
  std::atomic<LogSink> fileSink{nullptr};
  // The deliverable's event writer, installed at start-up (common/EventWriter.h); used by
  // LogPrintEvent and quodeck::WriteEventText.
  std::atomic<LogEventCallback> eventCallback{nullptr};
  // The error lines of the single-sign-on bridge loader (RSALoader::LogError) and of XML parse
  // errors (ReportXMLParseError); nothing is written while null. No module of ours sets them:
  // the logging library may, and tests do.
  std::atomic<LogSink> bridgeErrorSink{nullptr};
  std::atomic<LogSink> xmlErrorSink{nullptr};
};

// Another module reads and writes these fields in place: plain words, no hidden lock.
static_assert(std::is_standard_layout_v<LogControlRecord>);
static_assert(std::atomic<ISync*>::is_always_lock_free && std::atomic<void*>::is_always_lock_free &&
              std::atomic<std::int32_t>::is_always_lock_free && std::atomic<std::uint8_t>::is_always_lock_free &&
              std::atomic<LogSink>::is_always_lock_free && std::atomic<LogEventCallback>::is_always_lock_free);
static_assert(sizeof(void*) == 8, "the record's layout is the 64-bit one");
static_assert(offsetof(LogControlRecord, lock) == 0);
static_assert(offsetof(LogControlRecord, mode) == 8);
static_assert(offsetof(LogControlRecord, owner) == 12);
static_assert(offsetof(LogControlRecord, view) == 16);
static_assert(offsetof(LogControlRecord, blockCounter) == 24);
static_assert(offsetof(LogControlRecord, fileSink) == 32);
static_assert(offsetof(LogControlRecord, eventCallback) == 40);
static_assert(offsetof(LogControlRecord, bridgeErrorSink) == 48);
static_assert(offsetof(LogControlRecord, xmlErrorSink) == 56);
static_assert(sizeof(LogControlRecord) == 64);
