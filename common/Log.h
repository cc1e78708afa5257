// The process-wide diagnostic trace of a deliverable. Every part of the system traces through
// these calls; they never fail their caller and never throw. While the log is off (mode 0)
// LogPrint and LogPrintError return before formatting anything. Texts are cut, never refused.
//
// Never pass a password, cookie, Authorization header, session id or key to a trace call.
#pragma once

#include <cstdarg>
#include <string>

#include "common/LogControl.h"
#include "platform/win32/Types.h"

// True while LogPrint and LogPrintError write (the log is not off). For a caller whose
// arguments cost work of their own (a masked copy of a request, a looked-up variable): check
// first, so that nothing is built for a line nobody writes.
inline bool LogPrintOn() noexcept { return LogControl.mode.load(std::memory_order_relaxed) != 0; }

// printf-style trace line, cut to 4095 characters, sent to the current sink.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace line (cut to 511) joined with the system text of `code` (cut to 510) as "%s   %s"
// (at most 2047 characters).
void LogPrintError(DWORD code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Trace line (cut to 2047) sent straight to the record's file sink, whatever the current sink
// and the mode (the file sink itself stores nothing while the mode lacks LOG_MODE_STORE).
void LogPrintFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace text (cut to 511) and the system text of `code` joined as "%s   %s" (cut to 2047),
// written as an event of `eventType` (1 error, 2 warning, anything else information) through
// the record's event callback; nothing when none is set.
void LogPrintEvent(DWORD code, WORD eventType, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The line LogPrintError sends: the formatted text (cut to 511; none for a null `format`) and
// the system text of `code` (FormatSystemMessage) joined as "%s   %s", cut to 2047.
std::string FormatErrorLineV(DWORD code, const char* format, va_list args);

// System text of `code` into `buffer` (at least 511 bytes; at most 510 characters), every LF
// and CR turned into a blank; empty for a code without a text.
void FormatSystemMessage(DWORD code, char* buffer);
// System text of `code`, CR/LF as blanks, trailing blanks cut (never the first character);
// true when the code has a text.
bool GetSystemMessageText(DWORD code, std::string& text);
