// The extension's own event-log entries: the start-up and shut-down events and the warnings of
// the error pages, each under its own message id (the settings object's writer knows only its
// three ids). Written under the product's source "Zorbane Quodeck" as the process identity, also
// when the calling thread impersonates a request's user (CEventLog reverts for the write).
// Never pass a secret as a text.
#pragma once

#include "platform/win32/Types.h"

namespace quodeck::extension {

// Message ids the extension writes itself.
inline constexpr DWORD kEventStarted = 0x60000065;
inline constexpr DWORD kEventStopped = 0x60000066;
inline constexpr DWORD kEventMessage = 0x60000074;  // a free text
inline constexpr DWORD kEventBaseStartFailed = 0xE0000078;
inline constexpr DWORD kEventStartFailed = 0xE0000079;
inline constexpr DWORD kEventRetrievePoolFailed = 0xE0000086;
inline constexpr DWORD kEventCachesFailed = 0xE0000087;
inline constexpr DWORD kEventErrorText = 0xE0000089;  // an error page's status and sub-error

// Writes one event of `type` (EVENTLOG_ERROR_TYPE, ..._WARNING_TYPE, ..._INFORMATION_TYPE) with
// up to two texts (null: fewer). Returns 0 or the Win32 error of the write.
DWORD ReportExtensionEvent(WORD type, DWORD eventId, const char* first = nullptr, const char* second = nullptr);

}  // namespace quodeck::extension
