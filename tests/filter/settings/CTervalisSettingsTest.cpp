#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <pugixml.hpp>

#include "filter/settings/CTervalisSettings.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace tervalis {
// Readable failure output for the model records.
void PrintTo(const tervalis::SettingItem& item, std::ostream* os) {
  *os << "{ID " << item.ID << ", DESCR " << (item.DESCR ? "\"" + platform::com::BstrToUtf8(item.DESCR) + "\"" : "null")
      << ", VALUE vt " << item.VALUE.vt() << " \"" << item.VALUE.AsUtf8() << "\"}";
}
void PrintTo(const UrlRuleInfo& info, std::ostream* os) {
  *os << "{Type " << info.Type << ", PARAM " << JoinPairs(info.PARAM) << ", SUBFOLDER " << info.SUBFOLDER
      << ", EXTENSIONS " << JoinItems(info.EXTENSIONS) << ", PAGE " << info.PAGE << ", SUBPAGE " << info.SUBPAGE
      << ", CONTENTTYPES " << JoinItems(info.CONTENTTYPES) << "}";
}
void PrintTo(const UrlRule& rule, std::ostream* os) {
  *os << "{Type " << rule.Type << ", FOLDERONLY " << rule.FOLDERONLY << ", FOLDER " << rule.FOLDER << ", PAGE "
      << rule.PAGE << ", SUBPAGE " << rule.SUBPAGE << ", CONTENTTYPES " << JoinItems(rule.CONTENTTYPES) << ", infos [";
  for (const UrlRuleInfo& info : rule.infos) PrintTo(info, os);
  *os << "]}";
}
void PrintTo(const CustomProperty& p, std::ostream* os) {
  *os << "{SWID " << p.SWID << ", Type " << p.Type << ", ItemID " << p.ItemID << ", Value \"" << p.Value
      << "\", GUID " << p.GUID << ", Name " << p.PropertyName << ", Updated " << p.Updated << "}";
}
}  // namespace tervalis

