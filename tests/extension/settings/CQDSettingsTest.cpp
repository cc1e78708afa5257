#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/Log.h"
#include "extension/settings/CQDSettings.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

using platform::com::SafeArrayPtr;
using platform::com::Variant;
using quodeck::test::SettingsTree;

constexpr SettingsSetId Set(std::int32_t v) { return SettingsSetId(v); }
constexpr EngineId Engine(std::int32_t v) { return EngineId(v); }

class CQDSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK); }

  std::string Log() { return capture_.Text(); }

  // Loads the fixture without its item read without DESCR (general 14), which Save refuses: a
  // file that can be written back whole.
  void LoadWholeFixture() {
    std::string text = SettingsTree::FixtureText("SWSettings.xml");
    const std::string line = "<ITEM ID=\"14\" VALUE=\"never read: DESCR is missing\"/>";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << "fixture line not found: " << line;
    tree_.WriteSettings(text.erase(at, line.size()));
    ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  }

  // Every trace line of the code under test, for the checks that secrets never reach it.
  quodeck::test::LogCapture capture_;
  SettingsTree tree_;
  CQDSettings settings_;
};

// ---- GetSettingFromID ----

struct NumberCase {
  std::int32_t id;
  std::int32_t set;
  std::int32_t engine;
  std::optional<std::int32_t> expected;  // nullopt: the read fails
  const char* why;
};

TEST_F(CQDSettingsTest, NumberLookups) {
  const NumberCase cases[] = {
      {13, 2, 5, 7, "the engine's measure comes first"},
      {13, 2, 4, 0, "engine without the measure: the set's 0 beats the general 1"},
      {13, 2, 99, 0, "no such engine: the set's item"},
      {13, 0, 0, 1, "set and engine 0 without it: the general item"},
      {13, -1, -1, 1, "set -1: the general item"},
      {13, 77, 5, 1, "no such set: the general item"},
      {19, 2, 5, std::nullopt, "a measure without VALUE decides: the read fails despite the general 19"},
      {19, 2, 4, 3, "another engine of the set falls through to the general item"},
      {9, -1, -1, 12, "12abc reads as 12"},
      {10, -1, -1, 0, "abc reads as 0 and succeeds"},
      {11, -1, -1, 3, "the later of two items of one id"},
      {14, -1, -1, std::nullopt, "an item without DESCR has no VALUE"},
      {30, 2, 5, 1, "an item from a second SETTING element of the same id"},
      {99, 2, 5, std::nullopt, "missing everywhere"},
      {1234, -1, -1, std::nullopt, "an over-long id was skipped"},
      {81, -1, -1, 20, "the reload interval"},
  };
  for (const NumberCase& c : cases) {
    std::int32_t value = -12345;
    const bool found = settings_.GetSettingFromID(c.id, value, Set(c.set), Engine(c.engine));
    EXPECT_EQ(found, c.expected.has_value()) << c.why;
    EXPECT_EQ(value, c.expected.value_or(-12345)) << c.why;  // a failed read leaves the value
  }
}

struct TextCase {
  std::int32_t id;
  std::int32_t set;
  std::int32_t engine;
  const char* expected;  // null: the read fails
};

TEST_F(CQDSettingsTest, TextLookups) {
  const TextCase cases[] = {
      {7, 2, 5, "X-Second"},     {7, 0, 0, "X-Quodeck-General"}, {7, -1, -1, "X-Quodeck-General"},
      {9, -1, -1, "12abc"},      {16, 2, 5, "  general text "},  {14, -1, -1, nullptr},
      {19, 2, 5, nullptr},       {99, -1, -1, nullptr},           {33, 2, 5, "doc;docx;rtf;"},
  };
  for (const TextCase& c : cases) {
    std::string text = "unchanged";
    ci_string ciText = "unchanged";
    const bool found = settings_.GetSettingFromID(c.id, text, Set(c.set), Engine(c.engine));
    const bool ciFound = settings_.GetSettingFromID(c.id, ciText, Set(c.set), Engine(c.engine));
    EXPECT_EQ(found, c.expected != nullptr) << c.id;
    EXPECT_EQ(ciFound, c.expected != nullptr) << c.id;
    EXPECT_EQ(text, c.expected ? c.expected : "unchanged") << c.id;
    EXPECT_EQ(ciText, c.expected ? to_ci_string(c.expected) : ci_string("UNCHANGED")) << c.id;
  }
}

