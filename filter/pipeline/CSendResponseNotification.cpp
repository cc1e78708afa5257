/*
 * Decides, while a response's status and headers are ready, whether its body is kept for the
 * workers, and adjusts the headers on the way. The pre-processing step first copies response
 * headers into the request's variables; the chunked test and the length and type test then read
 * only those variables, so the copy must come first. The verdict travels in two ways: a false
 * return ends this notification, and LeaveAlone or a record's IGNORE_REQUEST status marks what
 * should be skipped afterwards. The worker loop runs last, inside an impersonation scope. State
 * per request sits in the context, its outbound context and its worker records.
 */
#include "filter/pipeline/CSendResponseNotification.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "common/CImpersonationScope.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "platform/text/ci_string.h"
#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/CEndNotifications.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/HeaderCalls.h"
#include "filter/pipeline/CServiceWorkerList.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/ItemIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

// Used when the settings hold no item for the limit. The test is "greater than", so a length of
// exactly 1048576 is kept and 1048577 is refused.
constexpr std::int32_t kDefaultLargestResponse = 1048576;
constexpr std::int32_t kAddWhenMissing = 1;
constexpr std::int32_t kSetOrAdd = 2;

// A configured header's current value is read into this many bytes; a longer one reads as
// missing.
constexpr DWORD kHeaderValueBuffer = 256;

constexpr DWORD kStatusUnauthorized = 401;
constexpr DWORD kStatusFound = 302;

constexpr const char* kProxyCookieHeader = "Set-Cookie:";
constexpr const char* kProxyCookieValue = "b=1; path=/";

// Windows calls report a missing handle as null or as INVALID_HANDLE_VALUE depending on the
// function, so both count as no token.
bool IsUsableToken(HANDLE token) { return token != nullptr && token != INVALID_HANDLE_VALUE; }

using quodeck::ContainsNoCase;
using quodeck::EqualsNoCase;
using quodeck::StartsWithNoCase;

using tervalis::LookupVariable;
using tervalis::VariablesOf;

// The response header `name` (with its colon) through the notification's GetHeader.
bool ReadResponseHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* notification, const std::string& name,
                        std::string& value) {
  if (notification == nullptr) return false;
  return GetIISParmT(pfc, notification->GetHeader, name, value);
}

using tervalis::AddHeader;
using tervalis::SetHeader;

// The header's value when it fits kHeaderValueBuffer bytes (its terminating zero included).
bool ReadShortHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* notification, std::string name,
                     std::string& value) {
  // Cleared before any early return, so a failed read can't leave an older value with the caller.
  value.clear();
  if (notification == nullptr || notification->GetHeader == nullptr) return false;
  char buffer[kHeaderValueBuffer] = {};
  DWORD size = kHeaderValueBuffer;
  // GetHeader takes a writable name pointer, which is why the name arrives by value. The size goes
  // in as the buffer's capacity.
  if (!notification->GetHeader(pfc, name.data(), buffer, &size)) return false;
  // strnlen stops at the buffer's end, so the copy stays in bounds even if no terminating zero was
  // written.
  value.assign(buffer, strnlen(buffer, kHeaderValueBuffer));
  return true;
}

}  // namespace

namespace tervalis {

bool IsChunkedInSendResponse(const CHeadersAndIISVariables* variables) {
  std::string value;
  // The whole value is compared, so a missing variable and a list such as "gzip, chunked" both
  // give false, and the response is then judged by its length.
  const bool chunked = LookupVariable(variables, "Transfer-Encoding:", value) && EqualsNoCase(value, "chunked");
  LogPrint("IsChunkedInSendResponse found %s", chunked ? "chunked" : "non chunked");
  return chunked;
}

}  // namespace tervalis

// These strings serve both as GetHeader names and as keys in the variables. The lookups of
// "Transfer-Encoding:", "Content-Length:", "Content-Type:" and "Content-Encoding:" below rely on
// this exact spelling, colon included; dropping one here would make its lookup miss this
// response's value.
CSendResponseNotification::CSendResponseNotification(CServiceWorkerList* host)
    : CBaseNotification(host, SF_NOTIFY_SEND_RESPONSE),
      m_vecResponseHeaders{"Transfer-Encoding:", "Location:",    "WWW-Authenticate:",
                           "Content-Language:",  "Content-Length:", "Content-Type:",
                           "Set-Cookie:",        "X-ZBTz:",      "Content-Encoding:"} {}

