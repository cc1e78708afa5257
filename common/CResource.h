// The localised resource library: string-table entries by id in exactly one of the product's
// languages, read from the resource library file ("qdckres64.dll", "TervalisRes.dll") loaded
// as plain data. There is no fall-back to another language here: callers choose the LANGID
// (FindLanguage, or the settings singleton's language choice) and retry 4105 themselves.
//
// English texts are stored under LANGID 4105 (English, Canada), also the answer for a
// language code the table lacks.
//
// Concurrency: LoadModule/UnloadModule run during start-up, a settings restart and shut-down
// only; LoadString and FindLanguage only read and may run on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/StringTable.h"
#include "platform/win32/Types.h"

class CResource {
 public:
  struct LanguageEntry {
    std::string code;
    LANGID langId;
  };

  static constexpr LANGID kEnglish = 4105;

  CResource();
  ~CResource();
  CResource(const CResource&) = delete;
  CResource& operator=(const CResource&) = delete;

  // Loads the library at `path` as data (freeing one loaded before). On failure: an error
  // event and a file-log line, no library, empty path, false.
  bool LoadModule(const std::string& path);
  // Frees the library; true also when none is loaded.
  bool UnloadModule();
  bool IsLoaded() const { return m_hModule != nullptr; }
  const std::string& GetModulePath() const { return m_strModulePath; }

  // Entry `id` in exactly `langId` into `text` (left unchanged on failure). False when no
  // library is loaded, the block is missing in that language, or the entry is empty.
  bool LoadString(std::uint32_t id, std::u16string& text, LANGID langId) const;
  // The LANGID of a language code, compared exactly (case-sensitive): true when listed;
  // otherwise 4105 and false.
  bool FindLanguage(const std::string& code, LANGID& langId) const;

  const std::vector<LanguageEntry>& Languages() const { return m_vecLanguages; }

 private:
  void FillLanguages();

  std::string m_strModulePath;
  std::unique_ptr<platform::win32::StringTableFile> m_hModule;
  std::vector<LanguageEntry> m_vecLanguages;
};
