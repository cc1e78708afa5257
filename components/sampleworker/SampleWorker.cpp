// The example service worker: a plug-in outside the product, built from the filter's public
// worker header alone (abi/ServiceWorker.h), as the makers of workers build theirs.
//
// Which requests it sees is the filter's business: the SUBSCRIBE rules of its entry in the
// filter's settings file. For each of those requests it
//   - traces every call through the filter's WorkerTrace callback (where the filter offers it);
//   - at authentication complete, reads its custom property (WorkerGetProperty) and writes it
//     back with the number of requests that read it (WorkerSetProperty);
//   - at pre-processing, answers the configured path itself: REPLACE_BUFFER with a small
//     response of its own;
//   - sets the status the request asks of it: the query parameter "swstatus<ID>" (its worker ID
//     in decimal) holding a status code, for tests that drive every status.
//
// Settings: the text file beside the library named like it with ".conf" added
// ("SampleWorker.so.conf"), one "name=value" a line; missing file or names keep the defaults:
//   name        the name it traces with ("SampleWorker")
//   answerPath  the path it answers itself ("/owa/zbsample")
//   propertyId  the ID of its custom property (1)
// Read once, at GetFilterVersion.
#include "abi/ServiceWorker.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Settings {
  std::string name = "SampleWorker";
  std::string answerPath = "/owa/zbsample";
  DWORD propertyId = 1;
};
Settings g_settings;

constexpr DWORD kNotifications = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE |
                                 SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST;

// The answer to the configured path: written to the client by the filter at once, never freed.
char g_answer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: keep-alive\r\n\r\n"
    "Sample worker answer\n";

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void ReadSettings() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ReadSettings), &info) == 0 || info.dli_fname == nullptr) return;
  const std::string path = std::string(info.dli_fname) + ".conf";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;
  char line[1024];
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    const std::string text(line);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = Trim(text.substr(0, equals));
    const std::string value = Trim(text.substr(equals + 1));
    if (name == "name" && !value.empty()) {
      g_settings.name = value;
    } else if (name == "answerPath" && !value.empty()) {
      g_settings.answerPath = value;
    } else if (name == "propertyId") {
      char* end = nullptr;
      const unsigned long id = std::strtoul(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && id <= 0xFFFFFFFFul) g_settings.propertyId = static_cast<DWORD>(id);
    }
  }
  std::fclose(file);
}

CFilterCallbackPrototypes* Callbacks(CDLLContext* context) { return context->m_Callbacks.Get(); }

void Trace(CDLLContext* context, const std::string& text) {
  CFilterCallbackPrototypes* callbacks = Callbacks(context);
  if (callbacks != nullptr && callbacks->WorkerTrace != nullptr) callbacks->WorkerTrace(text.c_str());
}

const CHeadersAndIISVariables* Variables(CDLLContext* context) { return context->m_HeadersAndVariables.Get(); }

// The status the request asks of this worker, or CONTROL_NONE.
DWORD RequestedStatus(CDLLContext* context) {
  const CHeadersAndIISVariables* variables = Variables(context);
  if (variables == nullptr) return CONTROL_NONE;
  const std::string name = "swstatus" + std::to_string(context->m_dwServiceWorkerID);
  const SwText* value = variables->FindQueryParameter(name);
  if (value == nullptr) return CONTROL_NONE;
  const std::string text(value->View());
  char* end = nullptr;
  const unsigned long status = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || status > 0xFFFFFFFFul) return CONTROL_NONE;
  return static_cast<DWORD>(status);
}

bool IsAnswerPath(CDLLContext* context) {
  const CHeadersAndIISVariables* variables = Variables(context);
  if (variables == nullptr) return false;
  const SwText* url = variables->FindVariable("URL");
  return url != nullptr && url->View() == g_settings.answerPath;
}

// Reads the property and writes it back with its count of reads plus one.
void CountInProperty(CDLLContext* context) {
  CFilterCallbackPrototypes* callbacks = Callbacks(context);
  if (callbacks == nullptr || callbacks->WorkerGetProperty == nullptr || callbacks->WorkerSetProperty == nullptr) return;
  if (!callbacks->WorkerGetProperty(context, g_settings.propertyId, false)) {
    Trace(context, g_settings.name + ": property " + std::to_string(g_settings.propertyId) + " could not be read");
    return;
  }
  for (CCustomPropertyRecord& property : context->m_CustomProperties) {
    if (property.m_dwItemID != g_settings.propertyId) continue;
    const std::string old(property.m_strValue.View());
    const unsigned long count = std::strtoul(old.c_str(), nullptr, 10);
    if (!property.m_strValue.Assign(std::to_string(count + 1))) return;
    property.m_bUpdated = true;
    const bool written = callbacks->WorkerSetProperty(context, g_settings.propertyId);
    Trace(context, g_settings.name + ": property " + std::to_string(g_settings.propertyId) + " " + old + " -> " +
                       std::string(property.m_strValue.View()) + (written ? "" : " (not written)"));
    return;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  ReadSettings();
  version->dwFlags = kNotifications;
  version->dwFilterVersion = 1;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", g_settings.name.c_str());
  return TRUE;
}

__attribute__((visibility("default"))) DWORD HttpFilterProc(CDLLContext* context) {
  if (context == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const DWORD type = context->m_dwNotificationType;
  Trace(context, g_settings.name + ": notification " + std::to_string(type) + " worker " +
                     std::to_string(context->m_dwServiceWorkerID));
  context->m_dwStatus = RequestedStatus(context);
  if (type == SF_NOTIFY_AUTH_COMPLETE) CountInProperty(context);
  if (type == SF_NOTIFY_PREPROC_HEADERS && IsAnswerPath(context)) {
    context->m_dwStatus = REPLACE_BUFFER;
    context->m_pReplacement = reinterpret_cast<BYTE*>(g_answer);
    context->m_cbReplacement = static_cast<DWORD>(sizeof(g_answer) - 1);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD) { return TRUE; }

}  // extern "C"