namespace {

using platform::com::Variant;
using tervalis::CustomProperty;
using tervalis::RedirectionList;
using tervalis::UrlRule;
using tervalis::UrlRuleInfo;
using tervalis::UrlRuleList;

const std::string kSettingsFixture = std::string(QD_SOURCE_DIR) + "/tests/filter/settings/data/TervalisSettings.xml";

tervalis::SettingItem Item(std::int32_t id, std::optional<std::string> descr, std::optional<std::string> value) {
  tervalis::SettingItem item;
  item.ID = id;
  if (descr) item.DESCR = platform::com::Utf8ToUtf16(*descr);
  if (value) item.VALUE = Variant::StrUtf8(*value);
  return item;
}

tervalis::SettingItemMap Items(std::initializer_list<tervalis::SettingItem> list) {
  tervalis::SettingItemMap map;
  for (const tervalis::SettingItem& item : list) map.emplace(item.ID, item);
  return map;
}

UrlRule Rule(const char* folder, bool folderOnly, std::int32_t type, std::vector<ci_string> contentTypes = {},
             std::vector<UrlRuleInfo> infos = {}, const char* page = "", const char* subpage = "") {
  UrlRule rule;
  rule.FOLDER = folder;
  rule.FOLDERONLY = folderOnly;
  rule.Type = type;
  rule.PAGE = page;
  rule.SUBPAGE = subpage;
  rule.CONTENTTYPES = std::move(contentTypes);
  rule.infos = std::move(infos);
  return rule;
}

UrlRuleInfo Info(std::int32_t type, std::map<ci_string, ci_string> param = {}, std::vector<ci_string> extensions = {},
                 const char* page = "", const char* subpage = "", const char* subfolder = "",
                 std::vector<ci_string> contentTypes = {}) {
  UrlRuleInfo info;
  info.Type = type;
  info.PARAM = std::move(param);
  info.EXTENSIONS = std::move(extensions);
  info.PAGE = page;
  info.SUBPAGE = subpage;
  info.SUBFOLDER = subfolder;
  info.CONTENTTYPES = std::move(contentTypes);
  return info;
}

CustomProperty Property(std::uint32_t sw, std::uint32_t itemId, const char* name, std::int32_t type, const char* guid,
                        const char* value) {
  CustomProperty p;
  p.SWID = sw;
  p.ItemID = itemId;
  p.PropertyName = name;
  p.Type = type;
  p.GUID = guid;
  p.Value = value;
  return p;
}

// The fixture's workers, as the file's comments describe them.
struct ExpectedWorker {
  std::int32_t id;
  std::string descr;
  tervalis::SettingItemMap items;
  std::vector<CustomProperty> properties;
  UrlRuleList subscriptions;
  UrlRuleList exclusions;
  RedirectionList redirections;
};

std::vector<ExpectedWorker> FixtureWorkers() {
  const CustomProperty a = Property(5, 1, "a", 3, "{11111111-2222-3333-4444-555555555555}", "1");
  const CustomProperty b = Property(5, 2, "b", 0, "g2", "x</a>&y");
  const CustomProperty c = Property(3, 3, "c", 11, "g3", "true");
  const CustomProperty d = Property(5, 4, "d", 31, "g4", "");
  return {
      {3,
       "Three",
       Items({Item(2, "loaded", "1"), Item(7, "proxy", "0")}),
       {c},
       {Rule("/feed/", true, 4)},
       {},
       {{"/owa/", "/three/"}, {"/feed/", "/rss/"}}},
      {5,
       "Five again",
       Items({Item(1, "library", "five.so"), Item(2, "loaded", "1"), Item(3, "order", "30"),
              Item(4, "name", "Worker five"), Item(6, "pools", "DefaultAppPool;MSExchangeOWAAppPool")}),
       {a, b, d},
       {Rule("/owa/", false, 1, {"text/html"},
             {Info(7, {{"ae", "Item"}, {"a", "New"}}, {}, "ReadMessage"), Info(8, {{"cmd", ""}})}),
        Rule("/ecp/", false, 5)},
       {Rule("/owa/ev.owa", true, 2, {}, {Info(6, {}, {"js", "css"})})},
       {{"/owa/auth/", "/five/auth/"}, {"/owa/", "/five/"}, {"/EWS/", "/five/ews/"}}},
      {8, "Eight", Items({Item(2, "loaded", "2")}), {}, {}, {}, {{"/eight/", "/8/"}, {"/eight/deeper/", "/8/deeper/"}}},
      {10, "Ten", {}, {}, {}, {}, {{"/ten/", "/10/"}}},
      {12, "Twelve", {}, {}, {}, {}, {}},
  };
}

void ExpectWorkers(const CTervalisSettings& settings, const std::vector<ExpectedWorker>& expected) {
  ASSERT_EQ(settings.Workers().size(), expected.size());
  for (const ExpectedWorker& want : expected) {
    SCOPED_TRACE("worker " + std::to_string(want.id));
    auto it = settings.Workers().find(want.id);
    ASSERT_NE(it, settings.Workers().end());
    const tervalis::ServiceWorkerSettings& got = *it->second;
    EXPECT_EQ(got.ID, want.id);
    EXPECT_EQ(got.DESCR, want.descr);
    EXPECT_EQ(got.items, want.items);
    EXPECT_EQ(got.properties, want.properties);
    EXPECT_EQ(got.subscriptions, want.subscriptions);
    EXPECT_EQ(got.exclusions, want.exclusions);
    EXPECT_EQ(got.redirections, want.redirections);
  }
}

// The whole model but the worker order (Save writes the workers by ID).
void ExpectSameModel(const CTervalisSettings& a, const CTervalisSettings& b) {
  EXPECT_EQ(a.GeneralItems(), b.GeneralItems());
  EXPECT_EQ(a.Exclusions(), b.Exclusions());
  std::vector<ExpectedWorker> workers;
  for (const auto& [id, w] : b.Workers()) {
    workers.push_back({id, w->DESCR, w->items, w->properties, w->subscriptions, w->exclusions, w->redirections});
  }
  ExpectWorkers(a, workers);
  EXPECT_EQ(a.DefaultCustomPropertiesText(), b.DefaultCustomPropertiesText());
  EXPECT_EQ(a.DefaultCustomProperties(), b.DefaultCustomProperties());
  EXPECT_EQ(a.Redirections(), b.Redirections());
}

// The fixture without its two partial items (14 without VALUE, 15 without DESCR), which Save
// refuses: a model that can be written back whole.
std::string WholeFixtureText() {
  std::string text = quodeck::test::ReadFileText(kSettingsFixture);
  for (const std::string line : {"<ITEM ID=\"14\" DESCR=\"no value\"/>", "<ITEM ID=\"15\" VALUE=\"7\"/>"}) {
    const std::size_t at = text.find(line);
    if (at == std::string::npos) throw std::logic_error("fixture line not found: " + line);
    text.erase(at, line.size());
  }
  return text;
}

class CTervalisSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(kSettingsFixture, path_);
    ASSERT_EQ(settings_.Load(path_), S_OK);
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::TempDir dir_{"tervalis"};
  std::string path_ = dir_ / "TervalisSettings.xml";
  CTervalisSettings settings_;
};

