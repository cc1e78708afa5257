#include "filter/pipeline/CPreProcNotification.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "common/IPAddress.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "common/TrustedFrontEnds.h"
#include "filter/pipeline/CCachedScriptManager.h"
#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/CEndNotifications.h"
#include "filter/pipeline/CServiceWorkerList.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/HeaderCalls.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/ItemIds.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {


// Exchange 2010 (version code 8) from this product minor version on wants the prefix as a folder.
constexpr int kExchange2010 = 8;

constexpr const char* kEcpAppPool = "MSExchangeECPAppPool";

using quodeck::EndsWithNoCase;
using quodeck::EqualsNoCase;

// The variable (else the request header of that name) as collected; empty when missing.
std::string Get(const CHeadersAndIISVariables& variables, std::string_view name) {
  return tervalis::VariableOf(&variables, name);
}

bool Has(const CHeadersAndIISVariables& variables, std::string_view name, std::string& value) {
  return tervalis::LookupVariable(&variables, name, value);
}

using tervalis::AddHeader;
using tervalis::SetHeader;

// The request's "URL" up to the first "/" from its second character on, else the first "\"
// from there, else the whole URL.
std::string VirtualDirectory(const std::string& url) {
  if (url.size() > 1) {
    std::size_t at = url.find('/', 1);
    if (at == std::string::npos) at = url.find('\\', 1);
    if (at != std::string::npos) return url.substr(0, at);
  }
  return url;
}

// The path segment right after the virtual directory, when a "/" ends it before any "?", it
// is at least 3 characters long and holds "@": the mailbox an ECP URL names.
std::string ExplicitLogonFromPath(const std::string& url, const std::string& directory) {
  if (url.size() <= directory.size() + 1) return {};
  const char separator = url[directory.size()];
  if (separator != '/' && separator != '\\') return {};
  const std::size_t start = directory.size() + 1;
  const std::size_t end = url.find('/', start);
  if (end == std::string::npos) return {};
  const std::size_t query = url.find('?');
  if (query != std::string::npos && query < end) return {};
  std::string segment = url.substr(start, end - start);
  if (segment.size() < 3 || segment.find('@') == std::string::npos) return {};
  return segment;
}

// The names of the first list that no step before the subscription test reads.
constexpr std::string_view kReadForTakenOnly[] = {"HTTP_HOST", "X-ZBRequest", "HTTP_METHOD", "HTTP_VERSION",
                                                  "HTTP_ACCEPT-LANGUAGE"};

bool IsLoopbackAddress(const std::string& address) {
  IPAddress parsed;
  if (!ParseIPAddress(address, parsed)) return false;
  if (parsed.isIPv4) return parsed.groups[0] == 127;
  for (int i = 0; i < 7; ++i) {
    if (parsed.groups[i] != 0) return false;
  }
  return parsed.groups[7] == 1;
}


}  // namespace

CPreProcNotification::CPreProcNotification(CServiceWorkerList* host)
    : CBaseNotification(host, SF_NOTIFY_PREPROC_HEADERS),
      m_vecFirstNames{"HTTP_URL",
                      "URL",
                      "QUERY_STRING",
                      "REMOTE_ADDR",
                      "LOCAL_ADDR",
                      "HTTP_USER_AGENT",
                      "HTTPS",
                      "HTTP_HOST",
                      "X-ZBRequest",
                      "HTTP_X_Remote_Client_IP",
                      "HTTP_X_Forwarded_For",
                      "HTTP_METHOD",
                      "HTTP_VERSION",
                      "HTTP_ACCEPT-LANGUAGE",
                      "HTTP_Front-End-HTTPS",
                      "ZBHTTP",
                      "X-OWA-ProxySid",
                      "ZB_CRITERIA",
                      "HTTP_X_OWA_EXPLICITLOGONUSER"},
      m_vecSecondNames{"ALL_RAW",     "ALL_HTTP",        "REMOTE_HOST",          "SERVER_PORT",  "SERVER_PORT_SECURE",
                       "HTTP_Authorization", "HTTP_COOKIE", "HTTP_ACCEPT_ENCODING", "HTTP_REFERER", "HTTP_VIA"} {
  for (const std::string& name : m_vecFirstNames) {
    const bool later = std::find(std::begin(kReadForTakenOnly), std::end(kReadForTakenOnly), name) !=
                       std::end(kReadForTakenOnly);
    (later ? m_vecLaterNames : m_vecDecisionNames).push_back(name);
  }
}

