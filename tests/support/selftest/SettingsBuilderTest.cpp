// The settings builder's files as the product reads them: every value comes back where the
// builder put it, escaped text included, and the links map each criterion to its set.
#include "tests/support/swsettings/SettingsBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/settings/CLinkCriteria.h"
#include "extension/settings/CQDSettings.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

using quodeck::test::SettingsBuilder;

class SettingsBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.General(17, "/tmp/a & <b>", "temp").HighSpeed("Word", "doc;docx", 2).HighSpeed("Rich", "rtf", 1, true);
    SettingsBuilder::SetSettings& set = settings_.Set(2, "Second");
    set.Item(7, "X-Second").Item(22, "1").Item(5, "1").BannedExtensions("exe;bat");
    set.Engine(5, "Word").Extensions("doc;").Measure(13, "7").Option(3, "30");
    set.SummaryInfo(3, "author", true, "Author").SummaryInfo(18, "s", false, "Security");
    settings_.Set(2).Engine(5).Measure(14, "\"quoted\"");  // a set and an engine named again
    settings_.Link(1, 2).Link(5, -1).Link(7, 9, 4);
    tree_.WriteSettings(settings_.Text());
    ASSERT_EQ(product_.Load(tree_.SettingsFile()), S_OK);
    ASSERT_EQ(links_.Load(dir_.Write("LinkCriteriaSettings.xml", settings_.LinksText())), S_OK);
  }
  std::string Text(int id, int set, int engine) {
    std::string value;
    EXPECT_TRUE(product_.GetSettingFromID(id, value, SettingsSetId(set), EngineId(engine))) << id;
    return value;
  }

  quodeck::test::SettingsTree tree_;  // the engine INI beside it: a file with sets needs one
  quodeck::test::TempDir dir_{"builder"};
  SettingsBuilder settings_;
  CQDSettings product_;
  CLinkCriteria links_;
};

TEST_F(SettingsBuilderTest, EveryValueIsReadWhereItWasPut) {
  struct Case {
    int id, set, engine;
    std::string expected;
  } const cases[] = {
      {1, -1, -1, "engine.ini"},       // the builder's own general item
      {17, -1, -1, "/tmp/a & <b>"},    // escaped on the way out, whole on the way in
      {7, 2, 0, "X-Second"},           // a set's item
      {42, 2, 0, "exe;bat"},           // the banned list
      {13, 2, 5, "7"},                 // an engine's measure
      {33, 2, 5, "doc;"},
      {7, 2, 5, "X-Second"},           // the engine falls through to its set
      {14, 2, 5, "\"quoted\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.id, c.set, c.engine), c.expected) << c.id;
  EXPECT_TRUE(product_.IsBanned("bat", SettingsSetId(2), EngineId(5)));
  EXPECT_FALSE(product_.IsBanned("doc", SettingsSetId(2), EngineId(5)));
  std::int32_t action = 0;
  EXPECT_TRUE(product_.GetHighSpeedAction("docx", action, EngineId(5), SettingsSetId(2)));
  EXPECT_EQ(action, 2);
  std::vector<SummaryInfo> summary;
  ASSERT_TRUE(product_.GetSummaryInfo(SettingsSetId(2), summary));
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary[0].value, "author");
  EXPECT_EQ(summary[0].descr, "Author");
  EXPECT_EQ(summary[0].on, 1);
  for (const SummaryInfo& info : summary) EXPECT_FALSE(info.value == "s" && info.on == 1);  // written off
}

TEST_F(SettingsBuilderTest, LinksMapEachCriterionOfItsWorker) {
  struct Case {
    int worker, criterion, set;
  } const cases[] = {{3, 1, 2}, {3, 5, -1}, {4, 7, 9}};
  for (const Case& c : cases) {
    std::int32_t set = -7;
    EXPECT_TRUE(links_.GetSettingsSet(c.worker, c.criterion, set)) << c.criterion;
    EXPECT_EQ(set, c.set) << c.criterion;
  }
  std::int32_t untouched = -7;
  EXPECT_FALSE(links_.GetSettingsSet(3, 7, untouched));  // worker 4's criterion only
}

}  // namespace
