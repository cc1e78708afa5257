// An install tree whose registry names the scripted engine and whose product settings hold the
// engines the handler's engine tests bind to:
//
//   settings set 1  engine 4  "full": setting 31 the scripted engine, 75 and 67 set, every
//                             standard option's setting given, one bundle option
//                   engine 5  "bare": only setting 31
//                   engine 8  no setting 31
//                   engine 9  a class id that does not parse
//                   engine 10 a class id nobody registered
//                   summary keys 3, 1, 32, 0 (18 is off)
//   settings set 2  setting 31 at the set level, no engine 3 (so no bundle for engine 3)
#pragma once

#include <string>

#include "extension/settings/CQDGeneralSettings.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace quodeck::test {

inline constexpr const char* kUnregisteredClassId = "{00000000-1111-2222-3333-444444444444}";

inline std::string EngineFixtureSettings() {
  SettingsBuilder settings;
  SettingsBuilder::SetSettings& one = settings.Set(1, "One");
  one.Engine(4, "full")
      .ClassId(kScriptedEngineClassId)
      .Measure(75, "1", "log per module")
      .Measure(67, "1", "64-bit resources")
      .Measure(12, "0", "circular")
      .Measure(13, "500", "log size")
      .Measure(14, "3", "log level")
      .Measure(28, "2", "date type")
      .Measure(25, "<dl>", "summary start")
      .Measure(26, "</dl>", "summary end")
      .Measure(27, "%s: %s", "summary field")
      .Measure(29, "0", "empty summary")
      .Measure(24, "1", "default conversion")
      .Option(5, "50", "five");
  one.Engine(5, "bare").ClassId(kScriptedEngineClassId);
  one.Engine(8, "no class");
  one.Engine(9, "bad class").ClassId("{not-a-class-id}");
  one.Engine(10, "unregistered").ClassId(kUnregisteredClassId);
  one.SummaryInfo(3, "a", true, "Author")
      .SummaryInfo(1, "t", true, "Title")
      .SummaryInfo(32, "c", true, "Company")
      .SummaryInfo(18, "s", false, "Doc Security")
      .SummaryInfo(0, "p", true, "Code page");
  settings.Set(2, "Two").Item(31, kScriptedEngineClassId, "class");
  return settings.Text();
}

// The tree, the registered scripted engine (in-process) and the general settings loaded.
class EngineFixture {
 public:
  EngineFixture() {
    tree.WriteFile("Quodeck/Settings/SWSettings.xml", EngineFixtureSettings());
    tree.WriteFile("Quodeck/Engine/ini/engine.ini", "[KVHTMLOptionsEx]\nOutputCharSet = KVCS_UTF8\n");
    RegisterScriptedEngine();
    loaded = settings.m_Handle.m_Settings.Load((tree.QuodeckSettings() / "SWSettings.xml").string());
  }

  InstallTree tree;
  ScriptedEngine engine;
  CQDGeneralSettings settings;
  HRESULT loaded = E_FAIL;
};

}  // namespace quodeck::test
