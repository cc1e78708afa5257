// The request context's intake steps: the browser type and a request another front end
// forwarded for its user.
#include <string>

#include "common/CQDUtil.h"
#include "common/CThreadTokenGuard.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "common/ThreadUser.h"
#include "common/Utf8.h"
#include "directory/CADUserConfig.h"
#include "directory/S4uLogon.h"
#include "extension/commands/CommonInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/security/Sid.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace quodeck::extension {

namespace {

// Lookup kind of the directory reads for a forwarded request (by the forwarded SID).
constexpr DWORD kForwardedLookupKind = 6;

}  // namespace

std::int32_t BrowserTypeOf(const ci_string& agent) {
  const std::size_t msie = agent.find("MSIE");
  if (msie == ci_string::npos) return 1;
  const ci_string major = GetNextToken(agent, "MSIE", ".", msie);
  const std::int32_t majorVersion = StringToInt(to_std_string(major).c_str());
  if (majorVersion == 5) {
    const ci_string minor = GetNextToken(agent, ".", ";", msie);
    return StringToInt(to_std_string(minor).c_str()) > 4 ? 2 : 1;
  }
  return majorVersion < 6 ? 1 : 2;
}

namespace {

// A thread that runs as the process (no impersonation token) logs the forwarded user on through
// S4U; the token only shows that the logon works and is closed at once.
void S4uLogonForwardedUser(const std::string& sid) {
  CADUserConfig lookup;
  lookup.SetUserFilter(sid, kForwardedLookupKind);
  std::string principal;
  if (FAILED(lookup.GetProperty("userPrincipalName", principal)) || principal.empty()) return;
  LogPrint(" Get property from AD successfull, Value: %s.!", principal.c_str());
  bool enabled = false;
  const DWORD privilegeError = CheckProcessPrivilege(enabled);
  if (privilegeError != 0) LogPrint("CheckProcessPrivilege failed %d", static_cast<int>(privilegeError));
  if (!enabled) return;
  DWORD error = 0;
  HANDLE token = S4uLogon(error, Utf8ToWide(principal.c_str()));
  LogPrint(" S4uLogon: %p Process: %d", static_cast<void*>(token), static_cast<int>(error));
  if (token != nullptr) CloseHandle(token);
}

}  // namespace

bool CommonInfo::DetermineBrowserType() {
  std::string agentText;
  if (GetServerVariable("HTTP_USER_AGENT", agentText) != 1) {
    LogPrint("DetermineBrowserType failed to get User Agent");
    return false;
  }
  const ci_string agent = to_ci_string(agentText);
  m_bSafariOnMac = agent.find("Safari") != ci_string::npos && agent.find("MAC") != ci_string::npos;
  m_bInternetExplorer = IsInternetExplorer(agent);
  m_bOtherBrowser = !m_bSafariOnMac && !m_bInternetExplorer;
  m_nBrowserType = BrowserTypeOf(agent);
  if (m_pRequest != nullptr) {
    m_pRequest->nBrowserType = m_nBrowserType;
    m_pRequest->nPartialAmount = -1;
  }
  return true;
}

bool CommonInfo::Process2NDCASLogon() {
  std::string sidText;
  std::string uri;
  const bool hasSid = GetServerVariable("HTTP_X_OWA_ProxySid", sidText) == 1 && !sidText.empty();
  const bool hasUri = GetServerVariable("HTTP_X_OWA_ProxyUri", uri) == 1 && !uri.empty();
  if (!hasSid && !hasUri) {
    LogPrint("no PROXY_SID");
    return true;
  }
  // Anyone can send these headers: only a listed front end may speak for another user or name
  // the address the browser sees.
  if (!m_bTrustedFrontEnd) {
    LogPrint("Process2NDCASLogon ignores the proxy headers of a client that is not a trusted front end");
    return true;
  }
  // The browser reaches us through that front end, with or without a user's SID: the product's
  // web path, the links and the password form's target follow its URI.
  if (hasUri) m_strProxyURI = uri;
  if (!hasSid) {
    LogPrint("no PROXY_SID");
    return true;
  }
  if (!hasUri) {
    LogPrint("no PROXY_URI");
    return false;
  }
  platform::security::Sid sid;
  if (!platform::security::Sid::Parse(sidText, sid)) {
    LogPrint("Process2NDCASLogon ignores a proxy SID that is not a SID");
    return true;
  }
  sidText = sid.ToString();
  m_bProxied = true;
  m_strProxySID = sidText;
  m_strUserSID = sidText;
  m_nLookupKind = static_cast<std::int32_t>(kForwardedLookupKind);

  std::string cookie;
  GetServerVariable("HTTP_COOKIE", cookie);
  CQDGeneralSettings* settings = GeneralSettingsOf(m_pRequest);
  std::string account;
  if (settings != nullptr &&
      SUCCEEDED(settings->GetADProperty(sidText, "sAMAccountName", account, cookie, sidText, true,
                                        kForwardedLookupKind)) &&
      !account.empty()) {
    // The same "DOMAIN\user" as a user the web server logged on: one person, one hash folder.
    m_strLogonUser = ComposeLogonUser(platform::lsa::LogonDomain(), account);
    m_strProxyUser = m_strLogonUser;
  }

  CThreadTokenGuard guard;
  if (guard.OpenError() != ERROR_NO_TOKEN) {
    LogPrint("Process2NDCASLogon TokenThread: OTT: %d RTS: %d ", static_cast<int>(guard.OpenError()),
             static_cast<int>(guard.RevertError()));
  } else {
    S4uLogonForwardedUser(sidText);
  }
  return false;
}

}  // namespace quodeck::extension
