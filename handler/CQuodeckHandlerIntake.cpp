// The handler's intake: adopting the extension's settings reader, reading the request, the common start
// of the exchange hook and its dispatch to the command branches.
#include <cstring>
#include <string>
#include <string_view>

#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "common/CQDUtil.h"
#include "common/HostValue.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/QueryString.h"
#include "common/RequestBody.h"
#include "common/ServerVariableReader.h"
#include "common/TextHelpers.h"
#include "common/ThreadUser.h"
#include "common/TrustedFrontEnds.h"
#include "extension/settings/SettingIds.h"
#include "handler/CQuodeckHandler.h"
#include "handler/UILanguage.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

using quodeck::ReadServerVariable;
using quodeck::ServerVariableRead;
using quodeck::ServerVariableResult;

// Logged and shown on the failure page for two different causes, a missing request record and a
// missing settings reader, so the text alone does not tell which of them occurred.
constexpr const char* kNoSettingsText = "A call to IMemoryCache::GetData with a valid handle failed.";

// strnlen stops at the array's end, so a field filled to its last byte without a terminator is
// read whole and not past it: "en" followed by zeros gives 2 characters, a full 4-byte array gives
// 4. Pass the array's own sizeof.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// The record's user data is cast without a run-time check, so the result is only valid while
// whoever fills that pointer stores a QuodeckContext there. Callers must handle null, which stands
// for no record as well as for a record without user data.
QuodeckContext* ContextOf(RequestInfo* request) {
  return request != nullptr ? static_cast<QuodeckContext*>(request->base.pUserData) : nullptr;
}

// The scheme's default port of a request: "443" when HTTPS is "on"; with HTTPS "off", 443 only
// when a front end says it took the TLS ("HTTP_FRONT_END_HTTPS" "on") or the OWA service is
// SSL-offloaded; with any other HTTPS value (none), 443 when offloaded. Case-insensitive.
const char* DefaultPort(const RequestParams& params, bool sslOffloaded) {
  if (params.m_strHTTPS == "on") return "443";
  if (params.m_strHTTPS != "off") return sslOffloaded ? "443" : "80";
  return params.m_strFrontEndHTTPS == "on" || sslOffloaded ? "443" : "80";
}

}  // namespace

// The order of steps matters. The settings reader is adopted first because InitLogging and
// ReadRequest both take it from the shared pointer. The record's ids and language are copied
// before ReadRequest, which may replace the settings set and fills in the language only when it is
// still empty. The user name comes last because its final fallback is the AUTH_USER value that
// ReadRequest stores.
HTTP_CODE CQuodeckHandler::CheckValidRequest() {
  RequestInfo* request = Request();
  if (request == nullptr || request->pSettings == nullptr) {
    LogPrint("[CheckValidRequest] %s", kNoSettingsText);
    return SendError(kNoSettingsText);
  }
  // Every request carries the same object: the pointer only ever goes from null to it.
  if (GetSharedGeneralSettings() == nullptr) SetSharedGeneralSettings(SettingsReaderOf(request));

  m_nSettingID = request->nSettingID;
  m_nEngineID = request->nEngineID;
  m_strLanguage = FieldText(request->szLanguage, sizeof request->szLanguage);
  m_wLangID = request->wLangID;

  InitLogging();

  IHttpServerContext* context = ServerContext();
  if (context == nullptr) {
    LogPrintError(HTTP_FAIL, "CheckValidRequest Can not get IHttpServerContext");
    return HTTP_FAIL;
  }
  const HTTP_CODE result = ReadRequest(context);

  // The user is taken from the first source that has one: the conversion context, then the
  // thread's account (GetThreadUser returns 0 on success), then AUTH_USER. GetUserHashFolder later
  // starts from this name.
  if (const QuodeckContext* quodeckContext = ContextOf(request)) {
    m_RequestParams.m_strUserName = quodeckContext->userName.c_str();
  } else {
    std::string user;
    std::string domain;
    std::string sid;
    if (GetThreadUser(user, domain, sid) == 0) {
      m_RequestParams.m_strUserName = ComposeLogonUser(domain, user).c_str();
    } else {
      m_RequestParams.m_strUserName = m_RequestParams.m_strAuthUser;
    }
  }
  LogPrint("[CheckValidRequest] Ends.  rc=%d", static_cast<int>(result));
  return result;
}

