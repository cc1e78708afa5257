// The deliverable's event source. The settings singleton owns one and registers it under the
// product's source name at initialisation. A write always runs as the process identity, also
// on a thread that impersonates a request's user; the thread's token is put back afterwards,
// also when the write fails. It is the one writer of the deliverables' events (the event
// writers of common/EventWriter.h, LogPrintEvent and each deliverable's settings end here), and
// it masks every text it writes.
#pragma once

#include "platform/win32/Types.h"

// Event ids written through it across the system.
inline constexpr DWORD EVENT_ID_SYSTEM_ERROR = 0xE0000073;  // ReportSystemError
inline constexpr DWORD EVENT_ID_MESSAGE = 0x60000074;       // free texts
inline constexpr DWORD EVENT_ID_INIT_OK = 0x60000065;
inline constexpr DWORD EVENT_ID_INIT_FAILED = 0xE0000079;

class CEventLog {
 public:
  CEventLog();
  // Deregisters when still registered.
  virtual ~CEventLog();
  CEventLog(const CEventLog&) = delete;
  CEventLog& operator=(const CEventLog&) = delete;

  // Registers the source (null: "Zorbane Quodeck"). False, changing nothing, when already
  // registered; false when the registration fails.
  bool Register(const char* sourceName);
  // Clears the flag; true when a source was held and deregistered.
  bool Deregister();

  // Writes one event: type 1 error, 2 warning, anything else information; the texts follow
  // `data` and end with a null, and only the first six are written, each as RedactSecretText
  // masks it (common/LogRedact.h): every event of a deliverable is written here, so no call
  // site can put a secret into the event log. Returns 0 or the Win32
  // error of the write; 87 (and nothing written) when the source is not registered.
  DWORD Report(WORD eventType, WORD category, DWORD eventId, DWORD dataSize, const void* data, ...)
      __attribute__((sentinel));
  // An error event 0xE0000073 with the caller's text, the system text of `code` and the code
  // as "0x%08X"; with no system text, the caller's text and "Unknown system error (0x%0X)".
  void ReportSystemError(const char* text, DWORD code);

  bool IsRegistered() const { return m_bOpen != 0; }

 private:
  HANDLE m_hEventSource = nullptr;
  BOOL m_bOpen = FALSE;
};
