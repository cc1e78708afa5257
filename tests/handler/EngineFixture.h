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

namespace quodeck::test {

inline constexpr const char* kUnregisteredClassId = "{00000000-1111-2222-3333-444444444444}";

inline std::string EngineFixtureSettings() {
  const std::string clsid = kScriptedEngineClassId;
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<SETTINGS>
  <GENERALSETTINGS>
    <ITEM ID="1" DESCR="engine INI" VALUE="engine.ini"/>
  </GENERALSETTINGS>
  <SETTING ID="1" DESCR="One">
    <ENGINES>
      <ENGINE ID="4" DESCR="full">
        <GENERAL>
          <MEASURE ID="31" DESCR="class" VALUE=")" + clsid + R"("/>
          <MEASURE ID="75" DESCR="log per module" VALUE="1"/>
          <MEASURE ID="67" DESCR="64-bit resources" VALUE="1"/>
          <MEASURE ID="12" DESCR="circular" VALUE="0"/>
          <MEASURE ID="13" DESCR="log size" VALUE="500"/>
          <MEASURE ID="14" DESCR="log level" VALUE="3"/>
          <MEASURE ID="28" DESCR="date type" VALUE="2"/>
          <MEASURE ID="25" DESCR="summary start" VALUE="&lt;dl&gt;"/>
          <MEASURE ID="26" DESCR="summary end" VALUE="&lt;/dl&gt;"/>
          <MEASURE ID="27" DESCR="summary field" VALUE="%s: %s"/>
          <MEASURE ID="29" DESCR="empty summary" VALUE="0"/>
          <MEASURE ID="24" DESCR="default conversion" VALUE="1"/>
        </GENERAL>
        <OPTIONS>
          <OPTION ID="5" DESCR="five" VALUE="50"/>
        </OPTIONS>
      </ENGINE>
      <ENGINE ID="5" DESCR="bare">
        <GENERAL><MEASURE ID="31" DESCR="class" VALUE=")" + clsid + R"("/></GENERAL>
      </ENGINE>
      <ENGINE ID="8" DESCR="no class"/>
      <ENGINE ID="9" DESCR="bad class">
        <GENERAL><MEASURE ID="31" DESCR="class" VALUE="{not-a-class-id}"/></GENERAL>
      </ENGINE>
      <ENGINE ID="10" DESCR="unregistered">
        <GENERAL><MEASURE ID="31" DESCR="class" VALUE=")" + std::string(kUnregisteredClassId) + R"("/></GENERAL>
      </ENGINE>
    </ENGINES>
    <SUMMARY>
      <INFO ID="3" DESCR="Author" VALUE="a" ON="1"/>
      <INFO ID="1" DESCR="Title" VALUE="t" ON="1"/>
      <INFO ID="32" DESCR="Company" VALUE="c" ON="1"/>
      <INFO ID="18" DESCR="Doc Security" VALUE="s" ON="0"/>
      <INFO ID="0" DESCR="Code page" VALUE="p" ON="1"/>
    </SUMMARY>
  </SETTING>
  <SETTING ID="2" DESCR="Two">
    <ITEMS>
      <ITEM ID="31" DESCR="class" VALUE=")" + clsid + R"("/>
    </ITEMS>
  </SETTING>
</SETTINGS>
)";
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