TEST_F(CQDSettingsTest, EngineOptionsNeverFallBack) {
  struct Case {
    std::int32_t option;
    std::int32_t engine;
    std::int32_t set;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {5, 5, 2, 50}, {3, 5, 2, 30},
      {13, 5, 2, std::nullopt},  // a measure is not an option
      {16, 5, 2, std::nullopt},  // nor a general item
      {1, 9, 2, 2},              // the later ENGINE element of the same id replaced the first
      {1, 8, 2, 42},
      {1, 77, 2, std::nullopt}, {1, 8, 77, std::nullopt},
  };
  for (const Case& c : cases) {
    std::int32_t value = -1;
    EXPECT_EQ(settings_.GetEngineOption(c.option, value, Engine(c.engine), Set(c.set)), c.expected.has_value())
        << c.option << "/" << c.engine << "/" << c.set;
    EXPECT_EQ(value, c.expected.value_or(-1));
  }
}

TEST_F(CQDSettingsTest, EngineForExtension) {
  struct Case {
    const char* extension;
    std::int32_t set;
    bool result;
    std::int32_t engine;  // -1: left as preset
  };
  const Case cases[] = {
      {"doc", 2, true, 5},   // engine 3 lists doc too but is disabled
      {"DOCX", 2, true, 5},  {"rtf", 2, true, 5},
      {"txt", 2, true, 4},   // disabled 3 skipped, enabled 4 taken
      {"pdf", 2, true, -1},  // "pdf" without ";" lists nothing
      {"zip", 2, true, -1},  // no engine lists it
      {"xls", 5, true, 2},   // lower id 1 is disabled
      {"ppt", 5, true, 6},   // two enabled engines: the lower id wins
      {"doc", 77, true, -1}, // no such set
      {"doc", 0, true, -1},  // a set with only the INI engine 0
  };
  for (const Case& c : cases) {
    EngineId engine = EngineId::None();
    EXPECT_EQ(settings_.GetEngineForExtension(engine, c.extension, Set(c.set)), c.result) << c.extension;
    EXPECT_EQ(engine.value, c.engine) << c.extension << " in set " << c.set;
  }
}

// ---- High-speed and banned lists ----

TEST_F(CQDSettingsTest, HighSpeedActions) {
  struct Case {
    const char* extension;
    std::int32_t set;
    std::int32_t engine;
    bool result;
    std::int32_t action;  // 99: left as preset
  };
  const Case cases[] = {
      {"RPMSG", 0, 0, true, 3},   // rpmsg is disabled whatever the lists say
      {"rpmsg", 2, 5, true, 3},
      {"doc", 0, 0, true, 99},    // set 0 has high speed off: the preset stays
      {"doc", 2, 5, true, 1},
      {"docx", 2, 5, true, 1},    // the first entry holding docx wins over the later "DOCX" 3
      {"csv", 2, 5, true, 1},     // "txt;;csv": the empty piece is skipped, csv is listed
      {"log", 2, 5, true, 0},     // an APP without ACTION maps to 0
      {"rtf", 2, 5, true, 2},     // DEFAULTHIGHSPEED is not in force when HIGHSPEED exists: "*"
      {"zip", -1, -1, true, 2},   // "*"
  };
  for (const Case& c : cases) {
    std::int32_t action = 99;
    EXPECT_EQ(settings_.GetHighSpeedAction(c.extension, action, Engine(c.engine), Set(c.set)), c.result)
        << c.extension;
    EXPECT_EQ(action, c.action) << c.extension << " in set " << c.set;
  }
}

