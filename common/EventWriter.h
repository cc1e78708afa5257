// The event-writing primitive every library below the deliverables uses to put a text into
// the event log: each deliverable installs its writer at start-up (the extension and the
// handler its settings singleton's event text writer, the filter its own). Until a writer is
// installed, event texts are dropped. Never put a secret into an event text.
#pragma once

#include "platform/win32/Types.h"

namespace quodeck {

// Writes `text` as one event of `eventType` (EVENTLOG_ERROR_TYPE, ..._WARNING_TYPE,
// ..._INFORMATION_TYPE) under the deliverable's message event id.
using EventTextWriter = void (*)(WORD eventType, const char* text);

// Installs the writer (null uninstalls it). Safe to call while other threads write events.
void InstallEventWriter(EventTextWriter writer);

// Writes one event through the installed writer; nothing happens when none is installed.
void WriteEventText(WORD eventType, const char* text);
// printf-style form of WriteEventText; the text is cut to 2047 characters.
void WriteEventFormat(WORD eventType, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quodeck
