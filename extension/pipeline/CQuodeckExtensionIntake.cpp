// The intake of every request: who asks, in which language, with which browser and command,
// under which hash folders; then the command-state driver decides the rest.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "abi/ErrorNumbers.h"
#include "common/CQDUtil.h"
#include "common/CSecurityAccess.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "common/ThreadUser.h"
#include "common/TrustedFrontEnds.h"
#include "common/Utf8.h"
#include "directory/CADUserConfig.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/ResponsePages.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

// The directory lookup of someone else's mailbox by its SMTP address.
constexpr DWORD kLookupBySmtpAddress = 3;
// GetADProperty of a legacyExchangeDN: the form of the name chooses the filter.
constexpr DWORD kLookupByForm = 8;

void CopyText(char* target, std::size_t size, const std::string& text) {
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), count);
  target[count] = '\0';
}

// Puts the thread's token of the moment it was made back when it ends: whatever the request
// set (the single-sign-on token), the thread leaves the request as it came. A thread that
// cannot be put back must not go on as the request's user: it reverts to the process, and
// when even that fails the process ends.
// The token object is kept, not a handle to it: no trip through the process-wide handle table.
class ThreadTokenKeeper {
 public:
  ThreadTokenKeeper() : m_token(platform::security::CurrentThreadToken()) {}
  ~ThreadTokenKeeper() {
    if (!platform::security::SetCurrentThreadToken(std::move(m_token)) && !RevertToSelf()) std::abort();
  }
  ThreadTokenKeeper(const ThreadTokenKeeper&) = delete;
  ThreadTokenKeeper& operator=(const ThreadTokenKeeper&) = delete;

 private:
  std::shared_ptr<platform::security::Token> m_token;
};

// With the single-sign-on bridge loaded and setting 50 on, the request's impersonation token
// (the web server's, never closed here) goes onto the thread. The Win32 error, 0 when set or
// when single sign-on is off.
DWORD SetSSOImpersonationToken(RequestInfo* request, CQDGeneralSettings* settings) {
  std::int32_t enabled = 0;
  if (settings == nullptr || !settings->m_bSSOLoaded ||
      !settings->GetSettingFromID(ID_SSO_ENABLED, enabled, SettingsSetId::General(), EngineId::None()) ||
      enabled == 0) {
    LogPrint("RSA SSO not detected");
    return 0;
  }
  EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
  HANDLE token = nullptr;
  if (ecb == nullptr || ecb->ServerSupportFunction == nullptr ||
      !ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr) ||
      token == nullptr || token == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    LogPrint("ServerSupportFunction HSE_REQ_GET_IMPERSONATION_TOKEN failed %d", static_cast<int>(error));
    return error;
  }
  if (!SetThreadToken(nullptr, token)) {
    const DWORD error = GetLastError();
    LogPrint(" Can not set the Thread token %d", static_cast<int>(error));
    return error;
  }
  LogPrint("SetThreadToken succeeded Token %p", static_cast<void*>(token));
  std::string report;
  CSecurityAccess().DumpToken(report, token);
  LogPrint("Token %s", report.c_str());
  return 0;
}

// The user steps: single sign-on, the thread's user, a forward of a trusted front end, else
// LOGON_USER. Every road names the user "DOMAIN\user".
void FindUser(RequestInfo* request, CQDGeneralSettings* settings, CommonInfo& info) {
  SetSSOImpersonationToken(request, settings);
  std::string user;
  std::string domain;
  std::string sid;
  const DWORD threadUser = GetThreadUser(user, domain, sid);
  if (threadUser == 0) {
    info.m_strLogonUser = ComposeLogonUser(domain, user);
    info.m_strUserSID = sid;
  }
  info.Process2NDCASLogon();
  // A counted forward named its user already; LOGON_USER would be the front end's own account.
  if (threadUser != 0 && !info.m_bProxied) info.GetLogonUser(info.m_strLogonUser);
}