// The text is read into a local string and assigned only on success. Callers depend on that: they
// preload `value` with a fallback, such as the query string or the client address, and a missing
// variable leaves the fallback in place.
void CQuodeckHandler::GetECBServerVariable(IHttpServerContext* context, const char* name, ci_string& value) {
  if (context == nullptr) {
    LogPrint("%s", " GetECBServerVariable IHttpServerContext = NULL");
    return;
  }
  std::string read;
  // The lambda fixes the variable's name and leaves buffer and size to ReadServerVariable, which
  // can therefore call it a second time with a larger buffer.
  const ServerVariableResult result = ReadServerVariable(
      [&](char* buffer, DWORD* size) { return context->GetServerVariable(name, buffer, size); }, read);
  if (result.outcome == ServerVariableRead::Value) {
    value = to_ci_string(read);
    return;
  }
  // A missing variable changes nothing; only a longer value that could not be read is a failure.
  if (result.outcome == ServerVariableRead::Missing) return;
  LogPrint("%s %s ", " GetServerVariable failed", name);
  // The name is the handler's own constant, never a request's text.
  if (FAILED(Response().Write(std::string("Failed to get server variable : ") + name))) {
    LogPrint("GetECBServerVariable could not write the failure into the response");
  }
}

HTTP_CODE CQuodeckHandler::ReadRequest(IHttpServerContext* context) {
  RequestParams& params = m_RequestParams;
  const char* query = context->GetQueryString();
  const char* method = context->GetRequestMethod();
  // This unescaped copy lasts only when the QUERY_STRING variable read further down is missing;
  // otherwise that value overwrites it. The parameter map is parsed from the raw query instead, so
  // an escaped "&" inside a value is not turned into a separator beforehand.
  params.m_strQueryString = UnescapeURL(query != nullptr ? query : "").c_str();
  params.m_strRequestMethod = method != nullptr ? method : "";
  // The one parser the extension's intake uses too: both see the same parameters.
  ParseQueryString(query != nullptr ? query : "", params.m_mapParams);

  GetECBServerVariable(context, "HTTP_USER_AGENT", params.m_strUserAgent);
  GetECBServerVariable(context, "HTTPS", params.m_strHTTPS);
  GetECBServerVariable(context, "AUTH_USER", params.m_strAuthUser);
  GetECBServerVariable(context, "HTTP_HOST", params.m_strHost);
  GetECBServerVariable(context, "SERVER_NAME", params.m_strServerName);
  // The pages build addresses from these: a value that is not a plain host counts as none.
  if (!IsValidHostValue(std::string_view(params.m_strHost.data(), params.m_strHost.size()))) {
    if (!params.m_strHost.empty()) LogPrint("ReadRequest ignores a Host header that is not a host name and port");
    params.m_strHost.clear();
  }
  if (!IsValidHostName(std::string_view(params.m_strServerName.data(), params.m_strServerName.size()))) {
    params.m_strServerName.clear();
  }
  GetECBServerVariable(context, "URL", params.m_strURL);
  GetECBServerVariable(context, "HTTP_FRONT_END_HTTPS", params.m_strFrontEndHTTPS);
  GetECBServerVariable(context, "HTTP_ACCEPT_LANGUAGE", params.m_strAcceptLanguage);
  GetECBServerVariable(context, "QUERY_STRING", params.m_strQueryString);
  GetECBServerVariable(context, "INSTANCE_ID", params.m_strInstanceId);
  ci_string remoteAddress;
  GetECBServerVariable(context, "REMOTE_ADDR", remoteAddress);
  // The peer's own address is the starting value; the steps below replace it only under their own
  // conditions. `remoteAddress` stays untouched, so the front-end check and the log lines keep
  // naming the real peer.
  params.m_strClientAddress = remoteAddress;
  GetECBServerVariable(context, "LOGON_USER", params.m_strLogonUser);
  GetECBServerVariable(context, "HTTP_COOKIE", params.m_strCookie);

  // Anyone can send the proxy and forwarded-address headers: only a listed front end speaks for
  // another server or client.
  const bool trustedFrontEnd = IsTrustedFrontEnd(remoteAddress.c_str());
  // Read into a local first, so that a value from an unlisted peer can be logged as ignored
  // without ever reaching m_strProxyUri, which later decides how links and page addresses are
  // built.
  ci_string proxyUri;
  GetECBServerVariable(context, "HTTP_X_OWA_ProxyUri", proxyUri);
  if (trustedFrontEnd) {
    params.m_strProxyUri = proxyUri;
  } else if (!proxyUri.empty()) {
    LogPrint("ReadRequest ignores the proxy URI of %s, which is not a trusted front end", remoteAddress.c_str());
  }
  // For a proxied request "zb_qd.aspx&a=1" becomes "a=1". Only the text form changes; m_mapParams
  // was already filled from the query as it arrived.
  if (!params.m_strProxyUri.empty()) ReplaceAll(params.m_strQueryString, "zb_qd.aspx&", "");

  ISettingsReader* settings = GetSharedGeneralSettings();
  ci_string criterion;
  GetECBServerVariable(context, "ZB_CRITERIA", criterion);
  if (!criterion.empty() && settings != nullptr) {
    // The local goes in holding the record's settings set, and whatever it holds after the call
    // becomes the request's set; the call's own result is not examined.
    std::int32_t set = m_nSettingID;
    settings->GetSettingsSetOfCriterion(SaturatingToInt(criterion.c_str()), set);
    m_nSettingID = set;
  }

  std::int32_t addressSource = 0;
  // A null reader, an unreadable setting and the value 0 all mean the same: the address from
  // REMOTE_ADDR stays.
  if (settings != nullptr &&
      settings->ReadNumber(ID_CLIENT_ADDRESS_SOURCE, SettingsSetId::General().value, EngineId::None().value,
                           addressSource) &&
      addressSource != 0) {
    if (trustedFrontEnd) {
      GetECBServerVariable(context, "HTTP_X_Forwarded_For", params.m_strClientAddress);
    } else {
      LogPrint("ReadRequest keeps the address of %s, which is not a trusted front end", remoteAddress.c_str());
    }
  }
  // The address can be empty here only if REMOTE_ADDR gave nothing or the forwarded header
  // replaced it with empty text. The remaining headers are tried in turn, the last one only for a
  // proxied request.
  if (params.m_strClientAddress.empty() && trustedFrontEnd) {
    GetECBServerVariable(context, "HTTP_X_Remote_Client_IP", params.m_strClientAddress);
    if (params.m_strClientAddress.empty() && !params.m_strProxyUri.empty()) {
      GetECBServerVariable(context, "HTTP_x_ServerToServer_OriginalClient", params.m_strClientAddress);
    }
  }
  // Brings back the peer's address when a forwarded header had emptied it and no other header
  // supplied one.
  if (params.m_strClientAddress.empty()) GetECBServerVariable(context, "REMOTE_ADDR", params.m_strClientAddress);

  // A language in the request record wins over the browser's Accept-Language. Without a settings
  // reader the table passed on is simply empty.
  if (m_strLanguage.empty()) {
    SupportedLanguageList table;
    if (settings != nullptr) table = settings->SupportedLanguages();
    std::string code;
    LANGID firstLangId = 0;
    quodeck::handler::ResolveUILanguage(params.m_strAcceptLanguage.c_str(), code, firstLangId, table);
    m_strLanguage = code;
  }

  // Must run after the HTTPS variables are read, since DefaultPort depends on them. With HTTPS
  // "on", "mail:443" becomes "mail" while "mail:80" stays whole. Searching from the right also
  // leaves a bracketed address without a port alone: "[::1]" yields "1]", which equals no port.
  const std::size_t colon = params.m_strHost.rfind(':');
  if (colon != ci_string::npos) {
    const ci_string port = params.m_strHost.substr(colon + 1);
    const bool offloaded = settings != nullptr && settings->SSLOffloaded();
    if (port == DefaultPort(params, offloaded)) params.m_strHost.erase(colon);
  }

  // URL is the decoded path: an escaped "?" in the request puts a query into it.
  LogPrint("URL %s, Query %s, Auth User %s Method %s", MaskedUrl(params.m_strURL.c_str()),
           MaskedParameters(params.m_strQueryString.c_str()), params.m_strAuthUser.c_str(),
           params.m_strRequestMethod.c_str());

  // The two password sources exclude each other: a POST uses only its form body, even when that
  // yields nothing, and the record's password is considered only for other methods.
  if (params.m_strRequestMethod == "POST") {
    ReadPassword(context);
  } else if (RequestInfo* request = Request(); request != nullptr && request->szPassword[0] != '\0') {
    m_strDocPassword = FieldText(request->szPassword, sizeof request->szPassword);
  }
  return HTTP_SUCCESS;
}

