/*
 * Masks an event's text once, then sends that masked copy to the event log or, failing that, to
 * standard error.
 */
#include "host/isapi/HostEvent.h"

#include <iostream>

#include "abi/SecretNames.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/LogRedact.h"

namespace host::isapi {

namespace {

constexpr const char* kEventSource = "isapi-host";

}  // namespace

void WriteHostEvent(WORD type, DWORD eventId, const std::string& text) noexcept {
  try {
    const std::string masked = platform::text::MaskText(SecretMaskRules(), text);
    HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
    const char* strings[] = {masked.c_str()};
    // A null source skips ReportEventA, so failed registration and a refused event share one
    // fallback.
    if (source == nullptr || !ReportEventA(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
      std::cerr << kEventSource << ": " << masked << "\n";
    }
    // Reached after the fallback too, so an opened source is closed even when its event was
    // refused.
    if (source != nullptr) DeregisterEventSource(source);
  } catch (...) {
    // Nothing left to report through.
  }
}

}  // namespace host::isapi
