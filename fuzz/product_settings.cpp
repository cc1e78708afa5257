// The product settings file "SWSettings.xml" loaded through CQDSettings (with the engine INI
// step that follows it), then asked what the extension asks of it.
#include <cstddef>
#include <cstdint>

#include "extension/settings/CQDSettings.h"
#include "fuzz/support/FuzzInput.h"

namespace {
void Quiet(const char*) {}
}  // namespace

// The engine INI file a settings file names as "engine.ini" (relative to Engine/ini).
constexpr char kEngineIni[] =
    "[KVHTMLOptionsEx]\nOutputCharSet=KVCS_UTF8\nFontSizeMap=9,11\n[KVStyle]\nNumStyles=1\n"
    "[Style1]\nStyleName=Quote\nFlags=KVSTYLE_HEADING2\n";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = (SetXMLDiagnosticStream(&Quiet),
                                quodeck::fuzz::WriteInput("Quodeck/Engine/ini/engine.ini", kEngineIni), true);
  (void)prepared;
  const std::string path = quodeck::fuzz::WriteInput("Quodeck/Settings/SWSettings.xml",
                                                     std::string_view(reinterpret_cast<const char*>(data), size));
  CQDSettings settings;
  if (FAILED(settings.Load(path))) return 0;
  for (const auto& [setId, set] : settings.GetModel().sets) {
    const SettingsSetId setKey(setId);
    for (const auto& [engineId, engine] : set->engines) {
      std::int32_t number = 0;
      ci_string text;
      settings.GetSettingFromID(5, number, setKey, EngineId(engineId));
      settings.GetSettingFromID(42, text, setKey, EngineId(engineId));
      settings.GetEngineOption(1, number, EngineId(engineId), setKey);
      std::int32_t action = 0;
      settings.GetHighSpeedAction("doc", action, EngineId(engineId), setKey);
      settings.IsBanned("exe", setKey, EngineId(engineId));
      OptionArrayHandle options;
      settings.GetEngineOptionArray(EngineId(engineId), setKey, options);
    }
    EngineId found = EngineId::None();
    settings.GetEngineForExtension(found, "pdf", setKey);
    std::vector<IPRange> ranges;
    settings.GetDirectAccessRanges(setKey, ranges);
  }
  return 0;
}
