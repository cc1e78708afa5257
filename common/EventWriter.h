// The event-writing primitive of the libraries below the deliverables (common/, directory/):
// they put a text into the event log through the deliverable's installed writer, without
// knowing the deliverable's event source.
//
// The installed writer is LogControl's event callback (abi/LogControlRecord.h), the one writer
// per deliverable that LogPrintEvent uses too: each deliverable installs it at start-up (the
// extension and the handler their settings singleton's ReportEventText, which writes through
// its CEventLog as the process identity). Until one is installed, event texts are dropped.
//
// Which call to use:
//   quodeck::WriteEventText / WriteEventFormat  a text of this library's own;
//   LogPrintEvent (common/Log.h)                 a text followed by the system text of an error code.
// Never put a secret into an event text; the event source masks every text it writes as well
// (CEventLog::Report), whichever writer it came through.
#pragma once

#include <cstdarg>

#include "abi/LogControlRecord.h"
#include "platform/win32/Types.h"

namespace quodeck {

// Installs the writer (null uninstalls it): `writer(eventType, text)` writes `text` as one event
// of `eventType` (EVENTLOG_ERROR_TYPE, ..._WARNING_TYPE, anything else information) under the
// deliverable's message event id and returns a Win32 status. Safe while other threads write.
void InstallEventWriter(LogEventCallback writer);

// Writes one event through the installed writer; nothing happens when none is installed or
// `text` is null.
void WriteEventText(WORD eventType, const char* text);
// printf-style form of WriteEventText; the text is cut to 2047 characters.
void WriteEventFormat(WORD eventType, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The formatted event writers' one step (the extension's ReportEventFormat, the handler's
// LogEventMessage): `format` with `args` cut to 2047 characters and handed to `writer` as one
// event of `eventType`, the writer's status returned. An empty text writes nothing and gives 0,
// as does a text that cannot be formatted; no exception escapes.
DWORD WriteEventFormatV(LogEventCallback writer, WORD eventType, const char* format, va_list args) noexcept;

}  // namespace quodeck