bool CSendResponseNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                       void* notification, DWORD* result) {
  auto* response = static_cast<HTTP_FILTER_SEND_RESPONSE*>(notification);
  // Updated before each stage so that the catch blocks can say which one threw.
  std::string progress = " base::PreProcessNotification ";
  try {
    const bool proceed = CBaseNotification::PreProcessNotification(context, pfc, notification, result);
    progress = " AddProxyCookie ";
    // Runs before the result of the base step is tested, because the cookie is due even on
    // requests the filter otherwise leaves alone.
    AddProxyCookie(context, pfc, response);
    if (!proceed) return false;

    // A missing notification gives status 0, which matches neither 401 nor 302.
    const DWORD status = response != nullptr ? response->HttpStatus : 0;
    if (status == kStatusUnauthorized) {
      LogPrint("CSendResponseNotification::CheckStatus Ignore 401 Responses. Do nothing. And clean");
      progress = " EndOfRequest ";
      // The user has not been let in: the request's filter state goes now, its token with it.
      CEndOfRequestNotification end(m_pHost);
      // The context is deleted by this call, so nothing after it may touch the context; only the
      // returned value is traced.
      const DWORD ended = end.Notify(pfc, notification);
      LogPrint("CSendResponseNotification::PreProcessNotification 401 bRet %d", static_cast<int>(ended));
      return false;
    }

    progress = " COutboundContext ";
    SwHandle<COutboundContext> outbound;
    try {
      outbound = tervalis::NewOutboundContext();
    } catch (const std::bad_alloc&) {
      // Caught apart from the outer handlers so that running out of memory is traced with the
      // context's address. No answer has been started at this point.
      LogPrint("CSendResponseNotification::PreProcessNotification failed to create COutboundContext pFltContext %p",
               static_cast<void*>(context));
      return false;
    }
    // One answer per request: a request whose answer is already under way keeps it.
    if (!tervalis::FilterRequest::Of(context)->StartAnswer(std::move(outbound))) return false;

    // Stays true for a chunked response, a 302 and a request without variables, since the length
    // and type test is skipped for these.
    bool wanted = true;
    CHeadersAndIISVariables* variables = context->m_HeadersAndVariables.Get();
    if (variables != nullptr) {
      progress = " response headers ";
      for (const std::string& name : m_vecResponseHeaders) {
        std::string value;
        // Only headers that were read are stored; one that could not be read leaves its variable
        // as it was.
        if (ReadResponseHeader(pfc, response, name, value)) tervalis::SetVariable(*variables, name, value);
      }
      const bool chunked = tervalis::IsChunkedInSendResponse(variables);
      context->m_OutboundContext->m_dwChunked = chunked ? 1 : 0;
      context->m_OutboundContext->m_dwHttpStatus = status;
      progress = " AddConfiguredHeaders ";
      AddConfiguredHeaders(pfc, response, tervalis::FilterRequest::Of(context)->Settings());
      // A chunked response announces no usable length, so its size can only be checked as the
      // blocks arrive in the raw-data step. A 302 is kept whatever its length or type.
      if (!chunked && status != kStatusFound) {
        progress = " HandleContentLentgh ";
        wanted = HandleContentLentgh(context);
      }
    }
    return wanted;
  } catch (const std::exception& e) {
    LogPrint("CSendResponseNotification::PreProcessNotification failed with an exception %s %s", e.what(),
             progress.c_str());
  } catch (...) {
    LogPrint("CSendResponseNotification::PreProcessNotification failed with an exception %s", progress.c_str());
  }
  // Reached only after an exception, and gives the same answer as a refusal: no worker is called
  // for this notification.
  return false;
}

void CSendResponseNotification::AddProxyCookie(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                               HTTP_FILTER_SEND_RESPONSE* notification) {
  std::string cookie;
  // The cookie's value is a secret: only whether it holds the marker is traced.
  if (LookupVariable(VariablesOf(context), "HTTP_COOKIE", cookie) && ContainsNoCase(cookie, "b=1;")) {
    LogPrint("CSendResponseNotification::PreProcessNotification proxy cookie already exist b=1;");
    return;
  }
  std::string version;
  // The cookie needs a successful read and an empty value; a failed read, or a value such as
  // "15.1", leaves the response without it.
  if (!ReadResponseHeader(pfc, notification, "X-OWA-ProxyVersion:", version) || !version.empty()) return;
  if (AddHeader(pfc, notification, kProxyCookieHeader, kProxyCookieValue)) {
    LogPrint("AddHeader SUCCESSFULLY Set-Cookie b=1; path=/");
  } else {
    // Read straight after the failed call, before the logging can overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    LogPrintError(error, "AddHeader failed %s %s", kProxyCookieHeader, kProxyCookieValue);
  }
}