bool CPreProcNotification::PreProcessNotification(CFilterContext*, HTTP_FILTER_CONTEXT* pfc, void* notification,
                                                  DWORD* result) {
  DWORD ignoredResult = SF_STATUS_REQ_NEXT_NOTIFICATION;
  Intake in;
  in.pfc = pfc;
  in.headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification);
  in.notification = notification;
  in.result = result == nullptr ? &ignoredResult : result;
  try {
    if (!StartIntake(in)) return false;
    DropUntrustedClaims(in);
    // With the trace off, which workers take the URL is settled before the second list;
    // till then only the names the steps up to that test read are read.
    const bool early = !LogPrintOn();
    ReadFirstList(in, early);
    JudgeOwnRequest(in);
    if (!early || SettleWorkersEarly(in)) ReadSecondList(in, early);
    TraceRawRequest(in);
    // Every request gets its client's address, also one left alone below.
    SetRemoteClientIPHeader(in.pfc, in.headers, *in.variables, in.trusted, in.settings.File());
    if (in.ownRequest) return false;
    // A request another server already handled goes on to the workers' loop without a context.
    if (CheckProxyRequest(*in.variables, in.trusted, &in.proxied, in.settings)) return true;
    if (!WorkersTakeIt(in)) return false;
    std::unique_ptr<tervalis::FilterRequest> request = MakeRequest(in);
    if (!request || !PrepareForWorkers(in, *request)) return false;
    const bool kept = RecordMatches(in, request->Context());
    HandOver(in, std::move(request));
    RemoveAcceptEncoding(in.pfc, in.headers, *in.variables, in.settings.File());
    return kept;
  } catch (const std::exception& e) {
    LogPrint("CPreProcNotification::PreProcessNotification failed with an exception %s", e.what());
  } catch (...) {
    LogPrint("CPreProcNotification::PreProcessNotification failed with an exception");
  }
  // A request made before the failure was never the connection's: it went with its owner.
  return false;
}

bool CPreProcNotification::Intake::TrustedSender() {
  if (!listed) listed = IsTrustedFrontEnd(remote);
  return *listed;
}

bool CPreProcNotification::StartIntake(Intake& in) {
  try {
    in.variablesHandle = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
  } catch (const std::bad_alloc&) {
    LogPrintError(ERROR_NOT_ENOUGH_MEMORY,
                  "CPreProcNotification::PreProcessNotificationFailed to allocateMemory for CRequestInfo");
    return false;
  }
  in.variables = in.variablesHandle.Get();
  CleanContext(in.pfc);
  in.settings = RequestSettings::Take();
  return true;
}

CPreProcNotification::RequestSettings CPreProcNotification::RequestSettings::Take() {
  const CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  RequestSettings taken;
  taken.published = settings->m_Handle.Snapshot();
  taken.allWorkersSkipProxy = settings->m_bAllWorkersSkipProxy;
  taken.sslOffloaded = settings->m_bSSLOffloaded;
  taken.ecpPool = EqualsNoCase(settings->m_strAppPoolName, kEcpAppPool);
  taken.csmPrefixAsFolder = settings->m_nExchangeVersion == kExchange2010 && settings->m_nExchangeMinor >= 1;
  taken.computerName = settings->m_strComputerName;
  return taken;
}

void CPreProcNotification::DropUntrustedClaims(Intake& in) {
  GetIISVariable(in.pfc, m_dwNotificationType, "REMOTE_ADDR", in.remote, in.notification);
  if (SendsClientClaims(in.pfc, in.headers) && !in.TrustedSender()) RemoveClientClaims(in.pfc, in.headers);
}

void CPreProcNotification::ReadFirstList(Intake& in, bool early) {
  CHeadersAndIISVariables& variables = *in.variables;
  GetHeadersAndIISVariables(in.pfc, early ? m_vecDecisionNames : m_vecFirstNames, variables, m_dwNotificationType,
                            in.notification);
  // It holds every other claim: the front end's criterion and logon user, the client address
  // it forwards, its proxy marks.
  std::string claim;
  const bool claims = Has(variables, "ZB_CRITERIA", claim) || Has(variables, "HTTP_X_OWA_EXPLICITLOGONUSER", claim) ||
                      Has(variables, "X-OWA-ProxySid", claim) ||
                      (Has(variables, "HTTP_X_Remote_Client_IP", claim) && !claim.empty()) ||
                      (Has(variables, "HTTP_X_Forwarded_For", claim) && !claim.empty()) ||
                      EqualsNoCase(Get(variables, "HTTP_USER_AGENT"), "OwaProxy");
  in.trusted = claims && in.TrustedSender();
  if (!in.trusted) {
    // Whatever the web server still reports of them is the client's word.
    tervalis::SwMapErase(variables.m_Variables, CHeadersAndIISVariables::kVariableOrder, "ZB_CRITERIA");
    tervalis::SwMapErase(variables.m_Variables, CHeadersAndIISVariables::kVariableOrder,
                         "HTTP_X_OWA_EXPLICITLOGONUSER");
  }
}