// ---- Load ----

TEST_F(CTervalisSettingsTest, FixtureGivesTheGeneralItems) {
  const tervalis::SettingItemMap expected = Items({
      Item(6, "pass-through URLs", "/owa/ev.owa;;/ews/;"),
      Item(12, "log sink", "2"),
      Item(13, "log size", "200"),
      Item(14, "no value", std::nullopt),
      Item(15, std::nullopt, std::nullopt),
      Item(16, "not a number", "abc"),
      Item(17, "leading digits", "12abc"),
      Item(22, "id of 19 characters", "y"),
      Item(23, "log file", "ZBCommonLog.log"),
      Item(77, "agents", "Agent & Co;<bot>"),
  });
  EXPECT_EQ(settings_.GeneralItems(), expected);
}

TEST_F(CTervalisSettingsTest, FixtureGivesTheFilterWideExclusions) {
  const UrlRuleList expected = {
      Rule("/owa/attachments/", true, 3, {"text/html", "image/png"},
           {Info(4, {{"ae", "Item"}, {"t", ""}, {"a", "New=1"}}, {"doc", "xls"}, "p", "sp", "/sub/", {"text/plain"}),
            Info(5)},
           "ReadMessage", "Body"),
      Rule("/true/", false, 1),
      Rule("/partial/", false, 0),
  };
  EXPECT_EQ(settings_.Exclusions(), expected);
}

TEST_F(CTervalisSettingsTest, FixtureGivesTheWorkers) {
  ExpectWorkers(settings_, FixtureWorkers());
  EXPECT_EQ(settings_.WorkerOrder(), (std::vector<std::int32_t>{5, 3, 8, 10, 12}));
  EXPECT_TRUE(capture_.Contains("LoadTervalisSettings ignores a REDIRECT without FROM for SW 5"));
}

TEST_F(CTervalisSettingsTest, DefaultCustomPropertiesFollowTheWorkerIds) {
  EXPECT_EQ(settings_.DefaultCustomPropertiesText(),
            "<SETTINGS><c>true</c><a>1</a><b>x&lt;/a&gt;&amp;y</b><d></d></SETTINGS>");
  const std::vector<ExpectedWorker> workers = FixtureWorkers();
  std::vector<CustomProperty> expected = workers[0].properties;
  expected.insert(expected.end(), workers[1].properties.begin(), workers[1].properties.end());
  EXPECT_EQ(settings_.DefaultCustomProperties(), expected);
  EXPECT_TRUE(settings_.GetDefaultCustomProperties());

  // The text parses back to the values as they were.
  pugi::xml_document text;
  ASSERT_TRUE(text.load_string(settings_.DefaultCustomPropertiesText().c_str()));
  EXPECT_STREQ(text.child("SETTINGS").child("b").text().get(), "x</a>&y");
}

