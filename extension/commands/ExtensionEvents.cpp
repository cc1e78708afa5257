#include "extension/commands/ExtensionEvents.h"

#include <mutex>

#include "common/CEventLog.h"

namespace quodeck::extension {

namespace {

// Registered on first use and kept for the life of the module, so the extension can write its
// events before its settings exist and after they are gone.
CEventLog& Source() {
  static CEventLog log;
  static std::once_flag registered;
  std::call_once(registered, [] { log.Register("Zorbane Quodeck"); });
  return log;
}

}  // namespace

DWORD ReportExtensionEvent(WORD type, DWORD eventId, const char* first, const char* second) {
  CEventLog& log = Source();
  if (first == nullptr) return log.Report(type, 0, eventId, 0, nullptr, nullptr);
  if (second == nullptr) return log.Report(type, 0, eventId, 0, nullptr, first, nullptr);
  return log.Report(type, 0, eventId, 0, nullptr, first, second, nullptr);
}

}  // namespace quodeck::extension
