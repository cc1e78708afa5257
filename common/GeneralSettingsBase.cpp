/*
 * Works out settings facts at startup and offers helpers for languages, user names and file names.
 * GetBrowserLanguage joins two tables, m_mapLocale for the locale id and m_vecSupportedLanguages
 * for the resource code, so FillLocaleTable and FillSupportedLanguages have to run before it. The
 * user-name and file-name helpers change their argument in place, so a caller that needs the raw
 * text keeps a copy.
 */
#include "common/GeneralSettingsBase.h"

#include <cctype>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/registry/Registry.h"
#include "platform/win32/Errors.h"

CGeneralSettingsBase::CGeneralSettingsBase() : m_vecReservedNames{"AUX", "CON", "NUL", "PRN", "CLOCKS$"} {}

const SupportedLanguageList& CGeneralSettingsBase::DefaultSupportedLanguages() {
  // Built once, on the first call. GetBrowserLanguage takes the first row that fits, so a new
  // longer tag must go above its prefix or it is never reached.
  static const SupportedLanguageList rows = {
      {"en", "en"},       {"fr", "fr"},       {"de", "de"},       {"es", "es"},       {"pt-br", "pt-br"},
      {"pt", "pt"},       {"da", "da"},       {"sv", "sv"},       {"hu", "hu"},       {"fi", "fi"},
      {"he", "he"},       {"it", "it"},       {"ar", "ar"},       {"ja", "ja"},       {"no", "no"},
      {"nb-no", "no"},    {"nn-no", "no"},    {"zh-cn", "chs"},   {"zh-mo", "cht"},   {"zh-sg", "chs"},
      {"zh-tw", "cht"},   {"zh-hk", "chs"},   {"zh", "cht"},      {"tr", "tr"},       {"nl", "nl"},
      {"el", "el"},
  };
  return rows;
}

void CGeneralSettingsBase::FillSupportedLanguages() { m_vecSupportedLanguages = DefaultSupportedLanguages(); }

// Cuts the caller's string too: "en-us,en" becomes "en-us" and gives 1033. The lookup does not
// fall back to a shorter tag, and a miss overwrites `langId` with 0.
bool CGeneralSettingsBase::FindLanguageID(std::string& tag, LANGID& langId) const {
  std::size_t comma = tag.find(',');
  if (comma != std::string::npos) tag.erase(comma);
  langId = LookupLocale(m_mapLocale, ci_string(tag.c_str()));
  return langId != 0;
}

bool CGeneralSettingsBase::GetBrowserLanguage(const std::string& acceptLanguage, std::string& code,
                                              LANGID& langId) const {
  code = "en";
  langId = 9;
  std::vector<std::string> pieces;
  if (!SplitString(acceptLanguage, std::string(";"), pieces) || pieces.empty()) return false;
  // A copy, because FindLanguageID cuts its argument. Id and code are found separately: "ko" sets
  // `langId` to 1042, yet no default row fits it, so the code stays "en" and the result is false.
  std::string first = pieces.front();
  FindLanguageID(first, langId);
  for (const std::string& piece : pieces) {
    ci_string text(piece.c_str());
    // For "zh-hk,en;q=0.8" the first piece is "zh-hk,en"; the "zh-hk" row fits its start and gives
    // "chs", while the id found above is 3076.
    for (const auto& [tag, resourceCode] : m_vecSupportedLanguages) {
      if (text.compare(0, tag.size(), tag.c_str()) == 0 && text.size() >= tag.size()) {
        code = resourceCode;
        return !code.empty();
      }
    }
  }
  return false;
}

bool CGeneralSettingsBase::ExtractUserName(std::string& user) {
  if (user.empty()) {
    LogPrint("[CGeneralSettings::ExtractUserName] Username is empty.");
    return false;
  }
  auto afterSeparator = [&user](std::size_t pos) {
    if (pos + 1 >= user.size()) {
      LogPrint("CGeneralSettings::ExtractUserName got an invalid Username format %s ", user.c_str());
      return false;
    }
    user.erase(0, pos + 1);
    return true;
  };
  std::size_t pos = user.find('\\');
  if (pos != std::string::npos) return afterSeparator(pos);
  pos = user.find('@');
  if (pos != std::string::npos) {
    if (pos == 0) {
      // "@domain" names no user at all.
      user.clear();
      return false;
    }
    if (pos + 1 < user.size()) user.erase(pos);
    return true;
  }
  pos = user.find('/');
  if (pos != std::string::npos) return afterSeparator(pos);
  return true;
}