void CQuodeckHandler::ReadPassword(IHttpServerContext* context) {
  std::string body;
  // Complete and incomplete bodies both go on to the parsing below; the other outcomes return and
  // leave m_strDocPassword as it was.
  switch (ReadRequestBody(context, body, kMaxFormBody)) {
    case BodyRead::kComplete:
      break;
    case BodyRead::kIncomplete:
      // The error code is fetched before any other call, because a later call could overwrite the
      // thread's last error.
      LogPrintError(GetLastError(), "ReadPassword BODY ReadClient failed %d", static_cast<int>(GetLastError()));
      break;
    case BodyRead::kTooLarge:
      LogPrint("ReadPassword refused a body of %u bytes", static_cast<unsigned>(context->GetTotalBytes()));
      return;
    case BodyRead::kUnknownLength:
      LogPrint("ReadPassword refused a body of unknown length");
      return;
    case BodyRead::kNoContext:
      return;
  }
  m_strDocPassword = PasswordFieldValue(body);
}

// Needs CheckValidRequest to have run, which fills the user name and the cookie. The bridge's
// result is ignored on purpose of the fallback: when it returns false, `user` still holds the
// request's user.
bool CQuodeckHandler::GetUserHashFolder() {
  ci_string user = m_RequestParams.m_strUserName;
  GetRSAUserName(user);
  std::string userText(user.c_str(), user.size());
  // The cookie is lower-cased for the hash only: the request's own stays as it came (its session
  // id keys the session password proof the extension checks).
  std::string cookie(m_RequestParams.m_strCookie.c_str(), m_RequestParams.m_strCookie.size());
  return CalculateHashFolder(userText, cookie, m_strUserHash);
}

