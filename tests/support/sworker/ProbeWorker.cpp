// A service worker for the end-to-end tests of the filter over isapi-host, built only from the
// public worker header. One library, copied under several worker IDs: each copy has its own
// globals, and tells itself apart by the worker ID the filter writes into its record.
//
// At every call it appends one line to the file the environment variable QD_PROBE_WORKER_LOG
// names (nothing when unset), so a test sees which workers ran, in what order, and what they
// were given:
//   "<worker ID> <pre|auth|resp|<notification type in decimal>> criterion=<n>
//    usersid=<ZB_USERSID> user=<ZB_USERNAME>"
// It asks for pre-processing, authentication complete, send response and
// SF_NOTIFY_AUTHENTICATION (which the filter must never pass on to the web server), not for end
// of request or end of net session.
//
// The request's query drives it (parameters read from the filter's query-parameter map; <id>
// is its worker ID in decimal):
//   pre<id>=<n>    the status it sets at pre-processing (decimal; CONTROL_NONE when absent)
//   auth<id>=<n>   the same at authentication complete
//   throw<id>=pre|auth   it throws a std::runtime_error at that notification instead
// With status REPLACE_BUFFER it hands the filter a whole answer of its own, whose body is
// "probe <id> <pre|auth>\n" (kept until its next call on the thread; the filter writes it at
// once and never frees it before send raw data, which this worker does not take).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "abi/ServiceWorker.h"

namespace {

constexpr DWORD kNotifications =
    SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_AUTHENTICATION;

std::string PhaseName(DWORD type) {
  if (type == SF_NOTIFY_PREPROC_HEADERS) return "pre";
  if (type == SF_NOTIFY_AUTH_COMPLETE) return "auth";
  if (type == SF_NOTIFY_SEND_RESPONSE) return "resp";
  return std::to_string(type);
}

std::string VariableText(const CHeadersAndIISVariables* variables, const char* name) {
  if (variables == nullptr) return {};
  const SwText* value = variables->FindVariable(name);
  return value != nullptr ? std::string(value->View()) : std::string();
}

std::string QueryText(const CHeadersAndIISVariables* variables, const std::string& name, bool& present) {
  present = false;
  if (variables == nullptr) return {};
  const SwText* value = variables->FindQueryParameter(name);
  if (value == nullptr) return {};
  present = true;
  return std::string(value->View());
}

void AppendLine(const std::string& line) {
  const char* path = std::getenv("QD_PROBE_WORKER_LOG");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

thread_local std::string t_answer;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFlags = kNotifications;
  version->dwFilterVersion = 1;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", "Probe worker");
  return TRUE;
}

__attribute__((visibility("default"))) DWORD HttpFilterProc(CDLLContext* context) {
  if (context == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const CHeadersAndIISVariables* variables = context->m_HeadersAndVariables.Get();
  const std::string id = std::to_string(context->m_dwServiceWorkerID);
  const std::string phase = PhaseName(context->m_dwNotificationType);
  AppendLine(id + " " + phase + " criterion=" + std::to_string(context->m_nCriteriaID) +
             " usersid=" + VariableText(variables, "ZB_USERSID") + " user=" + VariableText(variables, "ZB_USERNAME"));
  bool present = false;
  if (QueryText(variables, "throw" + id, present) == phase && present) {
    throw std::runtime_error("probe worker " + id + " throws at " + phase);
  }
  const std::string status = QueryText(variables, phase + id, present);
  char* end = nullptr;
  const unsigned long value = std::strtoul(status.c_str(), &end, 10);
  context->m_dwStatus = present && !status.empty() && *end == '\0' ? static_cast<DWORD>(value) : CONTROL_NONE;
  if (context->m_dwStatus == REPLACE_BUFFER) {
    const std::string body = "probe " + id + " " + phase + "\n";
    t_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    context->m_pReplacement = reinterpret_cast<BYTE*>(t_answer.data());
    context->m_cbReplacement = static_cast<DWORD>(t_answer.size());
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD) { return TRUE; }

}  // extern "C"