TEST_F(CTervalisSettingsTest, RedirectionsOfLoadedWorkersMergeLongestFirstLowestIdWins) {
  // Workers 3 and 5 (item 2 is 1) only; "/owa/auth/" before its prefix "/owa/", whose pair
  // is worker 3's; "/OWA/" of worker 5 is the same FROM.
  const RedirectionList expected = {
      {"/owa/auth/", "/five/auth/"}, {"/owa/", "/three/"}, {"/feed/", "/rss/"}, {"/EWS/", "/five/ews/"}};
  EXPECT_EQ(settings_.Redirections(), expected);
  EXPECT_EQ(settings_.MergeRedirections(), S_OK);
  EXPECT_EQ(settings_.Redirections(), expected);
}

TEST_F(CTervalisSettingsTest, LoadStampsTheFileDate) {
  const FILETIME date = settings_.GetLastWrite();
  EXPECT_NE(date.dwLowDateTime | date.dwHighDateTime, 0u);
  EXPECT_FALSE(settings_.GetFileDateHash().empty());
  EXPECT_EQ(settings_.GetFilePath(), path_);
}

TEST(CTervalisSettingsFileTest, FileWithoutWorkersLoads) {
  quodeck::test::TempDir dir("tervalis");
  const std::string path = dir.Write("TervalisSettings.xml",
                                     "<SETTINGS><TERVALISSETTINGS><ITEM ID=\"12\" DESCR=\"\" VALUE=\"1\"/>"
                                     "</TERVALISSETTINGS></SETTINGS>");
  CTervalisSettings settings;
  EXPECT_EQ(settings.Load(path), S_FALSE);
  std::int32_t sink = 0;
  EXPECT_TRUE(settings.GetItemNumber(12, sink));
  EXPECT_EQ(sink, 1);
  EXPECT_TRUE(settings.Workers().empty());
  EXPECT_TRUE(settings.WorkerOrder().empty());
  EXPECT_TRUE(settings.DefaultCustomPropertiesText().empty());
  EXPECT_TRUE(settings.DefaultCustomProperties().empty());
  EXPECT_TRUE(settings.Redirections().empty());
  EXPECT_FALSE(settings.GetDefaultCustomProperties());
}

TEST(CTervalisSettingsFileTest, PropertyNamesThatCannotBeElementsStayOutOfTheText) {
  quodeck::test::TempDir dir("tervalis");
  const std::string path = dir.Write(
      "TervalisSettings.xml",
      "<SETTINGS><SERVICEWORKERS><SERVICEWORKER ID=\"4\" DESCR=\"Four\"><CUSTOMPROPERTIES>"
      "<PROPERTY ID=\"1\" NAME=\"\" TYPE=\"31\" GUID=\"g\" VALUE=\"empty\"/>"
      "<PROPERTY ID=\"2\" NAME=\"a&gt;&lt;b\" TYPE=\"31\" GUID=\"g\" VALUE=\"markup\"/>"
      "<PROPERTY ID=\"3\" NAME=\"ok\" TYPE=\"31\" GUID=\"g\" VALUE=\"v\"/>"
      "</CUSTOMPROPERTIES></SERVICEWORKER></SERVICEWORKERS></SETTINGS>");
  quodeck::test::LogCapture capture;
  CTervalisSettings settings;
  ASSERT_TRUE(SUCCEEDED(settings.Load(path)));
  EXPECT_EQ(settings.DefaultCustomPropertiesText(), "<SETTINGS><ok>v</ok></SETTINGS>");
  EXPECT_EQ(settings.DefaultCustomProperties().size(), 3u);
  EXPECT_FALSE(settings.GetDefaultCustomProperties());
  EXPECT_TRUE(capture.Contains("GetDefaultCustomProperties got an empty property name for SW 4 Four"));
  EXPECT_TRUE(capture.Contains("GetDefaultCustomProperties got an invalid property name for SW 4 Four"));
}

// ---- Lookups ----