// The checks run from the loaded bridge to the setting to the actual lookup, and `userName` is
// written only after the last one succeeds, so the caller's value survives each early return.
bool CQuodeckHandler::GetRSAUserName(ci_string& userName) {
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (settings == nullptr || !settings->SingleSignOnLoaded()) return false;
  std::int32_t enabled = 0;
  if (!settings->ReadNumber(ID_SSO_ENABLED, SettingsSetId::General().value, 0, enabled)) return false;
  if (enabled == 0) {
    LogPrint("GetRSAUserName RSA not enabled");
    return false;
  }
  const RequestParams& params = m_RequestParams;
  std::string name;
  // Taken from the framework's base record rather than through Request(), so it does not need the
  // extension's fields; without a record the bridge receives null.
  void* block = m_pRequestInfo != nullptr ? m_pRequestInfo->pECB : nullptr;
  if (!settings->RSAUserName(block, params.m_strInstanceId.c_str(), params.m_strCookie.c_str(),
                             params.m_strLogonUser.c_str(), params.m_strClientAddress.c_str(),
                             params.m_strUserAgent.c_str(), name)) {
    LogPrint("GetRSAUserName failed to get user name from RSA");
    return false;
  }
  userName = name.c_str();
  return true;
}

// Everything the branches rely on is prepared before the dispatch: headers first, as a branch may
// write its page at once, then the caches, the user hash and the message-id hash.
HTTP_CODE CQuodeckHandler::ValidateAndExchange() {
  LogPrint("[ValidateAndExchange] Begins");
  SetResponseHeaders();

  IServiceProvider* provider = ServiceProvider();
  // A successful call that still delivers a null pointer counts as a failure too, so the branches
  // can use the folder cache without checking it.
  if (provider == nullptr || FAILED(provider->QueryService(IFileCache::IID, IFileCache::IID,
                                                           m_spFolderCache.PutVoid())) ||
      !m_spFolderCache) {
    LogPrint("[ValidateAndExchange] the folder cache cannot be obtained");
    return HTTP_FAIL;
  }

  RequestInfo* request = Request();
  QuodeckContext* context = ContextOf(request);
  // A hash already in the context is reused; otherwise it is computed here. The computation's
  // result is not examined, so the command runs even when no hash could be made.
  if (context != nullptr && !context->userHash.empty()) {
    m_strUserHash = context->userHash;
  } else {
    GetUserHashFolder();
  }
  if (context != nullptr && context->downloadCache != nullptr && !m_spDownloadCache) {
    m_spDownloadCache = platform::com::ComPtr<IFileCache>(context->downloadCache);
  }
  if (request != nullptr) m_strMsgIDHash = FieldText(request->szMsgIDHash, sizeof request->szMsgIDHash);

  HTTP_CODE result = HTTP_SUCCESS;
  // A missing record is treated as command 0, which matches no branch and ends in the default
  // case.
  switch (request != nullptr ? request->nCommand : 0) {
    case kCommandViewAttachment:
      result = ViewBranch();
      break;
    case kCommandPrint:
      result = PrintBranch();
      break;
    case kCommandClose:
      result = CloseBranch();
      break;
    default:
      LogPrint("Received unknown command. Path=<%s>", m_strOutputPagePath.c_str());
      // The status is set on the response while the method still returns HTTP_SUCCESS, so the
      // framework goes on to render the page; only a failed write returns HTTP_FAIL.
      Response().SetStatusCode(500);
      if (FAILED(Response().Write("No Action For Command"))) return HTTP_FAIL;
      break;
  }
  if (result != HTTP_SUCCESS) return result;
  LogPrint("[ValidateAndExchange] Ends");
  return HTTP_SUCCESS;
}