void CSendResponseNotification::AddConfiguredHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* notification,
                                                     const tervalis::FilterSettings& settings) {
  // A missing item reads as 0, which is neither mode, so no configured header is touched.
  const std::int32_t mode = settings.ReadItemOr(tervalis::item::kResponseHeaderMode, 0);
  if (mode != kAddWhenMissing && mode != kSetOrAdd) return;
  for (const tervalis::HeaderDefinition& header : settings.headers) {
    if (header.name.empty()) continue;
    // Configured names carry no colon while the header calls expect one: "X-Test" becomes
    // "X-Test:".
    const std::string name = header.name + ":";
    std::string current;
    const bool present = ReadShortHeader(pfc, notification, name, current);
    if (mode == kAddWhenMissing && present) continue;
    // A header that is present with an empty value still counts as present and is replaced, not
    // added a second time.
    if (mode == kSetOrAdd && (present || !current.empty())) {
      if (!SetHeader(pfc, notification, name, &header.value)) {
        const DWORD error = GetLastError();
        LogPrintError(error, "SetHeader failed %s %s", name.c_str(), header.value.c_str());
      }
      // Skips the add below even when the set failed, so a failure cannot produce a duplicate
      // header.
      continue;
    }
    if (!AddHeader(pfc, notification, name, header.value)) {
      const DWORD error = GetLastError();
      LogPrintError(error, "AddHeader failed %s %s", name.c_str(), header.value.c_str());
    }
  }
}

