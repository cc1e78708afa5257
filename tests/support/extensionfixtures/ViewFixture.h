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
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/servercontext/FakeServerContext.h"
#include "tests/support/swsettings/SettingsBuilder.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

// The settings of the comment above, with their links.
inline SettingsBuilder ViewSettings() {
  SettingsBuilder settings;
  settings.HighSpeed("Text", "txt", 1).HighSpeed("Programs", "exe", 3).HighSpeed("Word", "doc;docx", 2);
  SettingsBuilder::SetSettings& highSpeed = settings.Set(2, "high speed on");
  highSpeed.Engine(5, "Word").Extensions("doc;docx;").Option(227, "1").Option(228, "7");
  highSpeed.Engine(8, "PDF").Extensions("pdf;").Option(10, "0").Option(9, "4");
  highSpeed.Engine(4, "Plain").Extensions("txt;eml;");
  highSpeed.Item(5, "1").Item(4, "0").Item(37, "1");
  SettingsBuilder::SetSettings& richOff = settings.Set(3, "rich disabled");
  richOff.Engine(5, "Word").Extensions("doc;docx;").Option(227, "1");
  richOff.Engine(8, "PDF").Extensions("pdf;").Option(10, "1").Option(9, "4");
  richOff.Item(5, "0").Item(4, "0").Item(38, "https://ews.quodeck.test/EWS/Exchange.asmx");
  SettingsBuilder::SetSettings& richOn = settings.Set(4, "rich allowed");
  richOn.Engine(5, "Word").Extensions("doc;docx;").Option(227, "0");
  richOn.Item(5, "0").Item(4, "1");
  settings.Link(1, 2).Link(2, 3).Link(3, 4);
  return settings;
}

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSingletonTree(tree_, ViewSettings());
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
    for (int error : {32, 58, 64, 65, 67, 71, 73}) {
      if (text.find("(" + std::to_string(error) + " - 0x0)") != std::string::npos) return error;
    }
    return -1;
  }

  InstallTree tree_;
  CQDGeneralSettings* settings_ = nullptr;
  FakeServerContext context_;
  FakeControlBlock fake_;
  RequestInfo request_{};
};

}  // namespace quodeck::test
