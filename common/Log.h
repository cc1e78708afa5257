// The process-wide diagnostic trace of a deliverable. Every part of the system traces through
// these calls; they never fail their caller and never throw. While the log is off (mode 0)
// LogPrint and LogPrintError return before formatting anything.
//
// Never pass a password, cookie, Authorization header, session id or key to a trace call.
#pragma once

#include <string>

#include "platform/win32/Types.h"

// A sink takes one NUL-terminated text and stores it somewhere.
using LogSink = void (*)(const char* text);

// printf-style trace line, cut to 4095 characters, sent to the current sink.
void LogPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace line (cut to 511) joined with the system text of `code` (cut to 510) as "%s   %s".
void LogPrintError(DWORD code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Trace line (cut to 2047) sent straight to the file sink, whatever the current sink.
void LogPrintFile(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace text with the system text of `code`, written as an event of `eventType`
// (1 error, 2 warning, anything else information) through the installed event callback.
void LogPrintEvent(DWORD code, WORD eventType, const char* format, ...) __attribute__((format(printf, 3, 4)));

// System text of `code` into `buffer` (at least 511 bytes), CR and LF turned into blanks.
void FormatSystemMessage(DWORD code, char* buffer);
// System text of `code`, CR/LF as blanks, trailing blanks cut; true when the code has a text.
bool GetSystemMessageText(DWORD code, std::string& text);

// Sets the sink LogPrint and LogPrintError write to.
void SetLogCallback(LogSink sink);