void DetectLanguage(CQDGeneralSettings* settings, CommonInfo& info, const std::string& acceptLanguage,
                    const std::string& cookie) {
  info.m_strLanguage = "en";
  if (settings == nullptr) return;
  ci_string mailbox;
  if (info.GetParam("m65l64x", mailbox) && !mailbox.empty()) {
    // The mailbox's account is asked only of a directory known to answer (as the language
    // itself, DetectUserLanguage): else the browser's language.
    if (settings->OWADirectoryReach() != CQDGeneralSettings::DirectoryReach::kAnswers) {
      LogPrint("DetectLanguage the directory is not asked for the mailbox's account now: the browser's language");
      settings->GetBrowserLanguage(acceptLanguage, info.m_strLanguage, info.m_wUserLangID);
      return;
    }
    CADUserConfig lookup;
    std::int32_t kind = lookup.m_nConfigType;
    if (settings->GetSettingFromID(ID_DIRECTORY_CONFIG_TYPE, kind, SettingsSetId::General(), EngineId(0))) {
      lookup.m_nConfigType = kind;
    }
    lookup.SetUserFilter(to_std_string(mailbox), kLookupBySmtpAddress);
    std::string account;
    lookup.GetProperty("sAMAccountName", account);
    settings->DetectUserLanguage(account, acceptLanguage, info.m_strLanguage, info.m_wUserLangID, cookie, "",
                                 static_cast<DWORD>(info.m_nLookupKind));
  } else {
    settings->DetectUserLanguage(info.m_strLogonUser, acceptLanguage, info.m_strLanguage, info.m_wUserLangID, cookie,
                                 info.m_strProxySID.empty() ? info.m_strUserSID : info.m_strProxySID,
                                 static_cast<DWORD>(info.m_nLookupKind));
  }
}

}  // namespace

BOOL CQuodeckExtension::PreProcessRequest(RequestInfo* request, int& queueType,
                                          RequestDataPtr& retrieveJob, bool& downloadCacheHit) {
  if (request != nullptr) {
    request->szCacheID[0] = request->szMsgIDHash[0] = request->szFileNameHash[0] = request->szPassword[0] = '\0';
  }
  LogPrint("[PreProcessRequest] Begins");
  if (request == nullptr || request->base.pServerContext == nullptr) {
    LogPrint(" PreprocessRequest NULL request info or ServerContext.  fRet=FALSE");
    return FALSE;
  }
  ThreadTokenKeeper threadToken;
  BOOL result = FALSE;
  {
    CommonInfo info(request);
    info.m_pExtension = this;
    request->pSettings = m_pSettings;

    std::string remoteAddress;
    info.GetServerVariable("REMOTE_ADDR", remoteAddress);
    info.m_bTrustedFrontEnd.DecideLater(std::move(remoteAddress));

    std::string raw;
    info.GetServerVariable("ALL_RAW", raw);
    // The masked copies are made only for a log that is on.
    LogPrint("PreprocessRequest ALL_RAW %s", MaskedHeaders(raw));
    std::string acceptLanguage;
    info.GetServerVariable("HTTP_ACCEPT-LANGUAGE", acceptLanguage);
    const EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
    if (ecb != nullptr && ecb->lpszQueryString != nullptr && ecb->lpszQueryString[0] != '\0') {
      LogPrint("PreprocessRequest query %s", MaskedParameters(ecb->lpszQueryString));
      info.ParseQueryString(ecb->lpszQueryString);
    }

    FindUser(request, m_pSettings, info);
    std::string cookie;
    info.GetServerVariable("HTTP_COOKIE", cookie);

    DetectLanguage(m_pSettings, info, acceptLanguage, cookie);
    LANGID langId = 4105;
    if (m_pSettings != nullptr) m_pSettings->m_Resource.FindLanguage(info.m_strLanguage, langId);
    info.m_wResourceLangID = langId;
    request->wLangID = langId;
    if (info.m_strLanguage.size() >= sizeof request->szLanguage) {
      LogPrint("Unexpected Userlanguage for long put EN. %s", info.m_strLanguage.c_str());
      info.m_strLanguage = "en";
    }
    CopyText(request->szLanguage, sizeof request->szLanguage, info.m_strLanguage);
    LogPrint("Language detected %s RES langID %d", info.m_strLanguage.c_str(), static_cast<int>(langId));

    if (!info.DetermineBrowserType()) {
      ReturnResponse(request, error_number::kNoUserAgent, info.m_strLanguage.c_str(), 0);
    } else if (!GetCommand(request, info)) {
      LogPrint(" PreProcessRequest failed to get command");
      ReturnResponse(request, error_number::kNotSupported, info.m_strLanguage.c_str(), 0);
    } else {
      LogPrint("PreProcessRequest cmd=<%d> url=<%s> Type %d", static_cast<int>(request->nCommand),
               MaskedUrl(info.m_strURL), queueType);
      queueType = info.m_nQueueType;
      if (request->nCommand != kCommandGetFile && !CalculateUserHash(info)) {
        ReturnResponse(request, error_number::kNoUserHash, info.m_strLanguage.c_str(), 0);
      } else {
        result = info.ProcessCommandState(retrieveJob, downloadCacheHit) ? TRUE : FALSE;
        // The settings may have made a rich request text (rich disabled, a text-only extension)
        // while its cache id was computed: it is queued as what its cache id says.
        queueType = info.m_nQueueType;
      }
    }
  }
  LogPrint("[PreProcessRequest] Ends, fRet=%d", static_cast<int>(result));
  return result;
}