bool CGeneralSettingsBase::IsAllowedFileName(ci_string& name) const {
  std::size_t first = name.find_first_not_of(' ');
  if (first == ci_string::npos) {
    name.clear();
  } else {
    name.erase(0, first);
    name.erase(name.find_last_not_of(' ') + 1);
  }
  for (const std::string& reserved : m_vecReservedNames) {
    if (name == ci_string(reserved.c_str())) return false;
  }
  // The search covers the whole name, ignoring case. "com1.txt" has its digit at 3 and a "." after
  // it, so it is refused; "COM10" passes, because another digit follows the first.
  for (const char* device : {"COM", "LPT"}) {
    std::size_t pos = name.find(device);
    if (pos == ci_string::npos) continue;
    std::size_t digit = pos + 3;
    if (digit < name.size() && std::isdigit(static_cast<unsigned char>(name[digit])) &&
        (digit + 1 == name.size() || name[digit + 1] == '.')) {
      return false;
    }
  }
  return true;
}

namespace {

// One REG_DWORD value; false when it is missing or of another type.
bool ReadDword(HKEY key, const char* name, DWORD& value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  LONG err = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (err != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
  value = data;
  return true;
}

}  // namespace

int CGeneralSettingsBase::GetExchangeVersion(int& minor) {
  minor = -1;
  // Cleared first, so values of an earlier call cannot mix with a partly successful read.
  m_ExchangeSetup = ExchangeSetupInfo{};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\ExchangeServer\\v14\\Setup", 0, KEY_READ, &key) !=
          ERROR_SUCCESS &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Exchange\\Setup", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return 0;
  }
  int result = 0;
  ExchangeSetupInfo& s = m_ExchangeSetup;
  // Reading stops at the first value that fails: the remaining fields stay 0, the result stays 0
  // and `minor` stays -1. Product 14 with minor 3 gives 8 and 3.
  if (ReadDword(key, "MsiBuildMajor", s.MsiBuildMajor) && ReadDword(key, "MsiBuildMinor", s.MsiBuildMinor) &&
      ReadDword(key, "MsiProductMajor", s.MsiProductMajor) && ReadDword(key, "MsiProductMinor", s.MsiProductMinor) &&
      ReadDword(key, "NewestBuild", s.NewestBuild)) {
    result = s.MsiProductMajor == 8 ? 4 : (s.MsiProductMajor == 14 ? 8 : 0);
    minor = static_cast<int>(s.MsiProductMinor);
  }
  LogPrint("Exchange NewestBuild %d, Version %d.%d.%d.%d", static_cast<int>(s.NewestBuild),
           static_cast<int>(s.MsiProductMajor), static_cast<int>(s.MsiProductMinor), static_cast<int>(s.MsiBuildMajor),
           static_cast<int>(s.MsiBuildMinor));
  RegCloseKey(key);
  return result;
}

// m_bSSLOffloaded changes only when a REG_DWORD was read, and then only the value 1 sets it; a
// missing key or value leaves the earlier setting in place.
DWORD CGeneralSettingsBase::GetRegistryInfo() {
  HKEY key = nullptr;
  LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MSExchange OWA", 0, KEY_READ,
                           &key);
  if (err != ERROR_SUCCESS) return static_cast<DWORD>(err);
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  LONG read = RegQueryValueExA(key, "SSLOffloaded", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  DWORD result = 0;
  if (read != ERROR_SUCCESS) {
    result = static_cast<DWORD>(read);
    value = 0;
  } else if (type == REG_DWORD) {
    m_bSSLOffloaded = value == 1;
  } else {
    result = ERROR_INVALID_DATA;
  }
  LogPrint("GetRegistryInfo SSLOffloaded %d", static_cast<int>(value));
  RegCloseKey(key);
  return result;
}

std::string CGeneralSettingsBase::DeriveFolders(const std::string& baseFolder, const std::string& resourceName) {
  m_strModuleFolder = baseFolder;
  // Searching from the next-to-last character skips the closing "/". For "/a/bc/" it finds 2, so
  // the product folder is "bc" and Common Files is "/a/Common Files/". With no earlier slash the
  // product folder keeps its old value.
  std::size_t slash = baseFolder.size() > 2 ? baseFolder.rfind('/', baseFolder.size() - 2) : std::string::npos;
  if (slash != std::string::npos) {
    m_strProductFolder = baseFolder.substr(slash + 1, baseFolder.size() - 2 - slash);
    m_strCommonFiles = baseFolder.substr(0, slash + 1) + "Common Files/";
  } else {
    m_strCommonFiles = baseFolder;
  }
  m_strSettingsFolder = baseFolder + "Settings/";
  return baseFolder + "Resource/" + resourceName;
}

std::string EscapeQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Different names can end up equal: "a/b" and "a:b" both become "a_b".
void ReplaceInvalidFileNameChars(std::string& name) {
  std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) {
    name.clear();
    return;
  }
  name.erase(0, first);
  name.erase(name.find_last_not_of(' ') + 1);
  for (char& c : name) {
    switch (c) {
      case '\\': case '/': case ':': case '"': case '?': case '*': case '<': case '>': case '|': c = '_'; break;
      default: break;
    }
  }
}