bool CSendResponseNotification::HandleContentLentgh(CFilterContext* context) {
  if (context == nullptr || !context->m_OutboundContext) return false;
  COutboundContext& outbound = *context->m_OutboundContext.Get();
  const CHeadersAndIISVariables* variables = VariablesOf(context);

  // 1. The length the response announces.
  std::string text;
  // Reset first, so that a missing or empty Content-Length is not mistaken for a length of zero in
  // step 5.
  outbound.m_dwZeroLength = 0;
  if (LookupVariable(variables, "Content-Length:", text) && !text.empty()) {
    // Saturation matters for huge values: "99999999999" becomes 2147483647 and is refused under
    // the default limit instead of wrapping to a small or negative number.
    const std::int32_t length = SaturatingToInt(text);
    if (length < 1) {
      outbound.m_dwZeroLength = 1;
    } else {
      outbound.m_dwExpectedContentLength = static_cast<DWORD>(length);
      const std::int32_t limit = tervalis::FilterRequest::Of(context)->Settings().ReadItemOr(tervalis::item::kLargestResponse,
                                                                                           kDefaultLargestResponse);
      if (length > limit) {
        LogPrint(
            "[CSendResponseNotification::HandleContentLentgh] Request content length <%d> is larger than our limit "
            "<%d>.  Ignore. Do nothing.",
            static_cast<int>(length), static_cast<int>(limit));
        tervalis::FilterRequest::Of(context)->LeaveAlone("the response is larger than the limit");
        return false;
      }
    }
  }

  // 2. For the traces; the address's path parameters and the query string with their secrets
  // masked when a line is written. Read only while the log is on: every answer passes here.
  std::string url, query;
  if (LogPrintOn()) {
    LookupVariable(variables, "URL", url);
    LookupVariable(variables, "QUERY_STRING", query);
  }

  // 3. Who wants this type.
  std::string type;
  // An empty type is treated like a missing one: step 3 is skipped and the decision rests on step
  // 4.
  const bool typed = LookupVariable(variables, "Content-Type:", type) && !type.empty();
  bool wanted = false;
  if (typed) {
    // The loop goes on after a worker wants the response, because the records of later workers
    // whose lists do not fit must still be marked.
    for (const CSubscriptionMatch& match : context->m_SubscriptionMatches) {
      if (!match.m_bMatched) continue;
      if (!match.m_CONTENTTYPES.Empty()) {
        SwHandle<CDLLContext>* record = tervalis::FindDLLContext(context, match.m_dwSWID);
        // A record that has already left the request neither votes nor has its status overwritten.
        if (record == nullptr || !*record || (*record)->m_dwStatus != CONTROL_NONE) continue;
        bool listed = false;
        for (const SwText& entry : match.m_CONTENTTYPES) {
          // Matching is by substring, so the entry "text/html" fits "text/html; charset=utf-8". An
          // empty entry fits every type.
          if (entry.Empty() || ContainsNoCase(type, entry.View())) {
            listed = true;
            break;
          }
        }
        if (listed) {
          wanted = true;
        } else {
          (*record)->m_dwStatus = IGNORE_REQUEST;
        }
      } else if (!wanted) {
        // Evaluated only while nothing wants the response yet, so a type that is not text cannot
        // undo an earlier yes.
        wanted = StartsWithNoCase(type, "text");
      }
    }
  }

  // 4. A worker still in the request wants it whatever its type.
  for (const SwHandle<CDLLContext>& record : context->m_DLLContexts) {
    // Must follow step 3, which has just set the records with unfitting lists to IGNORE_REQUEST. A
    // worker without a list keeps its status, so it holds even "application/json" here.
    if (record && record->m_dwStatus == CONTROL_NONE) {
      LogPrint("CSendRawDataNotification::HandleContentLentgh At least SWID: %d SubScribed: %s for Content-Type: %s",
               static_cast<int>(record->m_dwServiceWorkerID), "Y", type.c_str());
      wanted = true;
      break;
    }
  }

  // 5. The decision.
  if (!typed && outbound.m_dwZeroLength != 0) {
    LogPrint(
        "[CSendResponseNotification::HandleContentLentgh] URL <%s>, QS=<%s> Content Length is ZERO, Content type is "
        "empty Ignore. Do nothing. pFltContext %p",
        MaskedUrl(url), MaskedParameters(query), static_cast<void*>(context));
    tervalis::FilterRequest::Of(context)->LeaveAlone("an empty response without a type");
    return false;
  }
  if (!wanted) {
    LogPrint(
        "[CSendResponseNotification::HandleContentLentgh] URL=<%s>, QS=<%s> Content type <%s> is not empty nor "
        "textual. Ignore. Do nothing.  pFltContext %p",
        MaskedUrl(url), MaskedParameters(query), type.c_str(), static_cast<void*>(context));
    tervalis::FilterRequest::Of(context)->LeaveAlone("no worker wants the response's type");
    return false;
  }

  // 6. The response is kept; its encoding goes to the trace.
  std::string encoding;
  // The result is ignored on purpose: without the header the trace shows an empty encoding and the
  // response is still kept.
  LookupVariable(variables, "Content-Encoding:", encoding);
  LogPrint("[CSendResponseNotification::HandleContentLentgh] URL <%s>, QS=<%s>  Content Encoding: %s. pFltContext %p",
           MaskedUrl(url), MaskedParameters(query), encoding.c_str(), static_cast<void*>(context));
  return true;
}

bool CSendResponseNotification::SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) {
  if (!record) return true;
  // Lets a worker's callbacks reach the same outbound context as the request, not one of their
  // own.
  if (context != nullptr) record->m_OutboundContext = context->m_OutboundContext;
  if (record->m_Callbacks) CCalbacksSW::SetCallbacks(*record->m_Callbacks.Get(), m_dwNotificationType);
  return true;
}

DWORD CSendResponseNotification::CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                    void* notification) {
  if (context == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // Borrowed from the context, so it is not closed on any path here.
  HANDLE token = context->m_hDuplicatedUserToken;
  if (!IsUsableToken(token)) {
    LogPrint("CSendResponseNotification::CallServiceWorkers no user token: no service worker is called, the request "
             "is ignored");
    tervalis::FilterRequest::Of(context)->LeaveAlone("no user token for the workers");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  // Reverted when the scope ends, however the loop is left; a failed revert ends the process.
  CImpersonationScope user(token, false, &tervalis::RevertFailed);
  // Has to be checked before the loop: if the token was not set, the workers would run under the
  // thread's existing identity.
  if (user.Error() != 0) {
    LogPrintError(user.Error(), "CSendResponseNotification::CallServiceWorkers SetThreadToken failed %d Token %p",
                  static_cast<int>(user.Error()), token);
    tervalis::FilterRequest::Of(context)->LeaveAlone("the thread cannot take the user's token");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  // The loop finishes and its result is taken before the scope's destructor reverts the thread, so
  // the call must stay inside this function.
  return CBaseNotification::CallServiceWorkers(context, pfc, notification);
}