TEST_F(CQDSettingsTest, HighSpeedWithoutStarAndWithoutHighSpeedElement) {
  tree_.WriteSettings(
      "<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"\" VALUE=\"engine.ini\"/>"
      "<ITEM ID=\"5\" DESCR=\"\" VALUE=\"1\"/></GENERALSETTINGS>"
      "<DEFAULTHIGHSPEED><APP NAME=\"a\" Extension=\"doc;docx\" ACTION=\"1\"/>"
      "<APP NAME=\"b\" Extension=\"docx\" ACTION=\"3\"/></DEFAULTHIGHSPEED></SETTINGS>");
  ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  std::int32_t action = 99;
  EXPECT_TRUE(settings_.GetHighSpeedAction("DOCX", action, Engine(-1), Set(-1)));
  EXPECT_EQ(action, 1);  // DEFAULTHIGHSPEED rules; the first entry wins
  action = 99;
  EXPECT_FALSE(settings_.GetHighSpeedAction("zip", action, Engine(-1), Set(-1)));
  EXPECT_EQ(action, 99);
}

TEST_F(CQDSettingsTest, BannedExtensions) {
  struct Case {
    const char* extension;
    std::int32_t set;
    std::int32_t engine;
    bool banned;
  };
  const Case cases[] = {
      {"exe", 2, 5, true}, {"EXE", 2, 5, true},
      {"bat", 2, 5, true},   // "exe;;bat": the empty piece does not end the list
      {"com", 2, 5, false},
      {"exe", 0, 0, false},  // setting 22 off for set 0, although its item 42 lists exe
      {"exe", 5, 0, false},  // no item 42 in set 5
      {"exe", 77, 0, false}, // no such set
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_.IsBanned(c.extension, Set(c.set), Engine(c.engine)), c.banned)
        << c.extension << " in set " << c.set;
  }
}

TEST_F(CQDSettingsTest, SetListsGroupsAndSummary) {
  std::vector<IPRange> ranges;
  ASSERT_TRUE(settings_.GetDirectAccessRanges(Set(2), ranges));
  ASSERT_EQ(ranges.size(), 1u);  // the unpaired 192.168.1.1 is dropped
  EXPECT_TRUE(ranges[0].from.isIPv4);
  EXPECT_EQ(ranges[0].to.groups[3], 9);
  ASSERT_TRUE(settings_.GetDirectAccessRanges(Set(5), ranges));
  EXPECT_EQ(ranges.size(), 1u);  // "::1;::2;"
  ASSERT_TRUE(settings_.GetDirectAccessRanges(Set(0), ranges));
  EXPECT_TRUE(ranges.empty());

  // Setting 48 from set 0 and 49 from the general items; the bad SID is skipped.
  const auto& groups = settings_.GetGroups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ToString(), "S-1-5-32-544");
  EXPECT_EQ(groups[1].ToString(), "S-1-5-32-545");
  EXPECT_NE(Log().find("This group not-a-sid will be ignored"), std::string::npos);

  std::vector<SummaryInfo> summary;
  ASSERT_TRUE(settings_.GetSummaryInfo(Set(2), summary));
  ASSERT_EQ(summary.size(), 2u);  // INFO 2 with ON 0 removed the earlier INFO 2
  EXPECT_EQ(summary[0].id, 1);
  EXPECT_EQ(summary[1].id, 3);

  const CQDSettings::Model& model = settings_.GetModel();
  EXPECT_EQ(model.sets.size(), 3u);  // 0, 2, 5: the SETTING without ID is gone
  EXPECT_EQ(model.sets.at(2)->description, "Second again");
  EXPECT_EQ(model.sets.at(2)->engineOrder, (std::vector<std::int32_t>{5, 3, 4, 8, 9, 9}));
  EXPECT_EQ(model.sets.at(2)->engines.at(9)->name, "Nine later");
  EXPECT_EQ(settings_.GetInterval(), 20);
  EXPECT_EQ(settings_.GetSettingsFolder(), (tree_.Root() / "Quodeck" / "Settings").string() + "/");
  EXPECT_NE(Log().find("AddEngine failed to read ID"), std::string::npos);
}

// ---- Option arrays ----

struct ArrayRow {
  LONG id;
  Variant value;
};

// Engine-option layout: row k at (k, 0) and (k, 1).
std::vector<ArrayRow> EngineRowsOf(const SafeArrayPtr& array) {
  std::vector<ArrayRow> rows;
  for (LONG k = 0; k < static_cast<LONG>(array->Bounds()[0].elements); ++k) {
    Variant id, value;
    array->GetElement({k, 0}, id);
    array->GetElement({k, 1}, value);
    rows.push_back({id.AsI4(), value});
  }
  return rows;
}