void CPreProcNotification::JudgeOwnRequest(Intake& in) {
  if (!EqualsNoCase(Get(*in.variables, "ZBHTTP"), "1")) return;
  if (IsOwnAddress(Get(*in.variables, "REMOTE_ADDR"), Get(*in.variables, "LOCAL_ADDR"))) {
    LogPrint("CheckZBRequest found a ZB_HTTP_FLAG, the request will be ignored");
    in.ownRequest = true;
  } else {
    LogPrint("CheckZBRequest ignored a ZB_HTTP_FLAG from %s", Get(*in.variables, "REMOTE_ADDR").c_str());
  }
}

void CPreProcNotification::ParseQueryOnce(Intake& in) {
  if (in.queryParsed) return;
  in.queryParsed = true;
  ParseQueryString(*in.variables);
}

bool CPreProcNotification::SettleWorkersEarly(Intake& in) {
  bool proxied = false;
  if (in.ownRequest || CheckProxyRequest(*in.variables, in.trusted, &proxied, in.settings)) return false;
  ParseQueryOnce(in);
  in.subscribed = CheckURLForSubscription(*in.variables, in.records, proxied, in.settings);
  return *in.subscribed;
}

void CPreProcNotification::ReadSecondList(Intake& in, bool early) {
  if (early) GetHeadersAndIISVariables(in.pfc, m_vecLaterNames, *in.variables, m_dwNotificationType, in.notification);
  GetHeadersAndIISVariables(in.pfc, m_vecSecondNames, *in.variables, m_dwNotificationType, in.notification);
}

void CPreProcNotification::TraceRawRequest(const Intake& in) {
  if (!LogPrintOn()) return;
  const std::string allRaw = Get(*in.variables, "ALL_RAW");
  if (!allRaw.empty()) LogPrint("PreProc ALL_RAW %s", MaskedHeaders(allRaw));
}

bool CPreProcNotification::WorkersTakeIt(Intake& in) {
  ParseQueryOnce(in);
  if (!CheckLocalHostLoopback(*in.variables, in.pfc, in.result, in.settings)) return false;
  if (!in.settings.File().CheckUserAgent(Get(*in.variables, "HTTP_USER_AGENT"))) return false;
  RemoveCSMPrefix(*in.variables, in.pfc, in.headers, in.settings);
  if (!in.subscribed) in.subscribed = CheckURLForSubscription(*in.variables, in.records, in.proxied, in.settings);
  if (!*in.subscribed) {
    LogPrint("CPreProcNotification::PreProcessNotification no subcription match found ignore request");
    return false;
  }
  return true;
}

std::unique_ptr<tervalis::FilterRequest> CPreProcNotification::MakeRequest(Intake& in) {
  std::unique_ptr<tervalis::FilterRequest> request;
  try {
    request = tervalis::FilterRequest::Make(in.settings.published);
  } catch (const std::bad_alloc&) {
    LogPrint("CPreProcNotification::PreProcessNotification memory allocation failure CFilterContext");
    return nullptr;
  }
  CFilterContext& context = request->Context();
  context.m_bProxied = in.proxied;
  context.m_HeadersAndVariables = in.variablesHandle;
  return request;
}

bool CPreProcNotification::PrepareForWorkers(Intake& in, tervalis::FilterRequest& request) {
  AddCSMHeader(in.pfc, in.headers, in.settings);
  return BuildExchangeURLs(&request.Context(), in.headers, in.pfc, in.settings) &&
         BuildDLLContexts(in.records, &request.Context(), in.pfc, in.headers);
}