TEST_F(CTervalisSettingsTest, GeneralItemLookups) {
  struct Case {
    std::int32_t id;
    std::optional<std::string> text;    // nullopt: GetItemString fails
    std::optional<std::int32_t> number; // nullopt: GetItemNumber fails
    const char* why;
  };
  const Case cases[] = {
      {12, "2", 2, "a number"},
      {13, "200", 200, "the later of two items"},
      {14, std::nullopt, std::nullopt, "no VALUE attribute"},
      {15, std::nullopt, std::nullopt, "VALUE after a missing DESCR is not read"},
      {16, "abc", 0, "abc reads as 0 and succeeds"},
      {17, "12abc", 12, "leading digits"},
      {21, std::nullopt, std::nullopt, "an ID of 20 characters was ignored"},
      {22, "y", 0, "an ID of 19 characters"},
      {77, "Agent & Co;<bot>", 0, "entities decoded"},
      {99, std::nullopt, std::nullopt, "no such item"},
  };
  for (const Case& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(settings_.GetItemString(c.id, text), c.text.has_value()) << c.why;
    EXPECT_EQ(text, c.text.value_or("untouched")) << c.why;
    std::int32_t number = -7;
    EXPECT_EQ(settings_.GetItemNumber(c.id, number), c.number.has_value()) << c.why;
    EXPECT_EQ(number, c.number.value_or(-7)) << c.why;
  }
}

TEST_F(CTervalisSettingsTest, WorkerItemLookups) {
  struct Case {
    std::int32_t worker;
    std::int32_t id;
    std::optional<std::string> text;
    std::optional<std::int32_t> number;
    const char* why;
  };
  const Case cases[] = {
      {5, 1, "five.so", 0, "library name"},
      {5, 3, "30", 30, "the second element of the worker wins"},
      {5, 2, "1", 1, "loaded"},
      {5, 7, std::nullopt, std::nullopt, "worker 5 exists but has no item 7"},
      {3, 7, "0", 0, "item of the element without ID"},
      {8, 2, "2", 2, "loaded, not merged"},
      {12, 2, std::nullopt, std::nullopt, "worker without items"},
      {4, 1, std::nullopt, std::nullopt, "no such worker"},
  };
  for (const Case& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(settings_.GetSWSettingString(c.id, text, c.worker), c.text.has_value()) << c.why;
    EXPECT_EQ(text, c.text.value_or("untouched")) << c.why;
    std::int32_t number = -7;
    EXPECT_EQ(settings_.GetSWSettingInt(c.id, number, c.worker), c.number.has_value()) << c.why;
    EXPECT_EQ(number, c.number.value_or(-7)) << c.why;
  }
}

TEST_F(CTervalisSettingsTest, RuleListsOfAWorkerOrOneSharedEmptyList) {
  const std::vector<ExpectedWorker> workers = FixtureWorkers();
  EXPECT_EQ(settings_.GetSWSubscriptions(5), workers[1].subscriptions);
  EXPECT_EQ(settings_.GetSWExclusions(5), workers[1].exclusions);
  EXPECT_EQ(&settings_.GetSWSubscriptions(5), &settings_.Workers().at(5)->subscriptions);

  const UrlRuleList& none = settings_.GetSWSubscriptions(42);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(&none, &settings_.GetSWSubscriptions(43));
  EXPECT_TRUE(settings_.GetSWExclusions(42).empty());
  EXPECT_EQ(&settings_.GetSWExclusions(42), &settings_.GetSWExclusions(43));

  // The same lists for a model without workers.
  CTervalisSettings empty;
  EXPECT_EQ(&empty.GetSWSubscriptions(5), &none);
  EXPECT_EQ(&empty.GetSWExclusions(5), &settings_.GetSWExclusions(42));
  std::string text;
  std::int32_t number = 0;
  EXPECT_FALSE(empty.GetItemString(12, text));
  EXPECT_FALSE(empty.GetItemNumber(12, number));
  EXPECT_FALSE(empty.GetSWSettingInt(2, number, 5));
}

// ---- Failures ----

