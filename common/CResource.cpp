#include "common/CResource.h"

#include "common/Log.h"
#include "platform/win32/Errors.h"

CResource::CResource() { FillLanguages(); }

CResource::~CResource() { UnloadModule(); }

void CResource::FillLanguages() {
  m_vecLanguages = {
      {"en", 4105},  {"fr", 1036},  {"de", 1031},  {"es", 3082},  {"pt-br", 1046},
      {"pt", 2070},  {"da", 1030},  {"sv", 1053},  {"hu", 1038},  {"fi", 1035},
      {"he", 1037},  {"it", 1040},  {"ar", 1025},  {"ja", 1041},  {"no", 1044},
      {"chs", 2052}, {"cht", 1028}, {"nl", 1043},  {"tr", 1055},  {"el", 1032},
  };
}

bool CResource::LoadModule(const std::string& path) {
  if (m_hModule) {
    // Freeing data cannot fail here; the old library is always let go.
    m_hModule.reset();
    m_strModulePath.clear();
  }
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<platform::win32::StringTableFile> table = platform::win32::StringTableFile::Load(path, error);
  if (table) {
    m_hModule = std::move(table);
    m_strModulePath = path;
    return true;
  }
  std::string systemText;
  GetSystemMessageText(error, systemText);
  LogPrintEvent(error, EVENTLOG_ERROR_TYPE, " Resource Class LoadModule failed  %s error %d", path.c_str(),
                static_cast<int>(error));
  LogPrintFile("Resource Class LoadModule failed  %s error %d, %s", path.c_str(), static_cast<int>(error),
               systemText.c_str());
  return false;
}

bool CResource::UnloadModule() {
  if (!m_hModule) return true;
  m_hModule.reset();
  m_strModulePath.clear();
  return true;
}

bool CResource::LoadString(std::uint32_t id, std::u16string& text, LANGID langId) const {
  if (!m_hModule) {
    LogPrintFile("Resource class NULL handler LoadString");
    return false;
  }
  // Block numbers are 16-bit: an id past the last block must not wrap round to a low block
  // and answer with another id's text.
  DWORD error = ERROR_RESOURCE_NAME_NOT_FOUND;
  const std::vector<std::uint8_t>* data =
      id > 0xFFFEFu ? nullptr : m_hModule->FindBlock(static_cast<WORD>((id >> 4) + 1), langId, error);
  if (data == nullptr) {
    LogPrintFile("Resource Class LoadString failed. It couldn't find the resource %d error %d", static_cast<int>(id),
                 static_cast<int>(error));
    return false;
  }
  return platform::win32::StringTableFile::EntryOf(*data, id & 15u, text);
}

bool CResource::FindLanguage(const std::string& code, LANGID& langId) const {
  for (const LanguageEntry& entry : m_vecLanguages) {
    if (entry.code == code) {
      langId = entry.langId;
      return true;
    }
  }
  LogPrintFile("Resource class can not find language %s. Set english as default", code.c_str());
  langId = kEnglish;
  return false;
}
