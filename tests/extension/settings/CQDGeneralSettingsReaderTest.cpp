// The extension's settings object as the handler's read-only settings reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "abi/ISettingsReader.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/Errors.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

// The settings files are loaded straight into m_Handle without running Init, so these tests see
// the reader's answers over loaded data alone. capture_ is declared first, so it is constructed
// before the settings and destroyed after them.
class GeneralSettingsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(settings_.m_Handle.m_Settings.Load(tree_.SettingsFile()), S_OK);
    const std::filesystem::path links = tree_.Root() / "LinkCriteriaSettings.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line loads it. The entry links criterion 1 to settings set 2.
    std::ofstream(links) << R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/></SW></SERVICEWORKERS>)";
    ASSERT_EQ(settings_.m_Handle.m_LinkCriteria.Load(links.string()), S_OK);
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::SettingsTree tree_;
  CQDGeneralSettings settings_;
  ISettingsReader& reader_ = settings_;
};

// The handler gets the reader from the record's settings pointer without knowing the object:
// the interface must sit at the object's own address.
TEST_F(GeneralSettingsReaderTest, IsAtTheAddressTheRecordCarries) {
  RequestInfo request{};
  request.pSettings = &settings_;
  EXPECT_EQ(SettingsReaderOf(&request), &reader_);
  request.pSettings = nullptr;
  EXPECT_EQ(SettingsReaderOf(&request), nullptr);
  EXPECT_EQ(SettingsReaderOf(nullptr), nullptr);
}

TEST_F(GeneralSettingsReaderTest, NumbersWithAndWithoutTheTableDefault) {
  struct Case {
    const char* name;
    std::int32_t id;
    std::int32_t set;
    std::int32_t engine;
    bool found;
    std::int32_t read;    // ReadNumber's value (the table's default when missing)
    std::int32_t lookup;  // LookupNumber's value (untouched when missing)
  } cases[] = {
      {"general item", 9, -1, -1, true, 12, 12},
      {"engine measure", 13, 2, 5, true, 7, 7},
      {"missing: the table's default", ID_LOG_TARGET, -1, 0, false, 1, -77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs start at -77, which no row expects from a successful read. In the missing row
    // ReadNumber must replace it with the table's 1, while LookupNumber must leave -77 standing.
    std::int32_t read = -77;
    std::int32_t lookup = -77;
    EXPECT_EQ(reader_.ReadNumber(c.id, c.set, c.engine, read), c.found);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(reader_.LookupNumber(c.id, c.set, c.engine, lookup), c.found);
    EXPECT_EQ(lookup, c.lookup);
  }
}

TEST_F(GeneralSettingsReaderTest, TextsBundlesSummaryKeysAndCriteria) {
  std::string text;
  EXPECT_TRUE(reader_.ReadText(ID_VIRTUAL_FOLDER, -1, -1, text));
  EXPECT_EQ(text, "X-Quodeck-General");
  // The set's own item wins: set 2 gives X-Second where set -1 above gave the general text.
  EXPECT_TRUE(reader_.LookupText(ID_VIRTUAL_FOLDER, 2, -1, text));
  EXPECT_EQ(text, "X-Second");

  // Set 2, engine 5: options 3 and 5, in ascending id.
  platform::com::SafeArrayPtr bundle;
  ASSERT_TRUE(reader_.GetEngineOptions(2, 5, bundle));
  ASSERT_TRUE(bundle);
  platform::com::Variant id;
  ASSERT_EQ(bundle->GetElement({0, 0}, id), S_OK);
  EXPECT_EQ(id.AsI4(), 3);
  platform::com::SafeArrayPtr none;
  // An engine that set 2 does not hold gives false and leaves the array pointer null.
  EXPECT_FALSE(reader_.GetEngineOptions(2, 12345, none));
  EXPECT_FALSE(none);

  EXPECT_EQ(reader_.GetEngineSummaryIds(2), settings_.m_Handle.Snapshot()->GetEngineSummaryIds(SettingsSetId(2)));

  std::int32_t set = -7;
  EXPECT_TRUE(reader_.GetSettingsSetOfCriterion(1, set));
  EXPECT_EQ(set, 2);
  // A miss overwrites the output here: set still holds 2 from the call above, and the 0 shows that
  // it was reset, unlike LookupNumber, which leaves its output alone.
  EXPECT_FALSE(reader_.GetSettingsSetOfCriterion(9, set));
  EXPECT_EQ(set, 0);
}

TEST_F(GeneralSettingsReaderTest, TheDebugCredentialsReadAsMissingWhileTheirSwitchIsOff) {
  // Stops the test if the switch is on, because the checks below hold only while it is off.
  ASSERT_FALSE(settings_.DebugEwsCredentialsEnabled());
  std::string user = "kept";
  EXPECT_FALSE(reader_.ReadText(ID_DEBUG_EWS_USER, -1, 0, user));
  EXPECT_EQ(user, "kept");
  // The bare lookup too: the file holds a value, and it stays hidden.
  EXPECT_FALSE(reader_.LookupText(ID_DEBUG_EWS_USER, -1, 0, user));
  EXPECT_EQ(user, "kept");
}

TEST_F(GeneralSettingsReaderTest, PathNamesAndStartUpState) {
  // CON is a Windows device name even with an extension, so the last part of the path decides:
  // letter.txt in the same folder passes.
  EXPECT_FALSE(reader_.IsAllowedPathName("\\\\srv\\share\\con.txt"));
  EXPECT_TRUE(reader_.IsAllowedPathName("\\\\srv\\share\\letter.txt"));
  settings_.m_strTempFolder = "/var/quodeck/Temp";
  settings_.m_OWAConfig.m_vecBlockedFileTypes = {".exe", ".Bat"};
  EXPECT_EQ(reader_.TempFolder(), "/var/quodeck/Temp");
  EXPECT_EQ(reader_.BlockedFileTypes(), (std::vector<std::string>{".exe", ".Bat"}));
  EXPECT_EQ(reader_.GetNextCounter(), 1);
}

}  // namespace