bool CPreProcNotification::RecordMatches(const Intake& in, CFilterContext& context) {
  bool kept = false;
  for (const tervalis::CSubscriptionMatch& record : in.records) {
    if (!record.matched) continue;
    CSubscriptionMatch* match = tervalis::SwListAppend(context.m_SubscriptionMatches);
    if (match == nullptr) continue;
    match->m_dwSWID = static_cast<DWORD>(record.swid);
    match->m_nType = record.Type;
    match->m_strPAGE.Assign(record.PAGE.data(), record.PAGE.size());
    match->m_strSUBPAGE.Assign(record.SUBPAGE.data(), record.SUBPAGE.size());
    for (const ci_string& type : record.CONTENTTYPES) {
      if (SwText* text = tervalis::SwListAppend(match->m_CONTENTTYPES)) text->Assign(type.data(), type.size());
    }
    match->m_bMatched = true;
    if (!record.PAGE.empty() && !record.SUBPAGE.empty()) context.m_bPageConditions = true;
    kept = true;
  }
  return kept;
}

void CPreProcNotification::HandOver(Intake& in, std::unique_ptr<tervalis::FilterRequest> request) {
  if (in.pfc == nullptr) return;
  tervalis::FilterRequest::Adopt(in.pfc, std::move(request));
  LogPrint("CPreProcNotification::PreProcessNotification set a FilterContext 0x%p", in.pfc->pFilterContext);
}

bool CPreProcNotification::SetServiceWorkerCallbacks(CFilterContext*, SwHandle<CDLLContext>& record) {
  if (record && record->m_Callbacks) CCalbacksSW::SetCallbacks(*record->m_Callbacks.Get(), m_dwNotificationType);
  return true;
}

void CPreProcNotification::CleanContext(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc == nullptr || pfc->pFilterContext == nullptr) return;
  LogPrint("CPreProcNotification::CleanContext valid Context pointer found <0x%p> delete and initialized to NULL.",
           pfc->pFilterContext);
  tervalis::FilterRequest::Finish(pfc, "left over at pre-processing");
}

bool CPreProcNotification::ParseQueryString(CHeadersAndIISVariables& variables) {
  const std::string query = Get(variables, "QUERY_STRING");
  if (query.empty()) return true;
  const std::string unescaped = UnescapeURL(query);
  std::map<ci_string, ci_string> pairs;
  if (!SplitToMap(to_ci_string(unescaped), "&", pairs, SplitNameValue{})) {
    LogPrint("Parse QS failed %s", MaskedParameters(query));
    return false;
  }
  bool stored = true;
  for (const auto& [name, value] : pairs) {
    stored = tervalis::SetQueryParameter(variables, std::string_view(name.data(), name.size()),
                                         std::string_view(value.data(), value.size())) &&
             stored;
  }
  return stored;
}

bool CPreProcNotification::CheckLocalHostLoopback(const CHeadersAndIISVariables& variables, HTTP_FILTER_CONTEXT* pfc,
                                                  DWORD* result, const RequestSettings& settings) {
  // Only a request that arrived on a loopback address is answered here.
  const std::string local = Get(variables, "LOCAL_ADDR");
  const bool ipv6 = local.find('.') == std::string::npos && local.find(':') != std::string::npos;
  const bool loopback = ipv6 ? EqualsNoCase(local, "::1") : EqualsNoCase(local, "127.0.0.1");
  if (!loopback) return true;

  // The ignore condition: the settings leave loopback requests alone, or the agent is ignored.
  const std::string userAgent = Get(variables, "HTTP_USER_AGENT");
  if (settings.File().leaveLoopback || !settings.File().CheckUserAgent(userAgent)) {
    LogPrint("CheckLocalHostLoopback Ignore condition of local host was found for US %s", userAgent.c_str());
    return false;
  }

  // The address to send the client to: this computer's name, over https when the request was.
  const bool secure = EqualsNoCase(Get(variables, "HTTPS"), "on") || EqualsNoCase(Get(variables, "HTTP_Front-End-HTTPS"), "on");
  std::string location = std::string("Location: http") + (secure ? "s" : "") + "://" + settings.computerName;
  LogPrint("Detected loopback call, preparing redirection to host name.");

  // Without the request's own URL there is nowhere to send it; it is finished all the same.
  std::string url;
  if (!Has(variables, "HTTP_URL", url)) {
    LogPrint("CheckLocalHostLoopback failed to get HTTP_URL");
    if (result != nullptr) *result = SF_STATUS_REQ_FINISHED_KEEP_CONN;
    return false;
  }
  location += url;

  // The redirect answers the request: nothing else runs for it.
  std::string header = location + "\r\n";
  // The address carries the client's query: its secrets stay out of the log and the event. It is
  // masked only for what is written: the event of a failure, or a log that is on.
  auto traced = [&location] { return RedactSecretUrl(location); };
  char status[] = "302 Object Moved";
  const bool sent = pfc != nullptr && pfc->ServerSupportFunction != nullptr &&
                    pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status,
                                               reinterpret_cast<std::uintptr_t>(header.data()), 0);
  if (!sent) {
    const DWORD error = pfc != nullptr && pfc->ServerSupportFunction != nullptr ? GetLastError() : ERROR_INVALID_PARAMETER;
    const std::string masked = traced();
    LogPrintError(error, "Sending redirection to <%s> failed %d", masked.c_str(), static_cast<int>(error));
    GetTervalisGeneralSettings()->LogFilterEvent(
        EVENTLOG_INFORMATION_TYPE, "Tervalis detected a localhost loopback, redirection failed %s Error: %d",
        masked.c_str(), static_cast<int>(error));
  } else {
    LogPrint("Sent redirection to <%s>", MaskedUrl(location));
  }
  if (result != nullptr) *result = SF_STATUS_REQ_FINISHED_KEEP_CONN;
  return false;
}