TEST_F(CTervalisSettingsTest, FailedLoadsKeepTheModel) {
  struct Case {
    std::string xml;
    const char* why;
  };
  const Case cases[] = {
      {"", "an empty file"},
      {"not xml at all", "text that is no XML"},
      {"<SETTINGS><TERVALISSETTINGS><ITEM ID=\"12\" DESCR=\"\" VALUE=\"9\"></TERVALISSETTINGS></SETTINGS>",
       "not well-formed"},
      {"<SETTINGS><SERVICEWORKERS><SERVICEWORKER ID=\"1\"/></SERVICEWORKERS>", "cut off"},
  };
  quodeck::test::TempDir other("tervalis-bad");
  for (const Case& c : cases) {
    const std::string bad = other.Write("TervalisSettings.xml", c.xml);
    capture_.Clear();
    EXPECT_TRUE(FAILED(settings_.Load(bad))) << c.why;
    EXPECT_TRUE(capture_.Contains("LoadTervalisSettings HRESULT exception")) << c.why;
    CTervalisSettings fresh;
    ASSERT_EQ(fresh.Load(path_), S_OK);
    ExpectSameModel(settings_, fresh);
    EXPECT_EQ(settings_.WorkerOrder(), fresh.WorkerOrder()) << c.why;
  }
}

TEST_F(CTervalisSettingsTest, MissingFileKeepsTheModel) {
  const std::string missing = dir_ / "nothere.xml";
  EXPECT_EQ(settings_.Load(missing), static_cast<HRESULT>(0x80070002));
  EXPECT_TRUE(capture_.Contains("Load LoadSettings can not find file " + missing + " error 2"));
  EXPECT_EQ(settings_.GetFilePath(), missing);
  ExpectWorkers(settings_, FixtureWorkers());
  std::int32_t number = 0;
  EXPECT_TRUE(settings_.GetItemNumber(13, number));
  EXPECT_EQ(number, 200);

  CTervalisSettings never;
  EXPECT_EQ(never.Load(missing), static_cast<HRESULT>(0x80070002));
  EXPECT_TRUE(never.Workers().empty());
  EXPECT_TRUE(never.GeneralItems().empty());
}

TEST(CTervalisSettingsFileTest, DoctypeEntitiesAreNotExpanded) {
  quodeck::test::TempDir dir("tervalis");
  const std::string path =
      dir.Write("TervalisSettings.xml",
                "<?xml version=\"1.0\"?><!DOCTYPE SETTINGS [<!ENTITY big \"expanded\">"
                "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
                "<SETTINGS><TERVALISSETTINGS><ITEM ID=\"23\" DESCR=\"\" VALUE=\"&big;&ext;\"/></TERVALISSETTINGS>"
                "</SETTINGS>");
  CTervalisSettings settings;
  ASSERT_TRUE(SUCCEEDED(settings.Load(path)));
  std::string text;
  ASSERT_TRUE(settings.GetItemString(23, text));
  EXPECT_EQ(text.find("expanded"), std::string::npos);
  EXPECT_EQ(text.find("root:"), std::string::npos);
}

// ---- Save ----

// Loads the fixture without its partial items in place of the whole one.
class CTervalisSettingsSaveTest : public CTervalisSettingsTest {
 protected:
  void SetUp() override {
    dir_.Write("TervalisSettings.xml", WholeFixtureText());
    ASSERT_EQ(settings_.Load(path_), S_OK);
  }
};

TEST_F(CTervalisSettingsSaveTest, SaveThenLoadGivesTheSameModel) {
  ASSERT_EQ(settings_.Save(), S_OK);
  CTervalisSettings reloaded;
  ASSERT_EQ(reloaded.Load(path_), S_OK);
  ExpectSameModel(reloaded, settings_);
  EXPECT_EQ(reloaded.WorkerOrder(), (std::vector<std::int32_t>{3, 5, 8, 10, 12}));

  // Saving the reloaded model gives the same file again.
  const std::string first = quodeck::test::ReadFileText(path_);
  ASSERT_EQ(reloaded.Save(), S_OK);
  EXPECT_EQ(quodeck::test::ReadFileText(path_), first);
}

