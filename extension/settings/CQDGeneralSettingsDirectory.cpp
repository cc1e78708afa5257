// The settings object's directory services: a user's attribute through the cache component,
// and the user's language from it.
#include <memory>

#include "common/Log.h"
#include "directory/CADUserConfig.h"
#include "directory/DirectoryCacheKey.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/Errors.h"

namespace {

// Looks a user's attribute up in the cache first and, on a miss, in the directory, then stores
// what it read under the same key and session part. Both public methods run through ReadADProperty
// and differ in how uncertain the directory may be before a miss gives up: GetADProperty still
// asks during the reader's first read, DetectUserLanguage only when the reach is kAnswers. A
// failed language read falls back to the browser's header.
constexpr DWORD kFilterBySAMAccountName = 0;
constexpr DWORD kFilterBySmtpAddress = 3;
constexpr DWORD kFilterByLegacyExchangeDN = 4;
constexpr DWORD kFilterBySidOrMasterAccount = 7;
// Never handed to SetUserFilter here: it tells ReadADProperty to choose the filter by the form of
// the user's name.
constexpr DWORD kFilterByNameForm = 8;

bool Holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

HRESULT CQDGeneralSettings::GetADProperty(const std::string& user, const std::string& property, std::string& value,
                                          const std::string& cookies, const std::string& identity,
                                          bool reportFailure, DWORD filterKind) {
  // With kFirstRead (1) as the limit, reaches 0 and 1 pass the test 'reach > worstAsked' and 2
  // (kNoAnswer) is refused. DetectUserLanguage passes kAnswers (0), so a reach of 1 already stops
  // it.
  return ReadADProperty(user, property, value, cookies, identity, reportFailure, filterKind, DirectoryReach::kFirstRead);
}

HRESULT CQDGeneralSettings::ReadADProperty(const std::string& user, const std::string& property, std::string& value,
                                           const std::string& cookies, const std::string& identity,
                                           bool reportFailure, DWORD filterKind, DirectoryReach worstAsked) {
  // ExtractUserName works on a copy because the cache key and the tests for "@" and "/o=" below
  // need the name exactly as the caller gave it.
  std::string userPart = user;
  const bool named = ExtractUserName(userPart);
  // The session key is a secret: the line keeps its place but never its value.
  LogPrint("[CQDGeneralSettings::GetADProperty] Get property from cache, User: %s, SessionId: %s, Parameter Name: %s",
           user.c_str(), "", property.c_str());
  if (!named || userPart.empty()) {
    // Nothing to look up: a failure, so no caller takes the untouched value for the user's.
    LogPrint("[CQDGeneralSettings::GetADProperty] no user name in %s, Parameter Name: %s", user.c_str(),
             property.c_str());
    return E_INVALIDARG;
  }

  // Needs the non-empty user part checked above: without either session cookie that part becomes
  // the session, so such requests for one user share a cache entry.
  const std::string session = DirectorySessionKey(cookies, userPart);
  const std::string key = quodeck::directory::DirectoryCacheKey(user);
  std::unique_ptr<char[]> cached;
  // Both the result and the pointer must hold before the text is read. A cached empty string is
  // still a hit and returns S_OK with an empty value.
  if (m_Cache.GetItem(key.c_str(), cached, session.c_str(), property.c_str()) && cached) {
    value = cached.get();
    LogPrint("[CQDGeneralSettings::GetADProperty] Get property from cache successfull, Value: %s !", value.c_str());
    return S_OK;
  }
  LogPrint("[CQDGeneralSettings::GetADProperty] Warning!: Get property from cache FAILED, query AD");
  // A directory that did not answer the OWA configuration's reader is not asked on a user's
  // road: the reader's next read tells when it answers again.
  if (static_cast<int>(OWADirectoryReach()) > static_cast<int>(worstAsked)) {
    LogPrint("[CQDGeneralSettings::GetADProperty] the directory is not asked now: it %s",
             OWADirectoryReach() == DirectoryReach::kNoAnswer ? "did not answer lately" : "has not answered yet");
    // Returns before the event code below, so even a caller with reportFailure set gets only the
    // error code and its value stays as it was.
    return HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN);
  }

  CADUserConfig config;
  std::int32_t configType = config.m_nConfigType;
  if (m_Handle.ReadSetting(ID_DIRECTORY_CONFIG_TYPE, configType, SettingsSetId::General(), EngineId(0))) {
    config.m_nConfigType = configType;
  }

  // SetUserFilter escapes every value and sends a SID in its binary form.
  if (!identity.empty() || filterKind == kFilterByNameForm) {
    if (Holds(user, "@")) {
      config.SetUserFilter(user, kFilterBySmtpAddress);
    } else if (Holds(user, "/o=") && Holds(user, "/cn=") && Holds(user, "/ou=")) {
      config.SetUserFilter(user, kFilterByLegacyExchangeDN);
    } else if (!identity.empty()) {
      config.SetUserFilter(identity, kFilterBySidOrMasterAccount);
    } else {
      config.SetUserFilter(userPart, kFilterBySAMAccountName);
    }
  } else {
    config.SetUserFilter(identity, filterKind);
  }

  std::string read;
  HRESULT hr = config.GetProperty(property, read);
  // A name with "@" gets a second search by address after any failure; hr then holds that search's
  // result, and the first error is not reported.
  if (FAILED(hr) && Holds(user, "@")) {
    config.SetUserFilter(user, kFilterBySmtpAddress);
    hr = config.GetProperty(property, read);
  }
  // A failure is not cached, so the next call for this attribute asks the directory again.
  if (FAILED(hr)) {
    if (reportFailure) {
      LogErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE,
                    "Quodeck could not read the property %s of user %s from Active Directory. HR: 0x%x",
                    property.c_str(), userPart.c_str(), static_cast<unsigned>(hr));
    }
    return hr;
  }

  // The caller's value is written only now, from a separate local, which keeps it unchanged on
  // every failing path.
  value = read;
  LogPrint("[CQDGeneralSettings::GetADProperty] Get property from AD successfull, Value: %s.! Add to cache.",
           value.c_str());
  // A failed store costs only the next call another directory read; this call still succeeds with
  // the value it has.
  if (!m_Cache.AddItem(key.c_str(), read.c_str(), session.c_str(), property.c_str())) {
    LogEvent(EVENTLOG_ERROR_TYPE, "Quodeck could not store the property %s of user %s in the cache. Value: %s",
             property.c_str(), userPart.c_str(), read.c_str());
  }
  return hr;
}

bool CQDGeneralSettings::DetectUserLanguage(const std::string& user, const std::string& acceptLanguage,
                                            std::string& code, LANGID& langId, const std::string& cookies,
                                            const std::string& identity, DWORD filterKind) {
  code = "en";
  langId = 9;
  std::string culture;
  HRESULT hr =
      ReadADProperty(user, "msExchUserCulture", culture, cookies, identity, false, filterKind, DirectoryReach::kAnswers);
  if (FAILED(hr)) {
    LogPrint("DetectUserLanguage failed and goes with Browser language");
    return GetBrowserLanguage(acceptLanguage, code, langId);
  }
  // A culture that was read but matches no supported language ends here with false and "en"; the
  // browser's header is consulted only when the read itself failed.
  const bool result = LanguageFromCulture(culture, code, langId);
  LogPrint("DetectUserLanguage User: %s Language: %s", user.c_str(), code.c_str());
  return result;
}
