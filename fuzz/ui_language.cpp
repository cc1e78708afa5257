// An Accept-Language header as the handler reads it: no crash and a bounded walk on any bytes;
// the LANGID is always that of the text before the first comma (the whole text without one);
// a true result always names one of the default language codes, and a false one leaves the
// caller's code alone; the default table comes back filled and unchanged by the walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "handler/UILanguage.h"

using namespace quodeck::handler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::string unset = "unset";
  std::string code = unset;
  LANGID langId = 0xBEEF;
  SupportedLanguageList table;
  const bool served = ResolveUILanguage(header, code, langId, table);

  const SupportedLanguageList& defaults = CGeneralSettingsBase::DefaultSupportedLanguages();
  if (table != defaults) std::abort();

  LANGID firstTag = 0xBEEF;
  LanguageTagToLangId(header.substr(0, header.find(',')), firstTag);
  if (langId != firstTag) std::abort();

  if (served) {
    bool known = false;
    for (const auto& row : defaults) known = known || row.second == code;
    if (!known) std::abort();
  } else if (code != unset) {
    std::abort();
  }
  return 0;
}