TEST_F(CTervalisSettingsSaveTest, SavedFileHasEveryListElementOfAWorker) {
  ASSERT_EQ(settings_.Save(), S_OK);
  pugi::xml_document saved;
  ASSERT_TRUE(saved.load_file(path_.c_str()));
  const pugi::xml_node twelve = saved.select_node("/SETTINGS/SERVICEWORKERS/SERVICEWORKER[@ID='12']").node();
  ASSERT_TRUE(twelve);
  EXPECT_STREQ(twelve.attribute("DESCR").value(), "Twelve");
  for (const char* name : {"CUSTOMPROPERTIES", "SUBSCRIBTIONS", "REDIRECTIONS"}) {
    ASSERT_TRUE(twelve.child(name)) << name;
    EXPECT_FALSE(twelve.child(name).first_child()) << name;
  }
  // Worker 5's exclusions follow its subscriptions in the one SUBSCRIBTIONS element.
  const pugi::xml_node five = saved.select_node("/SETTINGS/SERVICEWORKERS/SERVICEWORKER[@ID='5']/SUBSCRIBTIONS").node();
  std::string kinds;
  for (pugi::xml_node rule : five.children()) kinds += std::string(rule.name()) + " ";
  EXPECT_EQ(kinds, "SUBSCRIBE SUBSCRIBE EXCLUDE ");
  const pugi::xml_node info = five.child("SUBSCRIBE").child("SEACHINFO");
  EXPECT_STREQ(info.attribute("PARAM").value(), "a=New;ae=Item;");
  const pugi::xml_node excluded = saved.select_node("/SETTINGS/EXCLUSIONS/EXCLUDE").node();
  EXPECT_STREQ(excluded.attribute("FOLDERONLY").value(), "1");
  EXPECT_STREQ(excluded.attribute("CONTENTTYPES").value(), "text/html;image/png;");
}

TEST(CTervalisSettingsWrite, DipatchSaveItemWritesEachKind) {
  CTervalisSettings settings;
  platform::xml::Document doc;
  ASSERT_EQ(doc.LoadXml("<P/>"), S_OK);
  platform::xml::Node parent = doc.DocumentElement();
  const tervalis::SettingItem item = Item(3, "d", "v");
  const tervalis::SettingItem noValue = Item(4, "d", std::nullopt);
  const tervalis::SettingItem noDescr = Item(5, std::nullopt, std::nullopt);
  const UrlRuleInfo info = Info(2, {{"b", ""}, {"a", "1"}}, {"x", "y"}, "p", "s", "/f/", {"t"});
  const CustomProperty property = Property(5, 7, "n", 31, "g", "v<");
  const CTervalisSettings::Redirection redirect{"/a/", "/b/"};
  const std::vector<std::string> itemNames{"ID", "DESCR", "VALUE"};
  const std::vector<std::string> infoNames{"Type", "PARAM", "SUBFOLDER", "EXTENSIONS", "PAGE", "SUBPAGE",
                                           "CONTENTTYPES"};
  const std::vector<std::string> propertyNames{"ID", "NAME", "TYPE", "GUID", "VALUE"};
  const std::vector<std::string> redirectNames{"FROM", "TO"};
  struct Case {
    CTervalisSettings::SaveRecord record;
    const std::vector<std::string>* names;
    int kind;
    HRESULT result;
    const char* expected;  // the element written, or "" for none
  };
  const Case cases[] = {
      {&item, &itemNames, 1, S_OK, "ITEM ID=3 DESCR=d VALUE=v "},
      {&noValue, &itemNames, 1, E_FAIL, "ITEM ID=4 DESCR=d "},
      {&noDescr, &itemNames, 1, E_FAIL, "ITEM ID=5 "},
      {&info, &infoNames, 2, S_OK,
       "ITEM Type=2 PARAM=a=1;b; SUBFOLDER=/f/ EXTENSIONS=x;y; PAGE=p SUBPAGE=s CONTENTTYPES=t; "},
      {&property, &propertyNames, 3, S_OK, "ITEM ID=7 NAME=n TYPE=31 GUID=g VALUE=v< "},
      {&redirect, &redirectNames, 4, S_OK, "ITEM FROM=/a/ TO=/b/ "},
      {&item, &itemNames, 5, S_OK, ""},
      {&item, &itemNames, 2, E_INVALIDARG, ""},
      {&info, &itemNames, 2, E_INVALIDARG, ""},
      {static_cast<const CustomProperty*>(nullptr), &propertyNames, 3, E_POINTER, ""},
  };
  for (const Case& c : cases) {
    platform::xml::Node element = parent.append_child("case");
    EXPECT_EQ(settings.DipatchSaveItem(doc, element, *c.names, c.record, "ITEM", c.kind), c.result) << c.expected;
    std::string written;
    if (platform::xml::Node child = element.first_child()) {
      written = std::string(child.name()) + " ";
      for (platform::xml::Attribute a : child.attributes()) written += std::string(a.name()) + "=" + a.value() + " ";
    }
    EXPECT_EQ(written, c.expected);
  }
  EXPECT_EQ(settings.DipatchSaveItem(doc, platform::xml::Node(), itemNames, &item, "ITEM", 1), E_POINTER);
}

