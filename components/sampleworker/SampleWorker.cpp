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
//   - at send raw data, once the filter holds the whole response: when the response is a
//     webmail page whose "<!-- OwaPage = <name> -->" comment names the PAGE of this worker's
//     subscription record for the request (ignoring case), it asks the filter to add its
//     script element in front of the page's "</HEAD>" (the first script insertion point of the
//     common pointers), and nothing else: one ADD instruction of
//       <script type="text/javascript" src="<scriptFolder><decoration><script>"></script>
//     where the decoration is the cached-script decoration the filter gave the request
//     ("ZB_CsmPrefix:", e.g. "COOHBzb_"), which makes browsers fetch the script anew after an
//     installation and which the filter strips again when the script is asked for
//     ("/owa/zbscripts/COOHBzb_viewer-links.js" is served from "/owa/zbscripts/zb_viewer-links.js");
//     a page without the comment, of another page name, without "</HEAD>", or a request without a
//     decoration is left as it is;
//   - sets the status the request asks of it: the query parameter "swstatus<ID>" (its worker ID
//     in decimal) holding a status code, for tests that drive every status.
//
// Settings: the text file beside the library named like it with ".conf" added
// ("SampleWorker.so.conf"), one "name=value" a line; missing file or names keep the defaults:
//   name        the name it traces with ("SampleWorker")
//   answerPath  the path it answers itself ("/owa/zbsample")
//   propertyId  the ID of its custom property (1)
//   scriptFolder  the folder of the script it adds to pages ("/owa/zbscripts/")
//   script      the script's name, before the decoration is put in front ("viewer-links.js")
// Read once, at GetFilterVersion.
#include "abi/ServiceWorker.h"
#include "components/sampleworker/OwaPageComment.h"

#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Settings {
  std::string name = "SampleWorker";
  std::string answerPath = "/owa/zbsample";
  DWORD propertyId = 1;
  std::string scriptFolder = "/owa/zbscripts/";
  std::string script = "viewer-links.js";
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
    } else if (name == "scriptFolder" && !value.empty()) {
      g_settings.scriptFolder = value;
    } else if (name == "script" && !value.empty()) {
      g_settings.script = value;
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

using sampleworker::EqualsNoCase;

// The PAGE of this worker's subscription record for the request; empty when it has none.
std::string SubscribedPage(CDLLContext* context) {
  const CFilterContext* filter = context->m_pFilterContext;
  if (filter == nullptr) return {};
  for (const CSubscriptionMatch& match : filter->m_SubscriptionMatches) {
    if (match.m_dwSWID == context->m_dwServiceWorkerID && match.m_bMatched) return std::string(match.m_strPAGE.View());
  }
  return {};
}

// The page name of the comment "<!-- OwaPage = <name> -->" that the common pointers found;
// empty when there is none or it is not of that form.
std::string OwaPageName(const CCommonPointers& pointers) {
  if (pointers.m_pszCommentBegin == nullptr || pointers.m_pszCommentEnd == nullptr ||
      pointers.m_pszCommentEnd <= pointers.m_pszCommentBegin) {
    return {};
  }
  return sampleworker::OwaPageName(std::string_view(
      pointers.m_pszCommentBegin, static_cast<std::size_t>(pointers.m_pszCommentEnd - pointers.m_pszCommentBegin)));
}

// The cached-script decoration of the request ("COOHBzb_"), as the filter added it to the
// request ("ZB_CsmPrefix:"); empty when there is none or it holds more than letters, digits,
// "_" and "/" (it goes into the page as it stands).
std::string Decoration(CDLLContext* context) {
  std::string value;
  HTTP_FILTER_CONTEXT* pfc = context->m_pfc;
  if (pfc != nullptr && pfc->GetServerVariable != nullptr) {
    char buffer[128] = {};
    DWORD size = sizeof(buffer);
    char name[] = "HTTP_ZB_CSMPREFIX";
    if (pfc->GetServerVariable(pfc, name, buffer, &size) && size > 0 && size <= sizeof(buffer)) {
      value.assign(buffer, strnlen(buffer, sizeof(buffer)));
    }
  }
  if (value.empty()) {
    const CHeadersAndIISVariables* variables = Variables(context);
    if (variables != nullptr) {
      try {
        variables->Lookup("ZB_CsmPrefix:", value);
      } catch (const std::exception&) {
        value.clear();
      }
    }
  }
  value = Trim(value);
  if (value.size() > 64) return {};
  for (const char c : value) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '/') return {};
  }
  return value;
}

// At send raw data: the script element in front of "</HEAD>" of the page this worker takes.
void AddViewerScript(CDLLContext* context) {
  const COutboundContext* outbound = context->m_OutboundContext.Get();
  CFilterCallbackPrototypes* callbacks = Callbacks(context);
  if (outbound == nullptr || callbacks == nullptr || callbacks->WorkerSubmitBufferCommands == nullptr) return;
  const CCommonPointers* pointers = outbound->m_CommonPointers.Get();
  if (pointers == nullptr) return;
  const std::string page = SubscribedPage(context);
  if (page.empty()) return;
  const std::string found = OwaPageName(*pointers);
  if (found.empty() || !EqualsNoCase(found, page)) {
    if (!found.empty()) Trace(context, g_settings.name + ": page " + found + " is not " + page + "; left as it is");
    return;
  }
  char* at = pointers->m_pszScriptInsertionPoint1;
  const char* top = outbound->m_pszBigBuffer;
  if (at == nullptr || top == nullptr || at < top || at >= top + outbound->m_dwBigBufferLength) {
    Trace(context, g_settings.name + ": page " + page + " has no place for the script");
    return;
  }
  const std::string decoration = Decoration(context);
  if (decoration.empty()) {
    Trace(context, g_settings.name + ": the request carries no script decoration; page " + page + " left as it is");
    return;
  }
  const std::string element = "<script type=\"text/javascript\" src=\"" + g_settings.scriptFolder + decoration +
                              g_settings.script + "\"></script>";
  try {
    CBufferInstructionList list;
    auto* add = new CBufferInstruction();
    add->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
    add->m_pPosition = at;
    try {
      add->SetText(element.c_str());
    } catch (...) {
      delete add;
      throw;
    }
    if (list.Add(add) != 0) return;
    const DWORD result = callbacks->WorkerSubmitBufferCommands(context, &list);
    Trace(context, g_settings.name + ": page " + page + ": script " + element +
                       (result == 0 ? " submitted" : " refused (" + std::to_string(result) + ")"));
  } catch (const std::bad_alloc&) {
    Trace(context, g_settings.name + ": no memory for the script instruction");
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
  if (type == SF_NOTIFY_SEND_RAW_DATA && context->m_dwStatus == CONTROL_NONE) AddViewerScript(context);
  if (type == SF_NOTIFY_PREPROC_HEADERS && IsAnswerPath(context)) {
    context->m_dwStatus = REPLACE_BUFFER;
    context->m_pReplacement = reinterpret_cast<BYTE*>(g_answer);
    context->m_cbReplacement = static_cast<DWORD>(sizeof(g_answer) - 1);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD) { return TRUE; }

}  // extern "C"