// INI layout: row r at (0, r) and (1, r).
std::vector<ArrayRow> IniRowsOf(const SafeArrayPtr& array) {
  std::vector<ArrayRow> rows;
  for (LONG r = 0; r < static_cast<LONG>(array->Bounds()[1].elements); ++r) {
    Variant id, value;
    array->GetElement({0, r}, id);
    if (id.vt() != VT_I4) continue;
    array->GetElement({1, r}, value);
    rows.push_back({id.AsI4(), value});
  }
  return rows;
}

SafeArrayPtr ArrayOf(const CQDSettings& settings, std::int32_t engine, std::int32_t set) {
  OptionArrayHandle handle;
  EXPECT_TRUE(settings.GetEngineOptionArray(Engine(engine), Set(set), handle));
  if (!handle) return nullptr;
  EXPECT_EQ(handle->array->LockCount(), 1);  // held arrays stay locked once
  return handle->array;
}

TEST_F(CQDSettingsTest, EngineOptionArrays) {
  // Two options (ids 5 and 3): rows in ascending id.
  SafeArrayPtr word = ArrayOf(settings_, 5, 2);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->Bounds()[0].elements, 2u);
  EXPECT_EQ(word->Bounds()[1].elements, 2u);
  auto rows = EngineRowsOf(word);
  EXPECT_EQ(rows[0].id, 3);
  EXPECT_EQ(rows[0].value.AsUtf8(), "30");
  EXPECT_EQ(rows[1].id, 5);
  EXPECT_EQ(rows[1].value.AsUtf8(), "50");

  // One option: the array still has a cell for its value.
  SafeArrayPtr pdf = ArrayOf(settings_, 8, 2);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->Bounds()[0].elements, 1u);
  EXPECT_EQ(pdf->Bounds()[1].elements, 2u);
  rows = EngineRowsOf(pdf);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].value.AsUtf8(), "42");

  // Engine 0 of set 2 (added): the INI rows with two styles, then row 226 = option 1 of engine 8.
  SafeArrayPtr zero2 = ArrayOf(settings_, 0, 2);
  ASSERT_TRUE(zero2);
  EXPECT_EQ(zero2->Bounds()[0].elements, 187u);
  rows = IniRowsOf(zero2);
  ASSERT_EQ(rows.size(), 187u);
  EXPECT_EQ(rows.back().id, 226);
  EXPECT_EQ(rows.back().value.AsI4(), 42);
  EXPECT_EQ(rows[3].value.AsUtf8(), "<html><body>");
  // Engine 0 of set 5 (from the file, one option): its row is carried after the INI rows.
  SafeArrayPtr zero5 = ArrayOf(settings_, 0, 5);
  rows = IniRowsOf(zero5);
  ASSERT_EQ(rows.size(), 188u);
  EXPECT_EQ(rows[186].id, 7);
  EXPECT_EQ(rows[186].value.AsUtf8(), "seven");
  EXPECT_EQ(rows[187].id, 226);
  EXPECT_EQ(rows[187].value.AsI4(), -1);  // no engine 8 in set 5
  // Each set has its own engine 0 array.
  SafeArrayPtr zero0 = ArrayOf(settings_, 0, 0);
  EXPECT_NE(zero0, zero2);
  EXPECT_EQ(IniRowsOf(zero0).back().value.AsI4(), -1);
}

TEST_F(CQDSettingsTest, ReloadsKeepTheOptionArraySizes) {
  auto sizes = [this] {
    std::vector<ULONG> all;
    for (const auto& [id, set] : settings_.GetModel().sets) {
      for (const auto& [engineId, engine] : set->engines) {
        all.push_back(engine->optionArray->array->Bounds()[0].elements);
        all.push_back(engine->optionArray->array->Bounds()[1].elements);
      }
    }
    return all;
  };
  const std::vector<ULONG> first = sizes();
  ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  EXPECT_EQ(sizes(), first);
  ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  EXPECT_EQ(sizes(), first);
  // A failed reload leaves them as they were too.
  tree_.WriteSettings("<SETTINGS><GENERALSETTINGS>");
  EXPECT_TRUE(FAILED(settings_.Load(tree_.SettingsFile())));
  EXPECT_EQ(sizes(), first);
  // And the groups are rebuilt, not appended.
  EXPECT_EQ(settings_.GetGroups().size(), 2u);
}

