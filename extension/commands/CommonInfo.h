// The per-request working context of the extension's intake: built on the stack of the intake
// for one RequestInfo, handed to every command state, destroyed when the intake returns. It
// keeps the query parameters, the server variables read so far and what the intake and the
// command states learn about the request.
//
// One thread only (the web server's thread of the request).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "abi/RequestInfo.h"
#include "common/TrustedFrontEnds.h"
#include "extension/commands/PipelineServices.h"
#include "extension/commands/RequestData.h"
#include "platform/text/ci_string.h"
#include "platform/win32/FileIdentity.h"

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
  // which is then cached (a name it has no value for too). 1 on success, 0 without a server
  // context or when the server refuses.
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

  // --- Intake (CommonInfoIntake.cpp) ---
  // Reads HTTP_USER_AGENT and sets the three browser flags, m_nBrowserType and the record's
  // nBrowserType (1, or 2 for Internet Explorer 5.5 and later) and nPartialAmount (-1). False,
  // logged, when the request has no User-Agent (the intake answers 66).
  bool DetermineBrowserType();
  // A request that another front end forwarded (HTTP_X_OWA_ProxySid and HTTP_X_OWA_ProxyUri).
  // Both headers count only when m_bTrustedFrontEnd is set; otherwise they are ignored and this
  // returns true (a normal request). A trusted front end's non-empty URI is kept as the proxy
  // URI, with or without a SID. A SID that does not parse is ignored (true), and so is a SID
  // without a URI (false). For a counted forward (a SID and a URI): proxy SID, user SID, lookup
  // kind 6 and the logon user ("DOMAIN\" + the account's sAMAccountName) are set; returns false.
  bool Process2NDCASLogon();

  // --- Command-state driver (CommonInfoDriver.cpp) ---
  // Runs the command state of the record's nCommand: create, validate, detect the settings set
  // and engine (65), the banned-extension check (67), the cache id (the state's error; 32 when
  // that is 0), the id copies, pre-process, process. Then the command's end (EndOf,
  // RequestEnds.h): true, the request goes on to the queues (view and cancel, print and close);
  // false, it has been answered (or needs no answer) and is finished on this thread. No state at all answers 50 and gives false. `downloadCacheHit`
  // starts m_bDownloadCacheHit and `retrieveJob` moves into m_pRetrieveJob just before the
  // state's ProcessRequest, where a state leaves its download-cache hit and its retrieve job;
  // both come back once ProcessRequest has run (a refusal before it leaves `retrieveJob` as it
  // was).
  bool ProcessCommandState(RequestDataPtr& retrieveJob, bool& downloadCacheHit);

  // --- Cache checks and redirect (CommonInfoCache.cpp) ---
  // True when the cached conversion needs no password proof or the request's szSdfhbsd equals
  // the session password key of its cookie and the document password (constant time). Neither
  // key is ever logged.
  bool VerifySessionPasswordHash();
  // Sends the page that moves the viewer window to the converted pages of m_strPagePath under
  // GetQDWebPath + "/cmd/show/file/", with the product's header block. Non-zero when sent.
  // Every request-derived value is escaped for where it lands (query values percent-encoded,
  // the address as a script string); the page is never traced (it may carry szSdfhbsd).
  int RedirectToUrl();
  // The page number "T354r324e23": true with its value when it is present and all decimal
  // digits (at most 9); any other value counts as absent.
  bool GetPageNumber(std::int32_t& page) const;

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
  // The folder's conversion enciphered its files (the mark the folder cache learnt with its
  // entry); set with m_strFolderPath.
  bool m_bFolderEnciphered = false;
  // Shows that a converted folder is there by looking at the file the request is about to serve
  // in it: one look does for the folder-cache check and the command (CheckSharedCache looks at
  // the folder's own name only when this is null or says false). `folder` and `messageIdHash`
  // are the folder-cache record's. Set by the command before the check.
  using FolderWitness = bool (*)(CommonInfo& info, const std::string& folder, const std::string& messageIdHash);
  FolderWitness m_pFolderWitness = nullptr;
  // What a witness saw: `name`, directly in `folder`, a regular file with `identity`. An empty
  // name: nothing.
  struct SeenInFolder {
    std::string folder;
    std::string name;
    platform::win32::FileIdentity identity;
  };
  SeenInFolder m_seenInFolder;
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
  // The names the server has no value for in this request (it said ERROR_INVALID_INDEX or
  // ERROR_NO_DATA): a second read of one answers 0 without asking again.
  std::vector<std::string> m_absentServerVariables;
  LANGID m_wUserLangID = 4105;
  LANGID m_wResourceLangID = 4105;
  std::string m_strLanguage;
  // Where a command state hands the intake the view's entry that carries its retrieve job.
  RequestDataPtr m_pRetrieveJob;

  // The pipeline services of the extension the request belongs to (its caches, its map of
  // commands); set by the intake, null in tests that need none.
  PipelineServices* m_pExtension = nullptr;
  // REMOTE_ADDR is one of the configured trusted front ends ("TrustedFrontEnds"); only then do
  // the proxy headers count. Set by the intake before the user steps, as a check decided when
  // first asked: a request that sends no proxy header never reads the list.
  TrustedFrontEndCheck m_bTrustedFrontEnd;
  // The request came through another front end with the user's SID (Process2NDCASLogon).
  bool m_bProxied = false;
  // HTTP_X_OWA_ProxyUri of a trusted front end (with or without a SID); empty otherwise.
  std::string m_strProxyURI;
  // The user that a counted forward resolved ("DOMAIN\account"); the Exchange download's user.
  std::string m_strProxyUser;
  // The user's own access to the source was checked as that user while this request's cache id
  // was computed (an EWS lookup as the user, the share map's check of the user's token), or, for
  // a web document, by the user's own download on the retrieve thread
  // (the pipeline's answer of a download from the folder cache). Only then may VerifyCache list a cached
  // conversion for a user the security cache does not list.
  bool m_bSourceCheckedAsUser = false;
  // The converted folder a relative path (WR340U1) was found in; the view's file must resolve
  // inside it. Empty until the security and folder-cache checks passed for the secure id.
  std::string m_strRelativeRoot;
  // Filled from the folder-cache record by CheckSharedCache.
  std::string m_strScheme;
  std::string m_strHost;
  std::string m_strConvertedFolderKey;
  // The MIME type of the file a show request names ("Content Type" of its extension), set by
  // the show's validation; empty until then.
  std::string m_strMimeType;

 private:
  RequestInfo* m_pRequest;
};

// 2 for Internet Explorer 5.5 and later, 1 for every other agent: the major version is the
// text between "MSIE" and the next "."; for 5 the minor version (up to the next ";") decides.
std::int32_t BrowserTypeOf(const ci_string& agent);

}  // namespace quodeck::extension
