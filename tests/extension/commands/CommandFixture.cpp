#include "tests/extension/commands/CommandFixture.h"

#include <chrono>
#include <regex>

#include "abi/ICacheComponent.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {

void StartSettingsSingleton(InstallTree& tree, const std::string& settingsText, std::optional<CQDGeneralSettings>& settings,
                            const std::string& linkCriteria) {
  WriteSingletonTree(tree, settingsText);
  if (!linkCriteria.empty()) tree.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml", linkCriteria);
  settings.emplace();  // engaged whatever fails below, so a failing test reports rather than crashes
  platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, "Software\\Zorbane\\Quodeck",
                                          "FileEncryptionKey", "f7e2c9a4b1d8e3f6"),
            0u);
  ASSERT_TRUE(settings->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
  // The start's read of the OWA configuration runs on a thread of its own: it has ended.
  ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
}

void CommandFixture::SetUp() {
  StartSettingsSingleton(tree_, SettingsTree::FixtureText("SWSettings.xml"), settings_,
                         SettingsBuilder().Link(1, 2).Link(-1, 5).LinksText());
  if (HasFatalFailure()) return;
  // The start points the log at its file: the capture comes after it.
  log_.emplace();
}

void StopSettingsSingleton(std::optional<CQDGeneralSettings>& settings, std::optional<LogCapture>& log) {
  settings.reset();
  log.reset();
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  SetModulePathResolver(nullptr);
  quodeck::InstallEventWriter(nullptr);
}

void CommandFixture::TearDown() {
  info_.reset();
  StopSettingsSingleton(settings_, log_);
}

quodeck::extension::CommonInfo& CommandFixture::NewRequest(LONG command, const std::string& raw) {
  fake_.headers.clear();
  fake_.written.clear();
  variables_.variables.clear();
  variables_.variables["ALL_RAW"] = raw;
  request_ = RequestInfo{};
  request_.base.cbSize = sizeof(RequestInfo);
  request_.base.pECB = &fake_.ecb;
  request_.base.pServerContext = &variables_;
  request_.pSettings = &*settings_;
  request_.nCommand = command;
  info_.emplace(&request_);
  info_->m_strLanguage = "en";
  return *info_;
}

int CommandFixture::Answer() const {
  EXPECT_LE(fake_.headers.size(), 1u) << "answered more than once";
  if (fake_.headers.empty()) return 0;
  // The error page ends its line "(<error> - 0x<sub>)", the general page "(<error>- 0x<sub>)".
  static const std::regex line(R"(\((\d+) ?- 0x0\))");
  std::smatch found;
  EXPECT_TRUE(std::regex_search(fake_.headers[0].text, found, line)) << fake_.headers[0].text;
  return found.empty() ? -1 : std::stoi(found[1].str());
}

}  // namespace quodeck::test