// ---- Load failures ----

TEST_F(CQDSettingsTest, BrokenFileKeepsTheModelAndReportsTheFailure) {
  const std::string path = tree_.SettingsFile();
  tree_.WriteSettings("<SETTINGS><GENERALSETTINGS><ITEM ID=\"13\" DESCR=\"x\" VALUE=\"5\"/>");
  const HRESULT hr = settings_.Load(path);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  std::int32_t value = -1;
  EXPECT_TRUE(settings_.GetSettingFromID(13, value, Set(-1), Engine(-1)));
  EXPECT_EQ(value, 1);  // the old general item
  EXPECT_TRUE(settings_.IsBanned("bat", Set(2), Engine(5)));
  EXPECT_EQ(settings_.GetGroups().size(), 2u);

  // Through the reload check: the changed date is seen, the reload fails, the model stays, and
  // the next check sees the change again.
  bool changed = false;
  settings_.SetInterval(0);
  ASSERT_EQ(settings_.CheckFileDate(changed), S_OK);
  // The broken file may carry the same date as the good one within the file system's
  // resolution; Refresh is what the handle calls when a change was seen.
  EXPECT_TRUE(FAILED(settings_.Refresh()));
  EXPECT_TRUE(settings_.GetSettingFromID(13, value, Set(-1), Engine(-1)));
  EXPECT_EQ(value, 1);

  // A good file loads again.
  tree_.WriteSettings(SettingsTree::FixtureText("SWSettings.xml"));
  EXPECT_EQ(settings_.Refresh(), S_OK);
}

TEST_F(CQDSettingsTest, FailuresThatKeepTheModel) {
  struct Case {
    std::string xml;
    const char* why;
  };
  const Case cases[] = {
      {"<SETTINGS><GENERALSETTINGS><ITEM ID=\"13\" DESCR=\"x\" VALUE=\"5\"/></GENERALSETTINGS>"
       "<SETTING ID=\"1\"/></SETTINGS>",
       "no setting 1: the engine INI step fails"},
      {"<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"x\" VALUE=\"" + std::string(300, 'a') +
           "\"/></GENERALSETTINGS><SETTING ID=\"1\"/></SETTINGS>",
       "an INI path of 260 characters or more"},
      {"", "an empty file"},
      {"not xml at all", "text that is no XML"},
  };
  for (const Case& c : cases) {
    tree_.WriteSettings(c.xml);
    EXPECT_TRUE(FAILED(settings_.Load(tree_.SettingsFile()))) << c.why;
    std::int32_t value = -1;
    EXPECT_TRUE(settings_.GetSettingFromID(13, value, Set(-1), Engine(-1))) << c.why;
    EXPECT_EQ(value, 1) << c.why;
    EXPECT_EQ(settings_.GetModel().sets.size(), 3u) << c.why;
  }
}