TEST_F(CTervalisSettingsTest, SaveNeedsALoadAndAWritableFolder) {
  CTervalisSettings never;
  EXPECT_EQ(never.Save(), E_UNEXPECTED);

  quodeck::test::TempDir gone("tervalis-gone");
  const std::string path = gone / "sub/TervalisSettings.xml";
  gone.Write("sub/TervalisSettings.xml", WholeFixtureText());
  CTervalisSettings settings;
  ASSERT_EQ(settings.Load(path), S_OK);
  std::filesystem::remove_all(gone / "sub");
  EXPECT_TRUE(FAILED(settings.Save()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// An item read without VALUE, or without DESCR (reading stops there, so its VALUE is not read
// either), cannot be written back as the file holds it: Save fails and leaves the file as it
// was, with nothing beside it.
TEST(CTervalisSettingsFileTest, SaveRefusesAnItemWithoutDescrOrValue) {
  struct Case {
    const char* xml;
    const char* why;
  };
  const Case cases[] = {
      {"<SETTINGS><TERVALISSETTINGS><ITEM ID=\"12\" DESCR=\"d\" VALUE=\"1\"/><ITEM ID=\"13\" DESCR=\"no value\"/>"
       "</TERVALISSETTINGS></SETTINGS>",
       "general item without VALUE"},
      {"<SETTINGS><TERVALISSETTINGS><ITEM ID=\"13\" VALUE=\"200\"/></TERVALISSETTINGS></SETTINGS>",
       "general item without DESCR"},
      {"<SETTINGS><SERVICEWORKERS><SERVICEWORKER ID=\"5\" DESCR=\"Five\"><ITEM ID=\"2\" VALUE=\"1\"/>"
       "</SERVICEWORKER></SERVICEWORKERS></SETTINGS>",
       "worker item without DESCR"},
      {"<SETTINGS><SERVICEWORKERS><SERVICEWORKER ID=\"5\" DESCR=\"Five\"><ITEM ID=\"2\" DESCR=\"loaded\"/>"
       "</SERVICEWORKER></SERVICEWORKERS></SETTINGS>",
       "worker item without VALUE"},
  };
  for (const Case& c : cases) {
    quodeck::test::TempDir dir("tervalis-partial");
    const std::string path = dir.Write("TervalisSettings.xml", c.xml);
    CTervalisSettings settings;
    ASSERT_TRUE(SUCCEEDED(settings.Load(path))) << c.why;
    quodeck::test::LogCapture capture;
    EXPECT_EQ(settings.Save(), E_FAIL) << c.why;
    EXPECT_EQ(quodeck::test::ReadFileText(path), c.xml) << c.why;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << c.why;
    EXPECT_TRUE(capture.Contains("CTervalisSettings::Save failed HR 0x80004005")) << c.why;
  }
}

}  // namespace
