// The parts of the settings-singleton template that do not depend on its policies: the
// installation folders, the language tables and the browser-language choice, the Exchange
// facts read from the registry, and the file-name and user-name helpers. CGeneralSettings
// (common/CGeneralSettings.h) derives from it.
//
// Everything here is written during initialisation only and read afterwards without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/LocaleTable.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Types.h"

// The raw setup values of the Exchange installation, in the order they are kept.
// (requested tag, language code) rows: a browser tag that begins with a row's tag, ignoring
// ASCII case, is served in that row's language code; the first matching row wins.
using SupportedLanguageList = std::vector<std::pair<std::string, std::string>>;

struct ExchangeSetupInfo {
  DWORD MsiBuildMajor = 0;
  DWORD MsiBuildMinor = 0;
  DWORD MsiProductMinor = 0;
  DWORD MsiProductMajor = 0;
  DWORD NewestBuild = 0;
};

class CGeneralSettingsBase {
 public:
  CGeneralSettingsBase();
  virtual ~CGeneralSettingsBase() = default;

  // The 26 rows every deliverable serves by default, in their fixed order: longer tags stand
  // before their prefixes ("pt-br" before "pt", the "zh-.." rows before "zh"); "zh-hk" is
  // served in "chs".
  static const SupportedLanguageList& DefaultSupportedLanguages();
  // Fills m_vecSupportedLanguages with DefaultSupportedLanguages().
  virtual void FillSupportedLanguages();
  void FillLocaleTable() { ::FillLocaleTable(m_mapLocale); }

  // The locale id of a language tag cut at its first ",": true when listed, else 0 and false.
  bool FindLanguageID(std::string& tag, LANGID& langId) const;
  // Resource code and LANGID of an Accept-Language value: "en" and 9 first; the value is split
  // at ";" only, so only the tags before the first ";" can match; the first piece's first tag
  // gives the LANGID; the first piece that begins with a supported tag (ignoring case, pieces
  // in order, supported languages in their order) gives the code. True when one matched.
  bool GetBrowserLanguage(const std::string& acceptLanguage, std::string& code, LANGID& langId) const;

  // "DOMAIN\user", "DOMAIN/user" and "user@domain" to "user", in place. False for an empty
  // text and for a text that ends with its first backslash or slash; "@domain" gives "" and
  // false (no user in it); "user@" stays as it is.
  static bool ExtractUserName(std::string& user);
  // Trims blanks; false for a reserved device name (whole name, ignoring case) and for the
  // first "COM" or "LPT" followed by a digit that ends the name or is followed by ".".
  bool IsAllowedFileName(ci_string& name) const;

  // Exchange version code (4 for 2007, 8 for 2010, else 0) from the setup key; `minor` gets
  // MsiProductMinor when all five values were read, else -1.
  int GetExchangeVersion(int& minor);
  // Reads "SSLOffloaded" of the OWA service key into m_bSSLOffloaded: 0, or the Win32 error.
  DWORD GetRegistryInfo();

  const std::string& ProductFolder() const { return m_strProductFolder; }
  const std::string& CommonFilesFolder() const { return m_strCommonFiles; }
  const std::string& ModuleFolder() const { return m_strModuleFolder; }
  const std::string& SettingsFolder() const { return m_strSettingsFolder; }

  std::string m_strProductFolder;
  std::string m_strCommonFiles;
  std::string m_strModuleFolder;
  std::string m_strSettingsFolder;
  bool m_bInitialized = false;
  int m_nExchangeVersion = 0;
  int m_nExchangeMinor = -1;
  bool m_bSSLOffloaded = false;
  ExchangeSetupInfo m_ExchangeSetup;
  DWORD m_dwInfoEventID = 0;
  DWORD m_dwErrorEventID = 0;
  DWORD m_dwMessageEventID = 0;
  LocaleTable m_mapLocale;
  SupportedLanguageList m_vecSupportedLanguages;
  bool m_bSSOLoaded = false;
  std::string m_strModuleName;
  std::vector<std::string> m_vecReservedNames;

 protected:
  // Sets the four folders from the base folder (ending with "/"): product folder = its last
  // component, Common Files beside it, Settings below it. The resource path is returned.
  std::string DeriveFolders(const std::string& baseFolder, const std::string& resourceName);
};

// A copy of `text` with a backslash before every apostrophe and double quote.
std::string EscapeQuotes(const std::string& text);
// Trims blanks, then replaces \ / : " ? * < > | by "_".
void ReplaceInvalidFileNameChars(std::string& name);
