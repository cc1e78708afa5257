// The event log: where start-up, shut-down and failures an administrator must see are
// written. One writer interface, EventSink; production writes to syslog, tests install a
// RecordingSink and read the records back. Every record carries its source and event id, and
// the account of the token that wrote it (the thread's impersonation token, else the process
// identity), so callers that must write as the process can be checked.
//
// The Win32 calls below (RegisterEventSourceA, ReportEventA, DeregisterEventSource) write
// through the installed sink. Never put a secret into an event string.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security/Security.h"
#include "platform/win32/Types.h"

namespace platform::eventlog {

struct EventRecord {
  std::string source;                // the registered source name, "Zorbane Quodeck"
  WORD type = EVENTLOG_INFORMATION_TYPE;
  WORD category = 0;
  DWORD eventId = 0;
  std::vector<std::string> strings;  // insertion strings, in order
  std::vector<std::uint8_t> data;    // raw data
  std::string account;               // "DOMAIN\user" of the writing token
  std::string userSid;               // SID text passed with the event, empty when none
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Stores one record; returns 0 or the Win32 error of the failure. Called from any thread.
  virtual DWORD Write(const EventRecord& record) = 0;
};

// Writes each record as one syslog line (facility user; error, warning and information map
// to LOG_ERR, LOG_WARNING and LOG_INFO):
//   "<source>[<event id hex>] cat <category> by <account>: <s1> | <s2> ... [data <hex>]"
// Control characters in the strings are written as blanks so a record stays one line; raw
// data is shown as hex up to 256 bytes.
class SyslogSink : public EventSink {
 public:
  DWORD Write(const EventRecord& record) override;
  static std::string FormatLine(const EventRecord& record);
};

// Keeps every record in memory for tests. FailNext makes the next n writes fail with `error`.
class RecordingSink : public EventSink {
 public:
  DWORD Write(const EventRecord& record) override;
  std::vector<EventRecord> Records() const;
  void Clear();
  void FailNext(DWORD error, int count = 1);

 private:
  mutable std::mutex mutex_;
  std::vector<EventRecord> records_;
  DWORD failError_ = 0;
  int failCount_ = 0;
};

// Installs the sink every event source of every module writes to (null: back to the syslog
// sink); the sink is process-wide (platform/process/ProcessState.h). Safe while other threads
// write.
void InstallSink(std::shared_ptr<EventSink> sink);
std::shared_ptr<EventSink> CurrentSink();

// Installs a fresh RecordingSink for the scope of a test and puts the previously installed sink
// (or none) back.
class ScopedRecordingSink {
 public:
  ScopedRecordingSink();
  ~ScopedRecordingSink();
  ScopedRecordingSink(const ScopedRecordingSink&) = delete;
  ScopedRecordingSink& operator=(const ScopedRecordingSink&) = delete;
  RecordingSink& operator*() const { return *sink_; }
  RecordingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<EventSink> previous_;
};

}  // namespace platform::eventlog

// A handle to a registered event source. `server` must be null or empty (local only);
// `source` must be a non-empty name. Null with ERROR_INVALID_PARAMETER otherwise.
HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL DeregisterEventSource(HANDLE source);
// Writes one record through the installed sink. `strings` holds `numStrings` texts (a null
// entry is written as an empty text); `data` holds `dataSize` bytes. FALSE with the sink's
// error (as last error) when the write fails, ERROR_INVALID_HANDLE for an unknown source.
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const char** strings, const void* data);