bool CQuodeckExtension::GetCommand(RequestInfo* request, CommonInfo& info) {
  if (request == nullptr || request->base.pECB == nullptr || request->base.pECB->lpszQueryString == nullptr) {
    LogPrint(" Null Query string");
    return false;
  }
  ci_string command;
  info.GetParam("cmd", command);
  ci_string url;
  info.GetParam("fn", url);
  bool decoded = true;
  if (command == "viewattachment" || command == "cancelattachment") {
    if (url.empty()) info.GetParam("WR340U1", url);
    std::string text = to_std_string(url);
    if (!Decode64(text)) {
      LogPrint("GetCommand failed to Decode64 %s", MaskedBase64(text));
      decoded = false;
    }
    text = UnescapeURL(text);
    ci_string format;
    if (info.GetParam("format", format) && format == "zip") {
      if (info.m_bOtherBrowser || (info.m_bSafariOnMac && IsValidUTF8(text.c_str()))) {
        text = Utf8ToSingleByte(text.c_str());
      }
      if (info.m_bInternetExplorer) {
        ci_string folded = to_ci_string(text);
        ReplaceAll(folded, "%20", " ");
        text = to_std_string(folded);
      }
    }
    info.m_strURL = text;
  } else {
    info.m_strURL = to_std_string(url);
  }
  if (command.empty()) return false;
  const std::int32_t number = GetCommand(command);
  if (number == 0) {
    LogPrint("GetCommandURL unknown command %s", command.c_str());
    return false;
  }
  request->nCommand = number;
  if (number == kCommandViewAttachment) {
    ci_string rich;
    info.m_nQueueType = info.GetParam("1tig62", rich) && rich == "2" ? 2 : 1;
  }
  return decoded;
}

bool CQuodeckExtension::CalculateUserHash(CommonInfo& info) {
  std::string cookie;
  info.GetServerVariable("HTTP_COOKIE", cookie);
  std::string user = info.m_strLogonUser;
  bool result = true;
  if (!CalculateHashFolder(user, cookie, info.m_strUserHash)) {
    LogPrint("CalculateHash failed CalculateHashFolder for user %s", user.c_str());
    result = false;
  }

  ci_string owner;
  if (info.GetParam("m65l64x", owner) && !owner.empty()) {
    if (owner.find_first_of("()=*") != ci_string::npos) {
      if (m_pSettings != nullptr) {
        m_pSettings->LogEvent(EVENTLOG_ERROR_TYPE, "UPN for someone else user %s contains some invalid characters like ()=*",
                              owner.c_str());
      }
      LogPrint("UPN for someone else user %s contains some invalid characters like ()=*", owner.c_str());
      result = false;
    } else {
      std::string ownerName = to_std_string(owner);
      std::string noCookie;
      if (!CalculateHashFolder(ownerName, noCookie, info.m_strOwnerHash)) {
        LogPrint("CalculateHash failed CalculateHashFolder %s %s", ownerName.c_str(), "");
        result = false;
      }
    }
  }

  ci_string mid;
  if (info.GetParam("mid", mid) && mid.size() >= 4 && mid.compare(0, 4, "OUM.") == 0) {
    const ci_string encoded = GetNextToken(mid, ".", ".", 4);
    if (encoded.empty()) {
      LogPrint("[CQuodeckExtension::CalculateUserHash] failed Could get legacyExchangeDN from id: %s ", mid.c_str());
      result = false;
    } else {
      std::string legacyDn = UnescapeURL(std::string_view(encoded.data(), encoded.size()));
      if (!Decode64(legacyDn) || legacyDn.empty()) {
        LogPrint("[CQuodeckExtension::CalculateUserHash] Decode64 failed OUM id: %s decoded to: %s", mid.c_str(),
                 legacyDn.c_str());
        result = false;
      } else {
        LogPrint("[CQuodeckExtension::CalculateUserHash] OUM id: %s decoded to: %s", mid.c_str(), legacyDn.c_str());
        info.m_strOUMID = legacyDn;
        std::string principal;
        if (m_pSettings != nullptr &&
            SUCCEEDED(m_pSettings->GetADProperty(legacyDn, "userPrincipalName", principal, cookie, "", false,
                                                 kLookupByForm)) &&
            !principal.empty()) {
          std::string ownerCookie = cookie;
          if (!CalculateHashFolder(principal, ownerCookie, info.m_strOwnerHash)) {
            LogPrint("CalculateHash failed CalculateHashFolder OUM %s %s", principal.c_str(), "");
            result = false;
          }
        }
      }
    }
  }
  return result;
}

}  // namespace quodeck::extension
