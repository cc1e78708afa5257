#include "platform/eventlog/EventLog.h"

#include <atomic>
#include <cstdio>
#include <syslog.h>

#include "platform/process/ProcessState.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace platform::eventlog {
namespace {


class EventSource : public platform::win32::KernelObject {
 public:
  explicit EventSource(std::string name) : name(std::move(name)) {}
  const std::string name;
};

std::string AccountOfEffectiveToken() {
  std::shared_ptr<platform::security::Token> token = platform::security::EffectiveToken();
  if (!token) return std::string();
  const platform::security::TokenInfo& info = token->Info();
  return info.domain.empty() ? info.user : info.domain + "\\" + info.user;
}

std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace

std::string SyslogSink::FormatLine(const EventRecord& record) {
  char head[64];
  std::snprintf(head, sizeof head, "[0x%08X] cat %u by ", static_cast<unsigned>(record.eventId),
                static_cast<unsigned>(record.category));
  std::string line = OneLine(record.source) + head + OneLine(record.account) + ":";
  for (std::size_t i = 0; i < record.strings.size(); ++i) {
    line += i == 0 ? " " : " | ";
    line += OneLine(record.strings[i]);
  }
  if (!record.data.empty()) {
    line += " [data ";
    std::size_t shown = record.data.size() < 256 ? record.data.size() : 256;
    for (std::size_t i = 0; i < shown; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", record.data[i]);
      line += hex;
    }
    if (shown < record.data.size()) line += "...";
    line += "]";
  }
  return line;
}

DWORD SyslogSink::Write(const EventRecord& record) {
  int priority = record.type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                 : record.type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                        : LOG_INFO;
  ::syslog(LOG_USER | priority, "%s", FormatLine(record).c_str());
  return ERROR_SUCCESS;
}

DWORD RecordingSink::Write(const EventRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failCount_ > 0) {
    --failCount_;
    return failError_;
  }
  records_.push_back(record);
  return ERROR_SUCCESS;
}

std::vector<EventRecord> RecordingSink::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void RecordingSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

void RecordingSink::FailNext(DWORD error, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failError_ = error;
  failCount_ = count;
}

void InstallSink(std::shared_ptr<EventSink> sink) { platform::process::SetEventSink(std::move(sink)); }

std::shared_ptr<EventSink> CurrentSink() {
  if (std::shared_ptr<EventSink> installed = platform::process::InstalledEventSink()) return installed;
  // The default stays in this module and never enters the process-wide slot, which then holds
  // only sinks someone installed.
  static const std::shared_ptr<EventSink> syslogSink = std::make_shared<SyslogSink>();
  return syslogSink;
}

ScopedRecordingSink::ScopedRecordingSink()
    : sink_(std::make_shared<RecordingSink>()), previous_(platform::process::InstalledEventSink()) {
  InstallSink(sink_);
}

ScopedRecordingSink::~ScopedRecordingSink() { InstallSink(previous_); }

}  // namespace platform::eventlog

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  if ((server != nullptr && *server != '\0') || source == nullptr || *source == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return platform::win32::RegisterHandle(std::make_shared<platform::eventlog::EventSource>(source));
}

BOOL DeregisterEventSource(HANDLE source) {
  if (!platform::win32::LookupHandleAs<platform::eventlog::EventSource>(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(source);
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, const char** strings, const void* data) {
  using namespace platform::eventlog;
  std::shared_ptr<EventSource> object = platform::win32::LookupHandleAs<EventSource>(source);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((numStrings > 0 && strings == nullptr) || (dataSize > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EventRecord record;
  record.source = object->name;
  record.type = type;
  record.category = category;
  record.eventId = eventId;
  for (WORD i = 0; i < numStrings; ++i) record.strings.emplace_back(strings[i] != nullptr ? strings[i] : "");
  if (dataSize > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    record.data.assign(bytes, bytes + dataSize);
  }
  record.account = AccountOfEffectiveToken();
  if (userSid != nullptr) {
    platform::security::Sid sid;
    if (platform::security::SidFromPointer(userSid, sid)) record.userSid = sid.ToString();
  }
  DWORD result = CurrentSink()->Write(record);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return FALSE;
  }
  return TRUE;
}