TEST_F(CQDSettingsTest, MissingFileChangesNothing) {
  const std::string before = settings_.GetFilePath();
  EXPECT_EQ(settings_.Load((tree_.Root() / "nothere.xml").string()), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(settings_.GetFilePath(), before);
  EXPECT_NE(Log().find("Load LoadSettings can not find file"), std::string::npos);
}

TEST_F(CQDSettingsTest, DoctypeIsNotExpanded) {
  tree_.WriteSettings(
      "<?xml version=\"1.0\"?><!DOCTYPE SETTINGS [<!ENTITY big \"expanded\">]>"
      "<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"\" VALUE=\"engine.ini\"/>"
      "<ITEM ID=\"16\" DESCR=\"\" VALUE=\"&big;\"/></GENERALSETTINGS></SETTINGS>");
  ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  std::string text;
  ASSERT_TRUE(settings_.GetSettingFromID(16, text, Set(-1), Engine(-1)));
  EXPECT_EQ(text.find("expanded"), std::string::npos);
}

// ---- Save ----

void ExpectSameItems(const SettingItemMap& a, const SettingItemMap& b, const std::string& where) {
  EXPECT_EQ(a, b) << where;
}

void ExpectSameModel(const CQDSettings& a, const CQDSettings& b) {
  const CQDSettings::Model& x = a.GetModel();
  const CQDSettings::Model& y = b.GetModel();
  ExpectSameItems(x.general, y.general, "general");
  EXPECT_EQ(x.defaultHighSpeed, y.defaultHighSpeed);
  EXPECT_EQ(x.highSpeed, y.highSpeed);
  EXPECT_EQ(x.highSpeedMap, y.highSpeedMap);
  EXPECT_EQ(x.groups, y.groups);
  ASSERT_EQ(x.sets.size(), y.sets.size());
  for (const auto& [id, s] : x.sets) {
    ASSERT_TRUE(y.sets.count(id)) << id;
    const SettingsSet& t = *y.sets.at(id);
    const std::string where = "set " + std::to_string(id);
    EXPECT_EQ(s->id, t.id);
    EXPECT_EQ(s->description, t.description) << where;
    ExpectSameItems(s->items, t.items, where);
    EXPECT_EQ(s->summary, t.summary) << where;
    EXPECT_EQ(s->banned, t.banned) << where;
    EXPECT_EQ(s->engineOrder, t.engineOrder) << where;
    ASSERT_EQ(s->directAccessRanges.size(), t.directAccessRanges.size()) << where;
    for (std::size_t i = 0; i < s->directAccessRanges.size(); ++i) {
      EXPECT_EQ(s->directAccessRanges[i].from, t.directAccessRanges[i].from);
      EXPECT_EQ(s->directAccessRanges[i].to, t.directAccessRanges[i].to);
    }
    ASSERT_EQ(s->engines.size(), t.engines.size()) << where;
    for (const auto& [engineId, e] : s->engines) {
      ASSERT_TRUE(t.engines.count(engineId)) << where << " engine " << engineId;
      const EngineSettings& f = *t.engines.at(engineId);
      const std::string at = where + " engine " + std::to_string(engineId);
      EXPECT_EQ(e->name, f.name) << at;
      ExpectSameItems(e->measures, f.measures, at);
      ExpectSameItems(e->options, f.options, at);
      EXPECT_EQ(e->extensions, f.extensions) << at;
      EXPECT_EQ(Variant::Array(e->optionArray->array), Variant::Array(f.optionArray->array)) << at;
    }
  }
}

TEST_F(CQDSettingsTest, SaveThenLoadGivesTheSameModel) {
  LoadWholeFixture();
  ASSERT_EQ(settings_.Save(), S_OK);
  CQDSettings reloaded;
  ASSERT_EQ(reloaded.Load(tree_.SettingsFile()), S_OK);
  ExpectSameModel(settings_, reloaded);

  // The engines of a set keep their file order, an id that appeared twice is written twice,
  // and the engine 0 added for the INI options is not written.
  const std::string saved = SettingsTree::FixtureText("SWSettings.xml");  // for contrast only
  platform::xml::Document document;
  ASSERT_EQ(document.Load(tree_.SettingsFile()), S_OK);
  std::vector<platform::xml::Node> engines;
  ASSERT_EQ(platform::xml::SelectNodes(document.Root(), "SETTINGS/SETTING[@ID='2']/ENGINES/ENGINE", engines), S_OK);
  std::vector<std::string> ids;
  for (const auto& e : engines) ids.push_back(e.attribute("ID").value());
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "3", "4", "8", "9", "9"}));
  EXPECT_STREQ(engines[5].attribute("DESCR").value(), "Nine later");
  ASSERT_EQ(platform::xml::SelectNodes(document.Root(), "SETTINGS/SETTING[@ID='0']/ENGINES/ENGINE", engines), S_OK);
  EXPECT_TRUE(engines.empty());
  // An item read with DESCR but without VALUE is written without it, as the file held it.
  platform::xml::Node item;
  ASSERT_EQ(platform::xml::SelectSingleNode(
                document.Root(), "SETTINGS/SETTING[@ID='2']/ENGINES/ENGINE[@ID='5']/GENERAL/MEASURE[@ID='19']", item),
            S_OK);
  EXPECT_STREQ(item.attribute("DESCR").value(), "present without VALUE");
  EXPECT_FALSE(item.attribute("VALUE"));
  (void)saved;
}

