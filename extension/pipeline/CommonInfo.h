// The per-request working context of the extension's intake: built on the stack of the intake
// for one RequestInfo, handed to every command state, destroyed when the intake returns. It
// keeps the query parameters, the server variables read so far and what the intake and the
// command states learn about the request.
//
// One thread only (the web server's thread of the request).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "abi/RequestInfo.h"
#include "common/ci_string.h"

namespace quodeck::extension {

class CommonInfo {
 public:
  explicit CommonInfo(RequestInfo* request);
  CommonInfo(const CommonInfo&) = delete;
  CommonInfo& operator=(const CommonInfo&) = delete;

  // Fills the parameter map from a query string: the whole text %XX-decoded first
  // (UnescapeURL: "+" stays, a stray "%" is kept), then split at "&" (empty pieces skipped) and
  // each piece at its first "=" (a piece without one is a parameter whose value is its name).
  // When a name comes again its first value stays. An empty query gives true and no parameters.
  bool ParseQueryString(std::string_view query);

  // The parameter's value (names compare ignoring case); false, `value` untouched, when absent.
  bool GetParam(const ci_string& name, ci_string& value) const;
  // The parameter's leading decimal number, clamped to the 32-bit range; false, `value`
  // untouched, when absent.
  bool GetParamInt(const ci_string& name, std::int32_t& value) const;

  // A server variable of the request: the cached value when this request read it before, else
  // the server context's (a first read into 256 bytes, a second at the size the server reports),
  // which is then cached. 1 on success, 0 without a server context or when the server refuses.
  // Reading "ALL_RAW" also keeps the value as the raw headers.
  int GetServerVariable(const std::string& name, std::string& value);

  // The value of header `name` (with its colon, e.g. "ZB_CRITERIA:") in the raw headers: the
  // text after the name up to the next CR LF, where the name (any case) begins a header line.
  // A name inside another header's value is not a header. The raw headers are read ("ALL_RAW")
  // once, when this request has none yet; false only when they cannot be had. An absent header
  // gives true and an empty value.
  bool GetRawHeader(const std::string& name, std::string& value);
  // The same header as a decimal number (clamped to the 32-bit range); `value` is untouched when
  // the header is absent or empty.
  bool GetRawHeaderInt(const std::string& name, std::int32_t& value);
  // "LOGON_USER".
  int GetLogonUser(std::string& value) { return GetServerVariable("LOGON_USER", value); }

  RequestInfo* Request() const { return m_pRequest; }

  bool m_bDownloadCacheHit = false;
  bool m_bOtherBrowser = false;
  bool m_bInternetExplorer = false;
  bool m_bSafariOnMac = false;
  bool m_bRelativeURL = false;
  bool m_bPDFPage = false;
  bool m_bPassword = false;
  bool m_bProtectedMessage = false;
  std::int32_t m_nQueueType = 1;  // 1 text (fast pool), 2 rich (slow pool)
  std::int32_t m_nError = 0;
  std::int32_t m_nSubError = 0;
  std::int32_t m_nSettingID = -1;
  std::int32_t m_nEngineID = 0;
  std::int32_t m_nBrowserType = 2;
  std::int32_t m_nHighSpeedAction = 2;
  std::int32_t m_nPartialAmount = -1;
  std::string m_strMailbox;
  std::string m_strFileNameHash;
  std::string m_strMsgIDHash;
  std::string m_strCacheID;
  std::string m_strUserHash;
  std::string m_strOwnerHash;
  ci_string m_strFileExtension;
  std::u16string m_strFileName;
  std::string m_strURL;
  std::string m_strPagePath;
  std::string m_strFolderPath;
  std::string m_strPDFPath;
  std::string m_strRawHeaders;
  std::string m_strLogonUser;
  std::string m_strUserSID;
  std::string m_strDocumentPassword;  // never traced
  std::string m_strOUMID;
  std::string m_strProxySID;
  std::int32_t m_nLookupKind = 8;
  std::map<ci_string, ci_string> m_mapParams;
  std::map<std::string, std::string> m_mapServerVariables;
  LANGID m_wUserLangID = 4105;
  LANGID m_wResourceLangID = 4105;
  std::string m_strLanguage;
  void* m_pRetrieveJob = nullptr;  // where a command state hands the intake its retrieve job

 private:
  RequestInfo* m_pRequest;
};

}  // namespace quodeck::extension
