/*
 * Keeps one event source handle and writes events through it. Register has to succeed before
 * Report writes anything; Report masks the texts it is handed, steps out of the thread's user
 * token for the write and then returns the write's error. ReportSystemError only composes texts
 * and hands them to Report, so the masking and the identity switch cover it too.
 */
#include "common/CEventLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/CThreadTokenGuard.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {
constexpr int kMaxStrings = 6;
}

CEventLog::CEventLog() = default;

CEventLog::~CEventLog() {
  if (m_bOpen && m_hEventSource != nullptr) {
    m_bOpen = FALSE;
    if (DeregisterEventSource(m_hEventSource)) m_hEventSource = nullptr;
  }
}

bool CEventLog::Register(const char* sourceName) {
  // Both are tested because a failed deregistration clears the flag but keeps the handle, and that
  // handle must not be overwritten.
  if (m_bOpen || m_hEventSource != nullptr) return false;
  m_hEventSource = RegisterEventSourceA(nullptr, sourceName != nullptr ? sourceName : "Zorbane Quodeck");
  if (m_hEventSource == nullptr) return false;
  m_bOpen = TRUE;
  return true;
}

bool CEventLog::Deregister() {
  m_bOpen = FALSE;
  if (m_hEventSource != nullptr && DeregisterEventSource(m_hEventSource)) {
    m_hEventSource = nullptr;
    return true;
  }
  return false;
}

DWORD CEventLog::Report(WORD eventType, WORD category, DWORD eventId, DWORD dataSize, const void* data, ...) {
  if (m_hEventSource == nullptr) return ERROR_INVALID_PARAMETER;
  WORD type = eventType == EVENTLOG_ERROR_TYPE     ? EVENTLOG_ERROR_TYPE
              : eventType == EVENTLOG_WARNING_TYPE ? EVENTLOG_WARNING_TYPE
                                                   : EVENTLOG_INFORMATION_TYPE;
  // Every text goes through the masker here, whichever writer or call site made it: this is
  // the one way of every deliverable into the event log.
  std::string masked[kMaxStrings];
  // These pointers lead into the strings of masked, which therefore have to stay unchanged until
  // ReportEventA has returned.
  const char* strings[kMaxStrings] = {};
  WORD count = 0;
  va_list args;
  va_start(args, data);
  // The count is tested before the next argument is fetched, so with six or more texts nothing
  // after the sixth is read.
  while (count < kMaxStrings) {
    const char* text = va_arg(args, const char*);
    if (text == nullptr) break;
    masked[count] = RedactSecretText(text);
    strings[count] = masked[count].c_str();
    ++count;
  }
  va_end(args);

  // The event log accepts writes from the process identity: leave the user's token for the
  // call; the guard puts it back (and closes it) whatever the write did.
  CThreadTokenGuard asProcess;
  DWORD result = ERROR_SUCCESS;
  if (!ReportEventA(m_hEventSource, type, category, eventId, nullptr, count, dataSize, count ? strings : nullptr,
                    data)) {
    // The error is fetched before the token goes back, since restoring it could change the
    // thread's last error.
    result = GetLastError();
  }
  asProcess.RestoreToken();
  return result;
}

void CEventLog::ReportSystemError(const char* text, DWORD code) {
  // A null here would end Report's list at once and lose the system text and the code behind it.
  const char* callerText = text != nullptr ? text : "";
  std::string system;
  char codeText[128] = {};
  if (GetSystemMessageText(code, system) && !system.empty()) {
    std::snprintf(codeText, 127, "0x%08X", static_cast<unsigned>(code));
    Report(EVENTLOG_ERROR_TYPE, 0, EVENT_ID_SYSTEM_ERROR, 0, nullptr, callerText, system.c_str(), codeText,
           static_cast<const char*>(nullptr));
  } else {
    std::snprintf(codeText, 127, "Unknown system error (0x%0X)", static_cast<unsigned>(code));
    Report(EVENTLOG_ERROR_TYPE, 0, EVENT_ID_SYSTEM_ERROR, 0, nullptr, callerText, codeText,
           static_cast<const char*>(nullptr));
  }
}