// An item read without DESCR lost its VALUE at reading (reading stops at the first missing
// attribute): written back as its ID alone, the file would lose the value it held. Save fails
// and leaves the file as it was, with nothing beside it, so a reload reads what was there.
TEST_F(CQDSettingsTest, SaveRefusesAnItemReadWithoutDescr) {
  // A file with a settings set names the engine INI file.
  const std::string general = "<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"ini\" VALUE=\"engine.ini\"/></GENERALSETTINGS>";
  const std::string engine = general + "<SETTING ID=\"2\" DESCR=\"s\"><ENGINES><ENGINE ID=\"5\" DESCR=\"Word\">";
  struct Case {
    std::string xml;
    const char* why;
  };
  const Case cases[] = {
      {SettingsTree::FixtureText("SWSettings.xml"), "the fixture's general item 14"},
      {"<SETTINGS><GENERALSETTINGS><ITEM ID=\"5\" DESCR=\"high speed\" VALUE=\"1\"/><ITEM ID=\"7\" VALUE=\"X-Lost\"/>"
       "</GENERALSETTINGS></SETTINGS>",
       "general item"},
      {general + "<SETTING ID=\"2\" DESCR=\"s\"><ENGINES/><SUMMARY/>"
       "<ITEMS><ITEM ID=\"62\" VALUE=\"1\"/></ITEMS></SETTING></SETTINGS>",
       "a set's item"},
      {engine + "<GENERAL><MEASURE ID=\"13\" VALUE=\"7\"/></GENERAL>"
       "</ENGINE></ENGINES><SUMMARY/><ITEMS/></SETTING></SETTINGS>",
       "an engine's measure"},
      {engine + "<OPTIONS><OPTION ID=\"3\" VALUE=\"30\"/></OPTIONS>"
       "</ENGINE></ENGINES><SUMMARY/><ITEMS/></SETTING></SETTINGS>",
       "an engine's option"},
  };
  const std::filesystem::path folder = std::filesystem::path(tree_.SettingsFile()).parent_path();
  auto files = [&folder] {
    return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
  };
  for (const Case& c : cases) {
    tree_.WriteSettings(c.xml);
    CQDSettings settings;
    ASSERT_EQ(settings.Load(tree_.SettingsFile()), S_OK) << c.why;
    const auto before = files();
    capture_.Clear();
    EXPECT_EQ(settings.Save(), E_FAIL) << c.why;
    EXPECT_EQ(quodeck::test::ReadFileText(tree_.SettingsFile()), c.xml) << c.why;
    EXPECT_EQ(files(), before) << c.why;
    EXPECT_NE(Log().find("CQDSettings::Save failed HR 0x80004005"), std::string::npos) << c.why << Log();
    CQDSettings reloaded;
    ASSERT_EQ(reloaded.Load(tree_.SettingsFile()), S_OK) << c.why;
    ExpectSameModel(settings, reloaded);
  }
}

TEST_F(CQDSettingsTest, SaveDoesNotChangeTheModelAndFailsCleanly) {
  // Save into a folder that is gone: the save fails and nothing changes in memory.
  CQDSettings other;
  EXPECT_EQ(other.Save(), E_UNEXPECTED);  // nothing loaded, no file to replace
  std::filesystem::remove_all(tree_.Root() / "Quodeck" / "Settings");
  EXPECT_TRUE(FAILED(settings_.Save()));
  std::int32_t value = 0;
  EXPECT_TRUE(settings_.GetSettingFromID(13, value, Set(2), Engine(5)));
  EXPECT_EQ(value, 7);
}

TEST_F(CQDSettingsTest, DispatchSaveItemChecksItsRecord) {
  platform::xml::Document document;
  platform::xml::Node root;
  ASSERT_EQ(platform::xml::AppendElement(document.Root(), "R", root), S_OK);
  const SettingItem item{3, platform::com::Bstr(u"d"), Variant::I4(9)};
  const HighSpeedApp app{"n", "doc", 1};
  const std::vector<std::string> names = {"ID", "DESCR", "VALUE"};
  EXPECT_EQ(settings_.DipatchSaveItem(document, root, names, &item, "ITEM", 1), S_OK);
  EXPECT_STREQ(root.child("ITEM").attribute("VALUE").value(), "9");
  EXPECT_EQ(settings_.DipatchSaveItem(document, root, names, &app, "APP", 1), E_INVALIDARG);
  EXPECT_EQ(settings_.DipatchSaveItem(document, platform::xml::Node(), names, &item, "ITEM", 1), E_POINTER);
  EXPECT_EQ(settings_.DipatchSaveItem(document, root, names, static_cast<const SettingItem*>(nullptr), "ITEM", 1),
            E_POINTER);
  EXPECT_EQ(settings_.DipatchSaveItem(document, root, names, &item, "ITEM", 7), S_OK);
  const SettingItem real{4, platform::com::Bstr(u"d"), Variant::R8(1.5)};
  EXPECT_EQ(settings_.DipatchSaveItem(document, root, names, &real, "ITEM", 1), E_FAIL);
}