bool CPreProcNotification::CheckProxyRequest(const CHeadersAndIISVariables& variables, bool trusted, bool* proxied,
                                             const RequestSettings& settings) {
  bool ignoredProxied = false;
  if (proxied == nullptr) proxied = &ignoredProxied;
  *proxied = false;
  // What follows is a front end's word; nobody else's counts.
  if (!trusted) return false;
  bool result = false;
  std::string value;
  // A criterion the front end already chose: the request was handled there.
  if (Has(variables, "ZB_CRITERIA", value)) {
    if (!value.empty()) {
      LogPrint("CheckProxyRequest found a ZB_CRITERIA");
      result = true;
    } else {
      LogPrint("CheckProxyRequest found a ZB_CRITERIA but is empty");
    }
  }
  // A proxied request: left alone only when no worker takes proxied requests.
  value.clear();
  if (Has(variables, "X-OWA-ProxySid", value)) {
    if (!value.empty()) {
      const bool allSkip = settings.allWorkersSkipProxy;
      LogPrint("CheckProxyRequest found a X-OWA-ProxySid, the request will be %s",
               allSkip ? "ignored " : "handled due to SW interested in");
      *proxied = true;
      result = allSkip;
    } else {
      LogPrint("CheckProxyRequest found a X-OWA-ProxySid but is empty");
    }
  }
  // The front end's own proxy agent.
  if (!result && EqualsNoCase(Get(variables, "HTTP_USER_AGENT"), "OwaProxy")) {
    LogPrint("CheckProxyRequest found a UserAgent as OwaProxy");
    result = true;
  }
  return result;
}

bool CPreProcNotification::CheckURLForSubscription(const CHeadersAndIISVariables& variables,
                                                   std::vector<tervalis::CSubscriptionMatch>& records, bool proxied,
                                                   const RequestSettings& settings) {
  // No worker, or no URL: nobody takes the request.
  if (m_pHost == nullptr || m_pHost->m_vecServiceWorkers.empty()) return false;
  std::string urlText;
  if (!Has(variables, "URL", urlText) || urlText.empty()) return false;
  const ci_string url = to_ci_string(urlText);

  // The extension: from the first "." after the last "/", dot included.
  ci_string extension;
  const std::size_t slash = urlText.rfind('/');
  if (slash != std::string::npos) {
    const std::size_t dot = urlText.find('.', slash);
    if (dot != std::string::npos) extension = to_ci_string(std::string_view(urlText).substr(dot));
  }

  // The filter-wide exclusions keep the URL from every worker.
  const tervalis::UrlRuleList& exclusions = settings.File().settings->Exclusions();
  tervalis::CSubscriptionMatch scratch;
  if (tervalis::MatchURLRules(url, extension, scratch, exclusions, tervalis::QueryParameterMap(variables))) {
    std::string query = Get(variables, "QUERY_STRING");
    if (query.empty()) query = "EMPTY";
    LogPrint("CheckURLForSubscription URL excluded %s QS: <%s>, By TERVALIS %d ", MaskedUrl(urlText),
             MaskedParameters(query), static_cast<int>(scratch.Type));
    return false;
  }

  // Each worker in list order asks its own rules; a proxied request skips the workers that
  // take no proxied requests.
  bool appended = false;
  for (const auto& worker : m_pHost->m_vecServiceWorkers) {
    if (!worker) continue;
    if (proxied && worker->m_bSkipProxied) continue;
    tervalis::CSubscriptionMatch record;
    record.swid = static_cast<std::int32_t>(worker->m_dwID);
    if (worker->CheckFolderSubscription(url, extension, record, variables, *settings.File().settings)) {
      records.push_back(std::move(record));
      appended = true;
    }
  }
  return appended;
}

