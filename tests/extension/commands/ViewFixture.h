// A view request on a fixture install tree: the settings singleton loaded from the settings
// below (and handed to the request as its settings object), the English page texts, a server
// context answering server variables from a map, and a control block recording every answer.
//
// Settings sets (criterion -> set): 1 -> 2, 2 -> 3, 3 -> 4.
//   set 2: high-speed lists on, rich off (4 = 0, ignored while 5 is on), EWS version 1;
//          engine 5 "doc;docx" (227 on, 228 = 7), engine 8 "pdf" (10 off, 9 = 4), engine 4 "txt".
//   set 3: high-speed lists off, rich off, EWS URL set; engine 5 (227 on, no 228), engine 8
//          (10 on, 9 = 4).
//   set 4: high-speed lists off, rich on; engine 5 (227 off).
// High-speed list: txt text only, exe disabled, doc/docx normal, no "*" entry.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "abi/RequestInfo.h"
#include "common/FileSystem.h"
#include "common/TextHelpers.h"
#include "extension/commands/CommonInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "tests/extension/QueryValue.h"
#include "tests/extension/pipeline/VariableContext.h"
#include "tests/extension/settings/SingletonTree.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/installtree/InstallTree.h"

namespace quodeck::test {

inline constexpr const char* kViewSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<SETTINGS>
  <GENERALSETTINGS>
    <ITEM ID="1" DESCR="engine INI root" VALUE="engine.ini"/>
  </GENERALSETTINGS>
  <HIGHSPEED>
    <APP NAME="Text" Extension="txt" ACTION="1"/>
    <APP NAME="Programs" Extension="exe" ACTION="3"/>
    <APP NAME="Word" Extension="doc;docx" ACTION="2"/>
  </HIGHSPEED>
  <SETTING ID="2" DESCR="high speed on">
    <ENGINES>
      <ENGINE ID="5" DESCR="Word">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="doc;docx;"/></GENERAL>
        <OPTIONS>
          <OPTION ID="227" DESCR="partial" VALUE="1"/>
          <OPTION ID="228" DESCR="amount" VALUE="7"/>
        </OPTIONS>
      </ENGINE>
      <ENGINE ID="8" DESCR="PDF">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="pdf;"/></GENERAL>
        <OPTIONS>
          <OPTION ID="10" DESCR="partial" VALUE="0"/>
          <OPTION ID="9" DESCR="amount" VALUE="4"/>
        </OPTIONS>
      </ENGINE>
      <ENGINE ID="4" DESCR="Plain">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="txt;eml;"/></GENERAL>
      </ENGINE>
    </ENGINES>
    <ITEMS>
      <ITEM ID="5" DESCR="high speed" VALUE="1"/>
      <ITEM ID="4" DESCR="rich" VALUE="0"/>
      <ITEM ID="37" DESCR="EWS version" VALUE="1"/>
    </ITEMS>
  </SETTING>
  <SETTING ID="3" DESCR="rich disabled">
    <ENGINES>
      <ENGINE ID="5" DESCR="Word">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="doc;docx;"/></GENERAL>
        <OPTIONS><OPTION ID="227" DESCR="partial" VALUE="1"/></OPTIONS>
      </ENGINE>
      <ENGINE ID="8" DESCR="PDF">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="pdf;"/></GENERAL>
        <OPTIONS>
          <OPTION ID="10" DESCR="partial" VALUE="1"/>
          <OPTION ID="9" DESCR="amount" VALUE="4"/>
        </OPTIONS>
      </ENGINE>
    </ENGINES>
    <ITEMS>
      <ITEM ID="5" DESCR="high speed" VALUE="0"/>
      <ITEM ID="4" DESCR="rich" VALUE="0"/>
      <ITEM ID="38" DESCR="EWS URL" VALUE="https://ews.quodeck.test/EWS/Exchange.asmx"/>
    </ITEMS>
  </SETTING>
  <SETTING ID="4" DESCR="rich allowed">
    <ENGINES>
      <ENGINE ID="5" DESCR="Word">
        <GENERAL><MEASURE ID="33" DESCR="extensions" VALUE="doc;docx;"/></GENERAL>
        <OPTIONS><OPTION ID="227" DESCR="partial" VALUE="0"/></OPTIONS>
      </ENGINE>
    </ENGINES>
    <ITEMS>
      <ITEM ID="5" DESCR="high speed" VALUE="0"/>
      <ITEM ID="4" DESCR="rich" VALUE="1"/>
    </ITEMS>
  </SETTING>
</SETTINGS>
)";

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSingletonTree(tree_, kViewSettings);
    tree_.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml",
                    R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/>)"
                    R"(<LINK CRITERIA_ID="2" SETTINGS_ID="3"/><LINK CRITERIA_ID="3" SETTINGS_ID="4"/>)"
                    R"(</SW></SERVICEWORKERS>)");
    settings_ = GetGeneralSettings();
    ASSERT_NE(settings_, nullptr);
    ASSERT_EQ(settings_->m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
    ASSERT_TRUE(settings_->m_Resource.LoadModule(
        (InstallTree::BuildInstallDir() / "Quodeck" / "Resource" / "qdckres64.dll").string()));
    request_.base.cbSize = sizeof(RequestInfo);
    request_.base.pServerContext = &context_;
    request_.base.pECB = &fake_.ecb;
    request_.pSettings = settings_;
    request_.nPartialAmount = -1;
  }
  void TearDown() override {
    ReleaseGeneralSettings();
    SetModulePathResolver(nullptr);
  }

  // A new context of the request with `query` (the answers recorded so far are forgotten).
  std::unique_ptr<quodeck::extension::CommonInfo> Info(const std::string& query) {
    fake_.headers.clear();
    auto info = std::make_unique<quodeck::extension::CommonInfo>(&request_);
    info->ParseQueryString(query);
    info->m_strLanguage = "en";
    return info;
  }
  // The error number of the one page answered, 0 when nothing was answered.
  int AnsweredError() const {
    if (fake_.headers.empty()) return 0;
    EXPECT_EQ(fake_.headers.size(), 1u);
    const std::string& text = fake_.headers[0].text;
    for (int error : {32, 58, 65, 67, 71, 73}) {
      if (text.find("(" + std::to_string(error) + " - 0x0)") != std::string::npos) return error;
    }
    return -1;
  }

  InstallTree tree_;
  CQDGeneralSettings* settings_ = nullptr;
  VariableContext context_;
  FakeControlBlock fake_;
  RequestInfo request_{};
};

}  // namespace quodeck::test
