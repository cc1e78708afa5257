/*
 * Fills a request's variable map from the web server and turns parts of that map into trace text.
 * GetHeadersAndIISVariables walks a list of names through GetIISVariable, which asks
 * GetServerVariable first and then, where the rules permit, the notification's GetHeader. Both
 * reads go through GetIISParmT, which adapts the getter to the shared reader and traces failures.
 * TraceRequest looks up collected values, so its details are only as complete as the map filled
 * before it.
 */
#include "filter/pipeline/IISVariables.h"

#include <array>
#include <cstdarg>
#include <cstring>

#include "common/Format.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/ServerVariableReader.h"
#include "common/TextHelpers.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace {

// What the web server answers itself; never taken from a request header of the same name.
constexpr std::array<std::string_view, 37> kServerDefined = {
    "ALL_HTTP", "ALL_RAW", "APP_POOL_ID", "APPL_MD_PATH", "APPL_PHYSICAL_PATH", "AUTH_PASSWORD", "AUTH_TYPE",
    "AUTH_USER", "CACHE_URL", "CONTENT_LENGTH", "CONTENT_TYPE", "GATEWAY_INTERFACE", "HTTP_METHOD", "HTTP_URL",
    "HTTP_VERSION", "INSTANCE_ID", "INSTANCE_META_PATH", "LOCAL_ADDR", "LOGON_USER", "PATH_INFO", "PATH_TRANSLATED",
    "QUERY_STRING", "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_PORT", "REMOTE_USER", "REQUEST_METHOD", "SCRIPT_NAME",
    "SCRIPT_TRANSLATED", "SERVER_NAME", "SERVER_PORT", "SERVER_PORT_SECURE", "SERVER_PROTOCOL", "SERVER_SOFTWARE",
    "UNENCODED_URL", "UNMAPPED_REMOTE_USER", "URL"};

using quodeck::EqualsNoCase;
using quodeck::StartsWithNoCase;

std::string Lookup(const CHeadersAndIISVariables& variables, std::string_view name) {
  return tervalis::CollectedVariableOf(&variables, name);
}

}  // namespace

bool IsServerDefinedVariable(std::string_view name) {
  // The prefixes cover whole families such as CERT_SUBJECT and HTTPS_KEYSIZE, so the table needs
  // exact names only. HTTP_USER_AGENT matches neither prefix nor table and gives false.
  if (StartsWithNoCase(name, "CERT_") || StartsWithNoCase(name, "HTTPS")) return true;
  for (std::string_view defined : kServerDefined) {
    if (EqualsNoCase(name, defined)) return true;
  }
  return false;
}

bool GetIISParmT(HTTP_FILTER_CONTEXT* pfc, IISParameterGetter getter, const std::string& name, std::string& value) {
  if (getter == nullptr) return false;
  // The getter wants a writable name; the names read per request fit the stack.
  char shortName[128];
  std::string longName;
  char* writableName = shortName;
  // The strict comparison leaves room for the terminating zero: a 127-character name fills all 128
  // bytes, while one of 128 characters goes to longName.
  if (name.size() < sizeof(shortName)) {
    std::memcpy(shortName, name.c_str(), name.size() + 1);
  } else {
    longName = name;
    writableName = longName.data();
  }
  // Most of the values a request's filtering reads fit 1 KiB: one call reads them.
  auto call = [&](char* buffer, DWORD* size) { return getter(pfc, writableName, buffer, size); };
  const quodeck::ServerVariableResult read = quodeck::ReadServerVariable(call, value, quodeck::kMaxFirstRead);
  const DWORD error = read.error;
  switch (read.outcome) {
    case quodeck::ServerVariableRead::Value:
      return true;
    case quodeck::ServerVariableRead::Failed:
      LogPrintError(error, "GetIISParmT %s failed Error: %d", name.c_str(), static_cast<int>(error));
      return false;
    case quodeck::ServerVariableRead::Missing:
      break;
  }
  // Reached only for Missing: these three codes get a trace line, any other returns false
  // silently.
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_NO_DATA || error == ERROR_INVALID_INDEX) {
    LogPrint("GetIISParmT %s %s Error %d", " GetServerVariable failed", name.c_str(), static_cast<int>(error));
  }
  return false;
}

bool GetIISVariable(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, const std::string& name, std::string& value,
                    void* notification) {
  // True leaves `value` as the caller passed it; GetHeadersAndIISVariables passes an empty string,
  // which it then stores if the name is new.
  if (pfc == nullptr) return true;
  IISParameterGetter header = nullptr;
  switch (notificationType) {
    case SF_NOTIFY_SEND_RESPONSE:
    case SF_NOTIFY_PREPROC_HEADERS:
    case SF_NOTIFY_AUTH_COMPLETE:
      // GetHeader is the first member of each of these records.
      if (notification != nullptr) header = *static_cast<PFN_SF_GETHEADER*>(notification);
      break;
    case SF_NOTIFY_END_OF_REQUEST:
    case SF_NOTIFY_SEND_RAW_DATA:
      break;
    default:
      return true;
  }
  const bool ok = GetIISParmT(pfc, pfc->GetServerVariable, name, value);
  // Returning ok rather than true or false keeps an empty but successful read a success when no
  // header may be tried.
  if ((ok && !value.empty()) || header == nullptr || IsServerDefinedVariable(name)) return ok;
  // GetHeader expects the colon as part of the name, so "X-Session" is asked for as "X-Session:".
  // If the header is absent, `value` stays as it was and ok still decides the result.
  const bool fromHeader = GetIISParmT(pfc, header, name + ":", value);
  return fromHeader || ok;
}

void GetHeadersAndIISVariables(HTTP_FILTER_CONTEXT* pfc, const std::vector<std::string>& names,
                               CHeadersAndIISVariables& variables, DWORD notificationType, void* notification) {
  for (const std::string& name : names) {
    // Declared inside the loop because a read may leave it untouched; otherwise one name could
    // inherit the previous name's text.
    std::string value;
    if (!GetIISVariable(pfc, notificationType, name, value, notification)) continue;
    // The first value stored under a name stays for the whole request.
    if (variables.FindVariable(name) != nullptr) continue;
    tervalis::SetVariable(variables, name, value);
  }
}

void TraceRequest(bool writeEvent, bool addRequestDetails, CFilterContext* context, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    std::string text = quodeck::FormatV(2048, format, args);
    va_end(args);
    // The details are masked only when the text is written: as an event, or to a log that is on.
    if (!writeEvent && !LogPrintOn()) return;
    if (addRequestDetails && context != nullptr && context->m_HeadersAndVariables) {
      const CHeadersAndIISVariables& variables = *context->m_HeadersAndVariables.Get();
      // The URL and query string pass through the redactors because either can carry secrets; the
      // user and user agent are appended as collected.
      text += " URL: " + RedactSecretUrl(Lookup(variables, "URL"));
      text += " QueryString: " + RedactSecretParameters(Lookup(variables, "QUERY_STRING"));
      text += " User: " + Lookup(variables, "AUTH_USER");
      text += " UserAgent: " + Lookup(variables, "HTTP_USER_AGENT");
    }
    // The finished text is an argument, not the format: a "%20" or "%s" inside a URL would
    // otherwise be taken as a conversion.
    LogPrint("%s", text.c_str());
    if (writeEvent) GetTervalisGeneralSettings()->LogFilterEvent(EVENTLOG_ERROR_TYPE, "%s", text.c_str());
  } catch (...) {
    // A trace that cannot be made is dropped; the request goes on.
  }
}

std::string ToDecimalString(std::uint32_t value) { return NumberToString(value); }