bool CPreProcNotification::BuildExchangeURLs(CFilterContext* context, HTTP_FILTER_PREPROC_HEADERS* notification,
                                             HTTP_FILTER_CONTEXT* pfc, const RequestSettings& settings) {
  if (context == nullptr || !context->m_HeadersAndVariables) return false;
  CHeadersAndIISVariables& variables = *context->m_HeadersAndVariables.Get();
  // The URLs record, the context's even when a value below is missing.
  try {
    context->m_ExchangeURLs = SwHandle<CExchangeURLs>(new CExchangeURLs());
  } catch (const std::bad_alloc&) {
    LogPrint("BuildExchangeURLs memory allocation failure");
    return false;
  }
  CExchangeURLs& urls = *context->m_ExchangeURLs.Get();

  // The suffixes: the own server's by the connection, the public one also by a front end's
  // https or the SSL offload.
  const bool https = EqualsNoCase(Get(variables, "HTTPS"), "on");
  const std::string internalSuffix = https ? "s" : "";
  const std::string publicSuffix =
      (https || EqualsNoCase(Get(variables, "HTTP_Front-End-HTTPS"), "on") || settings.sslOffloaded) ? "s" : "";

  // The host without its default port.
  std::string host;
  if (!Has(variables, "HTTP_HOST", host) || host.empty()) return false;
  if (EndsWithNoCase(host, ":80")) {
    host.resize(host.size() - 3);
  } else if (EndsWithNoCase(host, ":443")) {
    host.resize(host.size() - 4);
  }

  // The virtual directory of the request's URL.
  std::string url;
  if (!Has(variables, "URL", url) || url.empty()) return false;
  std::string directory = VirtualDirectory(url);

  // What the own-server URL and the virtual directory are built of.
  const std::string port = Get(variables, "SERVER_PORT");
  std::string local = Get(variables, "LOCAL_ADDR");
  std::string explicitUser = Get(variables, "HTTP_X_OWA_EXPLICITLOGONUSER");

  // The ECP names the mailbox in its path: it becomes the explicit logon user.
  bool result = true;
  if (explicitUser.empty() && settings.ecpPool) {
    explicitUser = ExplicitLogonFromPath(url, directory);
    if (!explicitUser.empty()) {
      tervalis::SetVariable(variables, "HTTP_X_OWA_EXPLICITLOGONUSER", explicitUser);
      if (!AddHeader(pfc, notification, "X-OWA-EXPLICITLOGONUSER:", explicitUser)) {
        const DWORD error = GetLastError();
        LogPrintError(error, "AddHeader failed Header:<%s> Value: <%s>", "X-OWA-EXPLICITLOGONUSER:",
                      explicitUser.c_str());
        result = false;
      }
    }
  }

  // An IPv6 local address goes in square brackets.
  if (local.find('.') == std::string::npos && local.find(':') != std::string::npos) local = "[" + local + "]";

  // The seven URLs; the explicit logon user is part of the virtual directory.
  if (!explicitUser.empty()) directory += "/" + explicitUser;
  const std::string own = "http" + internalSuffix + "://" + local + ":" + port;
  const std::string pub = "http" + publicSuffix + "://" + host;
  urls.m_strVirtualDirectory.Assign(directory);
  urls.m_strOwnServer.Assign(own);
  urls.m_strPublicServer.Assign(pub);
  urls.m_strOwnBase.Assign(directory.empty() ? own : directory + "/");
  urls.m_strPublicBase.Assign(directory.empty() ? pub : directory + "/");
  urls.m_strOwnScripts.Assign(own + "/Scripts/");
  urls.m_strPublicScripts.Assign(pub + "/Scripts/");
  // Built all the same when the explicit-logon header could not be added.
  return result;
}