// ---- Secrets ----

TEST_F(CQDSettingsTest, DebugCredentialsNeverReachTheLog) {
  // Lookups that succeed and fail, a reload, a failed reload and a save: none logs a value.
  std::string text;
  for (std::int32_t id : {68, 69, 70}) {
    EXPECT_TRUE(settings_.GetSettingFromID(id, text, Set(2), Engine(5)));
    EXPECT_FALSE(text.empty());
    std::int32_t number = 0;
    settings_.GetSettingFromID(id, number, Set(2), Engine(5));
  }
  LoadWholeFixture();
  ASSERT_EQ(settings_.Save(), S_OK);
  ASSERT_EQ(settings_.Load(tree_.SettingsFile()), S_OK);
  tree_.WriteSettings(SettingsTree::FixtureText("SWSettings.xml").substr(0, 2000));
  EXPECT_TRUE(FAILED(settings_.Load(tree_.SettingsFile())));
  const std::string log = Log();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("dbg-user-fixture"), std::string::npos);
  EXPECT_EQ(log.find("dbg-secret-fixture"), std::string::npos);
  EXPECT_EQ(log.find("dbg-domain-fixture"), std::string::npos);
}

}  // namespace

namespace {

// Setting 1 places the engine INI file: absolute, or relative to <install>/Engine/ini.
TEST_F(CQDSettingsTest, EngineIniRoot) {
  struct Case {
    std::string root;
    bool loads;
    std::size_t rows;  // rows of set 1's engine 0 array (185 INI rows, +1 styles, +1 for 226)
  };
  const Case cases[] = {
      {tree_.IniFile(), true, 187},   // absolute
      {"engine.ini", true, 187},      // relative
      {"\\engine.ini", true, 187},    // a leading backslash marks a relative path too
      {"missing.ini", true, 186},     // a missing file reads as all defaults
  };
  for (const Case& c : cases) {
    tree_.WriteSettings("<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"\" VALUE=\"" + c.root +
                        "\"/></GENERALSETTINGS><SETTING ID=\"1\"/></SETTINGS>");
    ASSERT_EQ(SUCCEEDED(settings_.Load(tree_.SettingsFile())), c.loads) << c.root;
    OptionArrayHandle handle;
    ASSERT_TRUE(settings_.GetEngineOptionArray(Engine(0), Set(1), handle)) << c.root;
    EXPECT_EQ(handle->array->Bounds()[0].elements, c.rows) << c.root;
  }
}

TEST(CQDSettingsPaths, RelativeIniRootNeedsASettingsFolder) {
  quodeck::test::TempDir temp("flat");
  const auto dir = temp.path();
  {
    std::ofstream(dir / "SWSettings.xml") << "<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"\" "
                                             "VALUE=\"engine.ini\"/></GENERALSETTINGS><SETTING ID=\"1\"/></SETTINGS>";
  }
  CQDSettings settings;
  EXPECT_EQ(settings.Load((dir / "SWSettings.xml").string()), E_FAIL);
  EXPECT_TRUE(settings.GetModel().sets.empty());
}

TEST(CQDSettingsPaths, AFileWithoutSettingsSetsNeedsNoIniFile) {
  quodeck::test::TempDir temp("nosets");
  const auto dir = temp.path();
  { std::ofstream(dir / "SWSettings.xml") << "<SETTINGS/>"; }
  CQDSettings settings;
  EXPECT_EQ(settings.Load((dir / "SWSettings.xml").string()), S_OK);
}

}  // namespace