bool CPreProcNotification::BuildDLLContexts(const std::vector<tervalis::CSubscriptionMatch>& records,
                                            CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                            HTTP_FILTER_PREPROC_HEADERS* notification) {
  if (records.empty() || context == nullptr) return false;
  // One table for the request, shared by all its records.
  SwHandle<CFilterCallbackPrototypes> callbacks;
  try {
    callbacks = CCalbacksSW::CreateCallbackTable();
  } catch (const std::bad_alloc&) {
    LogPrintError(ERROR_NOT_ENOUGH_MEMORY, "CPreProcNotification::BuildDLLContexts memory allocation failureof CDLLContext");
    return false;
  }
  // One record per matched worker, in order; one that cannot be allocated is left out.
  bool created = false;
  for (const tervalis::CSubscriptionMatch& match : records) {
    if (!match.matched) continue;
    try {
      SwHandle<CDLLContext> record(new CDLLContext());
      record->m_dwNotificationType = SF_NOTIFY_PREPROC_HEADERS;
      record->m_pfc = pfc;
      record->m_pNotification = notification;
      record->m_pFilterContext = context;
      record->m_ExchangeURLs = context->m_ExchangeURLs;
      record->m_HeadersAndVariables = context->m_HeadersAndVariables;
      record->m_dwServiceWorkerID = static_cast<DWORD>(match.swid);
      record->m_nRuleType = match.Type;
      record->m_Callbacks = callbacks;
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context->m_DLLContexts);
      if (slot == nullptr) throw std::bad_alloc();
      *slot = std::move(record);
      created = true;
    } catch (const std::bad_alloc&) {
      LogPrintError(ERROR_NOT_ENOUGH_MEMORY,
                    "CPreProcNotification::BuildDLLContexts memory allocation failureof CDLLContext");
    }
  }
  return created;
}

bool CPreProcNotification::AddCSMHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                                        const RequestSettings& settings) {
  if (pfc == nullptr || notification == nullptr) return false;
  std::string value = GetCachedScriptManager()->GetDecoration();
  if (settings.csmPrefixAsFolder) value += "/";
  bool result = false;
  if (AddHeader(pfc, notification, "ZB_CsmPrefix:", value)) {
    LogPrint("CPreProcNotification::AddCSMHeader added csm header value: %s", value.c_str());
    result = true;
  } else {
    LogPrintError(GetLastError(), "Failed to add CSM Header");
  }
  LogPrint("CPreProcNotification::AddCSMHeader method returned: %s", result ? "true" : "false");
  return result;
}

std::string CPreProcNotification::PlainScriptURL(const std::string& url, const RequestSettings& settings) {
  // Only webmail URLs.
  const ci_string ciUrl = to_ci_string(url);
  if (ciUrl.find("/owa/") == ci_string::npos && ciUrl.find("/ecp/") == ci_string::npos) return {};
  // The file name: the last segment before the query, trailing "/" left out.
  std::size_t end = url.find('?');
  if (end == std::string::npos) end = url.size();
  while (end > 0 && url[end - 1] == '/') --end;
  const std::size_t slash = url.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = (slash == std::string::npos || slash >= end) ? 0 : slash + 1;
  const std::string name = url.substr(start, end - start);

  // A decorated file name, else a decorated folder, else a configured path redirection.
  CCachedScriptManager* manager = GetCachedScriptManager();
  if (manager->Decorator().IsDecorated(name)) {
    LogPrint("CPreProcNotification::RemoveCSMPrefix Static content file, name:<%s>.", MaskedUrl(name));
    return url.substr(0, start) + manager->StripHash(name) + url.substr(end);
  }
  if (manager->Decorator().HasDecoratedFolder(url)) {
    std::string plain = manager->RemoveDecoratedFolder(url);
    if (plain.empty()) {
      LogPrint("Decorated script Path name %s would leave its folder: not rewritten.", MaskedUrl(url));
      return {};
    }
    LogPrint("Decorated script Path name, redirect to new URL <%s>.", MaskedUrl(plain));
    return plain;
  }
  ci_string redirected;
  if (!tervalis::ApplyRedirection(settings.File().settings->Redirections(), ciUrl, redirected) || redirected.empty()) {
    return {};
  }
  std::string plain = to_std_string(redirected);
  LogPrint("Redirect  Path name %s, redirect to new URL <%s>.", MaskedUrl(url), MaskedUrl(plain));
  return plain;
}

bool CPreProcNotification::RemoveCSMPrefix(const CHeadersAndIISVariables& variables, HTTP_FILTER_CONTEXT* pfc,
                                           HTTP_FILTER_PREPROC_HEADERS* notification, const RequestSettings& settings) {
  // Without the request's header calls or its URL nothing can be rewritten.
  if (pfc == nullptr || notification == nullptr) {
    LogPrint("CPreProcNotification::RemoveCSMPrefix invalid parameters");
    return false;
  }
  std::string url;
  if (!Has(variables, "URL", url) || url.empty()) {
    LogPrint("CPreProcNotification::RemoveCSMPrefix empty url");
    return false;
  }
  // The plain URL, when the request's needs rewriting.
  const std::string plain = PlainScriptURL(url, settings);
  if (plain.empty()) return true;
  // The web server serves the rewritten URL.
  LogPrint("Decorated script file name, redirect to new URL <%s>.", MaskedUrl(plain));
  if (!SetHeader(pfc, notification, "url", &plain)) {
    LogPrintError(GetLastError(), "Failed to rewrite url");
    return false;
  }
  return true;
}

bool CPreProcNotification::SetRemoteClientIPHeader(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                                                   CHeadersAndIISVariables& variables, bool trusted,
                                                   const tervalis::FilterSettings& settings) {
  std::string sent;
  Has(variables, "HTTP_X_Remote_Client_IP", sent);
  // With the item off the filter adds nothing, but a client's own claim still goes.
  const bool enabled = settings.ReadItemOr(tervalis::item::kRemoteClientIP, 1) == 1;
  if (!enabled && (trusted || sent.empty())) return true;
  // A front end's header names its client.
  if (trusted && !sent.empty()) return true;
  // A front end's forwarded address, when the settings take it.
  std::string address;
  if (trusted && settings.ReadItemOr(tervalis::item::kForwardedAddress, 0) != 0) {
    Has(variables, "HTTP_X_Forwarded_For", address);
  }
  // Else the connection's own address.
  if (address.empty() && (!Has(variables, "REMOTE_ADDR", address) || address.empty())) {
    LogPrint("SetRemoteClientIPHeader failed to get header REMOTE_ADDR");
    return false;
  }
  // The header replaces whatever the request carried under that name.
  if (!SetHeader(pfc, notification, "X-Remote-Client-IP:", &address)) {
    const DWORD error = GetLastError();
    LogPrintError(error, "SetRemoteClientIPHeader failed to set header %s for IP %s", "X-Remote-Client-IP:",
                  address.c_str());
    return false;
  }
  // The workers and the authentication step read the address the request now carries.
  tervalis::SetVariable(variables, "HTTP_X_Remote_Client_IP", address);
  return true;
}

bool CPreProcNotification::RemoveAcceptEncoding(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification,
                                                const CHeadersAndIISVariables& variables,
                                                const tervalis::FilterSettings& settings) {
  // Removed unless the settings turn the removal off (missing: on).
  if (settings.ReadItemOr(tervalis::item::kRemoveAcceptEncoding, 1) != 1) return true;
  // The responses then come back plain, for the response steps to read.
  const std::string encoding = Get(variables, "HTTP_ACCEPT_ENCODING");
  if (!encoding.empty()) {
    if (SetHeader(pfc, notification, "Accept-Encoding:", nullptr)) {
      LogPrint(" HTTP_ACCEPT_ENCODING: %s has been removed", encoding.c_str());
    } else {
      LogPrintError(GetLastError(), "RemoveAcceptEncoding failed to set header %s for IP %s", "Accept-Encoding:",
                    encoding.c_str());
      return false;
    }
  }
  return true;
}

bool CPreProcNotification::IsOwnAddress(const std::string& remote, const std::string& local) {
  if (remote.empty()) return false;
  if (IsLoopbackAddress(remote)) return true;
  IPAddress a, b;
  if (ParseIPAddress(remote, a) && ParseIPAddress(local, b)) return a == b;
  return false;
}

namespace {
constexpr const char* kClientClaims[] = {"ZB_CRITERIA:", "X-OWA-EXPLICITLOGONUSER:"};
}  // namespace

bool CPreProcNotification::SendsClientClaims(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification) {
  if (notification == nullptr) return false;
  for (const char* name : kClientClaims) {
    std::string value;
    if (GetIISParmT(pfc, notification->GetHeader, name, value)) return true;
  }
  return false;
}

void CPreProcNotification::RemoveClientClaims(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* notification) {
  for (const char* name : kClientClaims) {
    std::string value;
    std::string header = name;
    if (notification == nullptr || !GetIISParmT(pfc, notification->GetHeader, header, value)) continue;
    if (SetHeader(pfc, notification, header, nullptr)) {
      LogPrint("CPreProcNotification removed the header %s a client sent", name);
    } else {
      LogPrintError(GetLastError(), "CPreProcNotification failed to remove the header %s a client sent", name);
    }
  }
}
