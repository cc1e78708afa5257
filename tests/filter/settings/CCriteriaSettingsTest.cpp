// The criteria file: the fixture data/ZBCriteria.xml (one case per element) against the model
// tables it must give, the getters, the by-pass lists, the type union, hostile files and Save.
#include "filter/settings/CCriteriaSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Security.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::LogCapture;
using quodeck::test::TempDir;

// Built from the source folder, so the tests do not depend on the working directory.
const std::string kFixture = std::string(QD_SOURCE_DIR) + "/tests/filter/settings/data/ZBCriteria.xml";

// ConvertSidToStringSidA allocates the text, which the caller must release with LocalFree, so it
// is copied first. A SID that cannot be converted gives a text that equals no expected SID, and
// the comparison fails with a readable message.
std::string SidText(const tervalis::SidPtr& sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid.get(), &text)) return "<bad sid>";
  std::string result = text;
  LocalFree(text);
  return result;
}

std::vector<std::string> SidTexts(const tervalis::SidList& sids) {
  std::vector<std::string> texts;
  for (const auto& sid : sids) texts.push_back(SidText(sid));
  return texts;
}

// Writes four decimal groups with dots, or eight hexadecimal groups with colons. Runs of zeros are
// not shortened: the IPv6 loopback address reads 0:0:0:0:0:0:0:1, and the expected tables must
// spell it that way.
std::string AddressText(const IPAddress& address) {
  std::string text;
  const int count = address.isIPv4 ? 4 : 8;
  for (int i = 0; i < count; ++i) {
    char part[16];
    std::snprintf(part, sizeof part, address.isIPv4 ? "%d" : "%x", address.groups[i]);
    if (i > 0) text += address.isIPv4 ? "." : ":";
    text += part;
  }
  return text;
}

std::vector<std::string> RangeTexts(const std::vector<IPRange>& ranges) {
  std::vector<std::string> texts;
  for (const auto& range : ranges) {
    // A range that is not valid keeps its place in the list, and its addresses are not read.
    texts.push_back(range.valid ? AddressText(range.from) + "-" + AddressText(range.to) : "not valid");
  }
  return texts;
}

// The texts come out in the order of the set, which ignores case, so expected lists must be
// written in that order too: "corp.example.com" before "Example.COM".
std::vector<std::string> SetTexts(const std::set<ci_string>& set) {
  std::vector<std::string> texts;
  for (const auto& value : set) texts.emplace_back(value.c_str());
  return texts;
}

// What the evaluation sees of one criterion, in comparable form.
struct CriterionView {
  std::int32_t id = 0;
  // Keeps a missing name (nullopt) apart from an empty one; criterion 11 of the fixture has none.
  std::optional<std::string> name;
  // A mask with one bit for each kind of test the criterion holds: agents give 0x20 and hosts
  // 0x40, so a criterion with both has 0x60.
  std::uint32_t type = 0;
  std::vector<std::string> ranges;
  std::vector<std::string> upnSuffixes;
  std::vector<std::string> units;
  std::vector<std::string> agents;
  std::vector<std::string> hosts;
  std::vector<std::string> groups;
  // The defaulted comparison covers every field, so a field added here takes part in all table
  // checks and needs a value in the expected rows.
  bool operator==(const CriterionView&) const = default;
};

// gtest finds this function by argument-dependent lookup when a comparison fails, so it must stay
// in the namespace of CriterionView. Without it the message would show raw bytes.
void PrintTo(const CriterionView& v, std::ostream* os) {
  const auto list = [&](const char* label, const std::vector<std::string>& values) {
    *os << " " << label << "[";
    for (const auto& value : values) *os << value << ";";
    *os << "]";
  };
  *os << "{" << v.id << " " << (v.name ? *v.name : "<null>") << " type 0x" << std::hex << v.type << std::dec;
  list("ranges", v.ranges);
  list("upn", v.upnSuffixes);
  list("ou", v.units);
  list("agents", v.agents);
  list("hosts", v.hosts);
  list("groups", v.groups);
  *os << "}";
}

// Copies everything into plain strings, so the view can be compared after the settings object has
// loaded another file or is gone.
CriterionView View(const tervalis::CriterionRecord& c) {
  CriterionView v;
  v.id = c.ID;
  if (c.name) v.name = platform::com::BstrToUtf8(c.name);
  v.type = c.type;
  v.ranges = RangeTexts(c.ranges);
  v.upnSuffixes = SetTexts(c.upnSuffixes);
  v.units = SetTexts(c.organisationalUnits);
  v.agents = SetTexts(c.userAgentTokens);
  v.hosts = SetTexts(c.hostNames);
  v.groups = SidTexts(c.groupSids);
  return v;
}

// Keeps the iteration order of Criteria(), which the expected tables take to be ascending by ID.
std::vector<CriterionView> Views(const CCriteriaSettings& settings) {
  std::vector<CriterionView> views;
  for (const auto& [id, criterion] : settings.Criteria()) views.push_back(View(*criterion));
  return views;
}

// Sorted the way std::set<ci_string> keeps them (case-insensitively).
const std::vector<CriterionView> kExpected = {
    {1, "Ranges and suffixes", 0x2, {"10.0.0.1-10.0.0.255"}, {"corp.example.com", "Example.COM"}, {}, {}, {}, {}},
    {2, "IPv6 and malformed ranges", 0x4, {"0:0:0:0:0:0:0:1-0:0:0:0:0:0:0:1", "not valid", "not valid"}, {}, {}, {},
     {}, {}},
    {3, "Organisational units", 0x8, {}, {"example.com"}, {"OU=IT,DC=example,DC=com", "OU=Sales,DC=example,DC=com"},
     {}, {}, {}},
    {4, "Groups", 0x10, {}, {}, {}, {}, {}, {"S-1-5-21-100-200-300-513", "S-1-5-21-100-200-300-514"}},
    {5, "Groups off", 0, {}, {}, {}, {}, {}, {}},
    {6, "Agents and hosts", 0x60, {}, {"example.com"}, {}, {"Firefox", "MSIE"}, {"mail.example.com", "WEBMAIL"}, {}},
    {7, "Second name", 0x60, {}, {"seven.example.com"}, {}, {"Merged"}, {"host7"}, {}},
    {10, "Enabled", 0, {}, {}, {}, {}, {}, {}},
    {11, std::nullopt, 0, {}, {}, {}, {}, {}, {}},
    {12, "Long ID", 0x20, {}, {}, {}, {"Long"}, {}, {}},
};
// What SetDropDisabled(true) removes. Loaded without that rule, these criteria still get their
// type and sets: criterion 8 has its agent and 0x20.
const std::vector<CriterionView> kDisabled = {
    {8, "Disabled by 0", 0x20, {}, {}, {}, {"Agent8"}, {}, {}},
    {9, "Disabled by no", 0, {}, {}, {}, {}, {}, {}},
};
// One entry for each CRITERIA element, not for each criterion: 7 stands twice because two elements
// carry that ID, while kExpected holds the merged criterion once. The file order below differs
// only by the disabled 8 and 9.
const std::vector<std::int32_t> kIdOrder = {1, 2, 3, 4, 5, 6, 7, 10, 7, 11, 12};
const std::vector<std::int32_t> kFileOrder = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 7, 11, 12};
const std::vector<std::string> kExcluded = {"S-1-5-21-100-200-300-1001", "S-1-5-21-100-200-300-1002",
                                            "S-1-5-21-100-200-300-1003"};
const std::vector<std::string> kAllowed = {"S-1-5-21-100-200-300-2001", "S-1-5-21-100-200-300-2002"};

// Takes the first list by value, so the shared constant stays unchanged. The two tables have no ID
// in common, so the order after sorting is fully determined.
std::vector<CriterionView> Merged(std::vector<CriterionView> a, const std::vector<CriterionView>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  return a;
}

class CriteriaSettingsTest : public ::testing::Test {
 protected:
  // The general settings object is reached through a global getter and may have been registered by
  // an earlier test in the same process, hence the check before registering.
  void SetUp() override {
    auto* general = GetTervalisGeneralSettings();
    if (!general->m_EventLog.IsRegistered()) general->m_EventLog.Register("Zorbane Tervalis");
  }

  // The event texts written while the test ran.
  std::vector<std::string> EventTexts() const {
    std::vector<std::string> texts;
    for (const auto& record : events_->Records()) {
      for (const auto& text : record.strings) texts.push_back(text);
    }
    return texts;
  }
  // Looks for the fragment inside single event strings; a text that is split over two strings of a
  // record is not found.
  bool HasEvent(const std::string& fragment) const {
    const auto texts = EventTexts();
    return std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.find(fragment) != std::string::npos; });
  }

  // Copies the fixture into the temp folder (Save writes next to it).
  std::string FixtureCopy() const {
    const std::string path = dir_ / "ZBCriteria.xml";
    // copy_file throws if the target already exists, so a test can call this only once for its
    // folder.
    fs::copy_file(kFixture, path);
    return path;
  }

  // The fixture without its two items read without DESCR (general 85, item 4 of criterion 11),
  // which Save refuses: a file that can be written back whole. Neither gives the model a value.
  std::string WholeFixtureCopy() const {
    std::string text = quodeck::test::ReadFileText(kFixture);
    for (const std::string line : {"<ITEM ID=\"85\" VALUE=\"7\"/>", "<CRITERION ID=\"4\" VALUE=\"DC=example,DC=com\"/>"}) {
      const std::size_t at = text.find(line);
      // The two elements must match the fixture byte for byte. If the fixture is edited, the test
      // stops here rather than going on with a file that Save refuses for another reason.
      if (at == std::string::npos) throw std::logic_error("fixture line not found: " + line);
      text.erase(at, line.size());
    }
    return dir_.Write("ZBCriteria.xml", text);
  }

  // gtest builds a new fixture object for each test, so the recorded events and the folder start
  // empty every time. The sink is in place before SetUp runs.
  platform::eventlog::ScopedRecordingSink events_;
  TempDir dir_{"criteria"};
};

TEST_F(CriteriaSettingsTest, FixtureGivesTheModelTables) {
  // Must exist before Load, as it is the load that writes the trace line checked at the end.
  LogCapture log;
  CCriteriaSettings settings;
  // Has to be set before Load, because the expected tables show what the load itself leaves out.
  settings.SetDropDisabled(true);
  ASSERT_EQ(settings.Load(kFixture), S_OK) << log.Text();

  EXPECT_EQ(Views(settings), kExpected);
  EXPECT_EQ(settings.IdOrder(), kIdOrder);
  EXPECT_EQ(SidTexts(settings.ExcludedSids()), kExcluded);
  EXPECT_EQ(SidTexts(settings.AllowedSids()), kAllowed);
  // The union of the types above: 0x2 | 0x4 | 0x8 | 0x10 | 0x60 = 0x7E. The remaining types add no
  // new bit.
  EXPECT_EQ(settings.TypeUnion(), 0x7Eu);
  EXPECT_EQ(settings.GetFilePath(), kFixture);

  std::vector<std::int32_t> generalIds;
  for (const auto& [id, item] : settings.GeneralItems()) generalIds.push_back(id);
  // Item 85 is listed although it has no value to give, 81 appears once although the file holds it
  // more than once, and 86 is missing because its ID is too long.
  EXPECT_EQ(generalIds, (std::vector<std::int32_t>{48, 49, 50, 81, 84, 85, 87, 88, 89, 90}));

  // The piece of criterion 4 that is not a SID: trace and error event, then skipped.
  const std::string skipped = "Reading Groups from Criteria 4 Groups got an error 1337 for group not-a-sid";
  EXPECT_TRUE(log.Contains(skipped)) << log.Text();
  EXPECT_TRUE(HasEvent(skipped));
}

// Loaded without the drop rule: disabled criteria stay, and the ID order is the file's.
void ExpectWholeFile(const std::string& path) {
  CCriteriaSettings settings;
  // A failed ASSERT leaves only this helper, not the test that called it; both callers have
  // nothing left to do after the call.
  ASSERT_EQ(settings.Load(path), S_OK);
  EXPECT_EQ(Views(settings), Merged(kExpected, kDisabled));
  EXPECT_EQ(settings.IdOrder(), kFileOrder);
}

TEST_F(CriteriaSettingsTest, WithoutTheDropRuleDisabledCriteriaStay) { ExpectWholeFile(kFixture); }

TEST_F(CriteriaSettingsTest, Getters) {
  CCriteriaSettings settings;
  settings.SetDropDisabled(true);
  ASSERT_EQ(settings.Load(kFixture), S_OK);

  struct Case {
    const char* what;
    std::int32_t id;
    bool found;
    std::int32_t value;
  };
  // Where found is false the value stays at -1, the number the loop puts in before the call: a
  // getter that finds nothing must not leave another number there. Item 85 does hold VALUE="7" in
  // the file, but without DESCR it is not read.
  const Case general[] = {
      {"a later ITEM of one ID wins", 81, true, 5},
      {"number", 84, true, 2},
      {"no DESCR: no value", 85, false, -1},
      {"20-character ID ignored", 86, false, -1},
      {"19-character ID kept", 87, true, 1},
      {"text reads as its leading number", 88, true, 0},
      {"absent", 1000, false, -1},
  };
  for (const auto& c : general) {
    std::int32_t value = -1;
    EXPECT_EQ(settings.GetGeneralSetting(c.id, value), c.found) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  std::string text;
  // The same item 88 that reads as the number 0 gives its whole text here, since "a text value"
  // has no leading digits.
  EXPECT_TRUE(settings.GetGeneralSettingString(88, text));
  EXPECT_EQ(text, "a text value");
  EXPECT_FALSE(settings.GetGeneralSettingString(85, text));

  const struct {
    const char* what;
    std::int32_t criterion;
    std::int32_t item;
    bool found;
    std::int32_t value;
  } items[] = {
      {"user check kind", 1, 8, true, 1},
      {"merged from the second element", 7, 13, true, 0},
      {"kept unknown item", 5, 99, true, 0},
      {"no DESCR: no value", 11, 4, false, -1},
      {"absent item", 1, 12, false, -1},
      {"dropped criterion", 8, 6, false, -1},
      {"absent criterion", 42, 1, false, -1},
  };
  for (const auto& c : items) {
    std::int32_t value = -1;
    // The item comes first and the criterion last in this call, the other way round from the
    // columns of the table.
    EXPECT_EQ(settings.GetCriterionItemInt(c.item, value, c.criterion), c.found) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }

  std::string dn;
  // The text comes from item 4 of the criterion, not from its set of units: criterion 2 has a DN
  // here while its units in kExpected are empty.
  EXPECT_TRUE(settings.GetCriterionDN(dn, 2));
  EXPECT_EQ(dn, "OU=Sales,DC=example,DC=com");
  EXPECT_FALSE(settings.GetCriterionDN(dn, 11));  // item 4 without a value
  EXPECT_FALSE(settings.GetCriterionDN(dn, 1));   // no item 4
  EXPECT_FALSE(settings.GetCriterionDN(dn, 42));
}

TEST_F(CriteriaSettingsTest, SuffixSetsIgnoreCase) {
  CCriteriaSettings settings;
  ASSERT_EQ(settings.Load(kFixture), S_OK);
  // A reference into the loaded model, so it must not be used after another Load on this object.
  // The fixture spells the suffixes "Example.COM" and "corp.example.com"; the lookups use other
  // case on purpose.
  const auto& suffixes = settings.Criteria().at(1)->upnSuffixes;
  EXPECT_EQ(suffixes.count("example.com"), 1u);
  EXPECT_EQ(suffixes.count("CORP.EXAMPLE.COM"), 1u);
  EXPECT_EQ(suffixes.count("other.com"), 0u);
}

// Files beside the fixture: each a small case of the general block or the by-pass lists.
TEST_F(CriteriaSettingsTest, ByPassLists) {
  struct Case {
    const char* what;
    const char* general;
    const char* criteria;
    std::vector<std::string> excluded;
    std::vector<std::string> allowed;
  };
  // Items 48 and 49 feed the excluded list, 89 and 90 the allowed one. The first case has good
  // SIDs but no criterion and gets empty lists, which is why the others each carry a criterion
  // with nothing in it.
  const Case cases[] = {
      {"no criteria: no by-pass lists",
       R"(<ITEM ID="48" DESCR="" VALUE="S-1-5-21-1-2-3-4"/><ITEM ID="89" DESCR="" VALUE="S-1-5-21-1-2-3-5"/>)", "",
       {}, {}},
      {"second part only",
       R"(<ITEM ID="49" DESCR="" VALUE="S-1-5-21-1-2-3-4"/><ITEM ID="90" DESCR="" VALUE="S-1-5-21-1-2-3-5"/>)",
       R"(<CRITERIA ID="1" VALUE="c"/>)", {"S-1-5-21-1-2-3-4"}, {"S-1-5-21-1-2-3-5"}},
      {"empty pieces are skipped",
       R"(<ITEM ID="48" DESCR="" VALUE=";S-1-5-21-1-2-3-4;;S-1-5-21-1-2-3-6;"/>)", R"(<CRITERIA ID="1" VALUE="c"/>)",
       {"S-1-5-21-1-2-3-4", "S-1-5-21-1-2-3-6"}, {}},
      {"no items", "", R"(<CRITERIA ID="1" VALUE="c"/>)", {}, {}},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.Write("case.xml", std::string("<SETTINGS><GENERALSETTINGS>") + c.general +
                                                        "</GENERALSETTINGS>" + c.criteria + "</SETTINGS>");
    // A new object for each case, so no list can be left over from the case before; the file of
    // the same name is simply written again.
    CCriteriaSettings settings;
    ASSERT_EQ(settings.Load(path), S_OK) << c.what;
    EXPECT_EQ(SidTexts(settings.ExcludedSids()), c.excluded) << c.what;
    EXPECT_EQ(SidTexts(settings.AllowedSids()), c.allowed) << c.what;
  }
}

TEST_F(CriteriaSettingsTest, BadByPassSidIsSkippedAndTheLoadSucceeds) {
  LogCapture log;
  const std::string path = dir_.Write("ZBCriteria.xml", R"(<SETTINGS><GENERALSETTINGS>
      <ITEM ID="48" DESCR="" VALUE="S-1-5-21-1-2-3-4;S-1-bad;S-1-5-21-1-2-3-6"/>
      <ITEM ID="89" DESCR="" VALUE="DOMAIN\user;S-1-5-21-1-2-3-7"/>
    </GENERALSETTINGS>
    <CRITERIA ID="1" VALUE="c"><CRITERION ID="13" DESCR="" VALUE="Agent"/></CRITERIA>
  </SETTINGS>)");
  CCriteriaSettings settings;
  ASSERT_EQ(settings.Load(path), S_OK);
  EXPECT_EQ(SidTexts(settings.ExcludedSids()), (std::vector<std::string>{"S-1-5-21-1-2-3-4", "S-1-5-21-1-2-3-6"}));
  EXPECT_EQ(SidTexts(settings.AllowedSids()), (std::vector<std::string>{"S-1-5-21-1-2-3-7"}));
  // Post-processing still ran.
  EXPECT_EQ(settings.Criteria().at(1)->type, 0x20u);
  // Found although the file says "Agent", because the set ignores case.
  EXPECT_EQ(settings.Criteria().at(1)->userAgentTokens.count("agent"), 1u);

  EXPECT_TRUE(log.Contains("ParseBuildByPassList failed for user/group S-1-bad")) << log.Text();
  EXPECT_TRUE(log.Contains("ParseBuildByPassList failed for allowed user/group DOMAIN\\user")) << log.Text();
  EXPECT_TRUE(HasEvent("This User/Group  <S-1-bad> will be ignored"));
  EXPECT_TRUE(HasEvent("This allowed User/Group  <DOMAIN\\user> will be ignored"));

  // ParseBuildByPassList alone rebuilds the same lists.
  EXPECT_EQ(settings.ParseBuildByPassList(), S_OK);
  // The counts stay at 2 and 1: had the second run appended to the lists, they would be 4 and 2.
  EXPECT_EQ(settings.ExcludedSids().size(), 2u);
  EXPECT_EQ(settings.AllowedSids().size(), 1u);
}

// A CRITERIA element without ID makes no criterion, and its CRITERION children join none:
// not the criterion read before it, and not one of their own when it comes first.
TEST_F(CriteriaSettingsTest, CriteriaWithoutIdIsIgnoredWithItsChildren) {
  struct Case {
    const char* what;
    const char* criteria;
    std::vector<CriterionView> expected;
    std::vector<std::int32_t> order;
  };
  // The orphan item 13 would show as an agent and as bit 0x20, turning the expected 0x40 into
  // 0x60. The order list must not get an entry for the element without ID either.
  const Case cases[] = {
      {"first in the file",
       R"(<CRITERIA VALUE="no id"><CRITERION ID="13" DESCR="" VALUE="Orphan"/></CRITERIA>
          <CRITERIA ID="3" VALUE="three"><CRITERION ID="14" DESCR="" VALUE="h"/></CRITERIA>)",
       {{3, "three", 0x40, {}, {}, {}, {}, {"h"}, {}}},
       {3}},
      {"after a criterion",
       R"(<CRITERIA ID="3" VALUE="three"><CRITERION ID="14" DESCR="" VALUE="h"/></CRITERIA>
          <CRITERIA VALUE="no id"><CRITERION ID="13" DESCR="" VALUE="Orphan"/>
            <CRITERION ID="14" DESCR="" VALUE="other"/></CRITERIA>)",
       {{3, "three", 0x40, {}, {}, {}, {}, {"h"}, {}}},
       {3}},
      {"alone", R"(<CRITERIA><CRITERION ID="13" DESCR="" VALUE="Orphan"/></CRITERIA>)", {}, {}},
  };
  for (const auto& c : cases) {
    // These files have no GENERALSETTINGS element at all, and the load must still succeed.
    const std::string path = dir_.Write("ZBCriteria.xml", std::string("<SETTINGS>") + c.criteria + "</SETTINGS>");
    CCriteriaSettings settings;
    ASSERT_EQ(settings.Load(path), S_OK) << c.what;
    EXPECT_EQ(Views(settings), c.expected) << c.what;
    EXPECT_EQ(settings.IdOrder(), c.order) << c.what;
  }
}

TEST_F(CriteriaSettingsTest, TypeUnionIsNeverCleared) {
  CCriteriaSettings settings;
  ASSERT_EQ(settings.Load(kFixture), S_OK);
  // Makes sure the agent bit is set before the second load; otherwise the last check could not
  // show that it survived.
  ASSERT_EQ(settings.TypeUnion() & 0x20u, 0x20u);
  const std::string path = dir_.Write("ZBCriteria.xml", R"(<SETTINGS>
    <CRITERIA ID="1" VALUE="hosts only"><CRITERION ID="14" DESCR="" VALUE="h"/></CRITERIA></SETTINGS>)");
  // Loads into the same object. The criteria are replaced, so criterion 1 now has type 0x40, but
  // the union still holds the bits of the first file: 0x7E | 0x40 = 0x7E.
  ASSERT_EQ(settings.Load(path), S_OK);
  EXPECT_EQ(settings.Criteria().at(1)->type, 0x40u);
  EXPECT_EQ(settings.TypeUnion(), 0x7Eu);
}

// A failed load leaves everything as it was; a DOCTYPE alone does not make the load fail.
TEST_F(CriteriaSettingsTest, HostileFiles) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    HRESULT result;
  };
  // E_FAIL in this table stands for any failure code, as the loop checks it with FAILED. Only the
  // missing file has an exact result, the HRESULT form of the Win32 error "file not found".
  const Case cases[] = {
      {"no file", nullptr, static_cast<HRESULT>(0x80070002)},
      {"not well-formed", R"(<SETTINGS><CRITERIA ID="1" VALUE="x"></SETTINGS>)", E_FAIL},
      {"not XML", "just text", E_FAIL},
      {"empty file", "", E_FAIL},
  };
  for (const auto& c : cases) {
    LogCapture log;
    CCriteriaSettings settings;
    settings.SetDropDisabled(true);
    // Each case starts from a good load, so that there is a model which the failed load could
    // damage.
    ASSERT_EQ(settings.Load(kFixture), S_OK);
    const std::uint64_t loadedDate = FileTimeToUInt64(settings.GetLastWrite());
    ASSERT_NE(loadedDate, 0u);
    const std::string path = dir_ / "hostile.xml";
    // Removes the file of the case before, so that "no file" holds wherever it stands in the
    // table; removing a path that does not exist is no error. The empty file is a separate case,
    // with content that is not null.
    fs::remove(path);
    if (c.content != nullptr) dir_.Write("hostile.xml", c.content);

    const HRESULT hr = settings.Load(path);
    if (c.result == E_FAIL) {
      EXPECT_TRUE(FAILED(hr)) << c.what;
    } else {
      EXPECT_EQ(hr, c.result) << c.what;
    }
    EXPECT_EQ(Views(settings), kExpected) << c.what;
    EXPECT_EQ(settings.IdOrder(), kIdOrder) << c.what;
    EXPECT_EQ(SidTexts(settings.ExcludedSids()), kExcluded) << c.what;
    std::int32_t interval = 0;
    EXPECT_TRUE(settings.GetGeneralSetting(81, interval)) << c.what;
    EXPECT_EQ(interval, 5) << c.what;
    EXPECT_EQ(FileTimeToUInt64(settings.GetLastWrite()), loadedDate) << c.what;  // a reload is still due
  }
}

TEST_F(CriteriaSettingsTest, DoctypeWithEntityIsNotExpanded) {
  // Declares one external and one internal entity and uses them in an item value and in the
  // criterion name. Both references must come back as written, "&xxe;" and "&big;", with neither
  // the content of the file nor the word "expanded" in their place.
  const std::string path = dir_.Write("ZBCriteria.xml", R"(<?xml version="1.0"?>
<!DOCTYPE SETTINGS [ <!ENTITY xxe SYSTEM "file:///etc/passwd"> <!ENTITY big "expanded"> ]>
<SETTINGS><CRITERIA ID="1" VALUE="&big;"><CRITERION ID="4" DESCR="" VALUE="&xxe;"/></CRITERIA></SETTINGS>)");
  CCriteriaSettings settings;
  ASSERT_EQ(settings.Load(path), S_OK);
  std::string dn;
  ASSERT_TRUE(settings.GetCriterionDN(dn, 1));
  EXPECT_EQ(dn, "&xxe;");
  EXPECT_EQ(platform::com::BstrToUtf8(settings.Criteria().at(1)->name), "&big;");
}

TEST_F(CriteriaSettingsTest, SaveThenLoadGivesTheSameModel) {
  // Save takes no path and writes to the file that was loaded, so the test works on a copy and
  // leaves the fixture in the source folder alone.
  const std::string path = WholeFixtureCopy();
  CCriteriaSettings settings;
  settings.SetDropDisabled(true);
  ASSERT_EQ(settings.Load(path), S_OK);
  ASSERT_EQ(settings.Save(), S_OK);

  CCriteriaSettings again;
  again.SetDropDisabled(true);
  ASSERT_EQ(again.Load(path), S_OK);
  EXPECT_EQ(Views(again), kExpected);
  EXPECT_EQ(again.IdOrder(), kIdOrder);
  EXPECT_EQ(again.GeneralItems(), settings.GeneralItems());
  for (const auto& [id, criterion] : settings.Criteria()) {
    // The views show only the evaluated sets, so the raw items are compared as well. This catches
    // an item that no set is built from, such as the unknown item 99 of criterion 5.
    EXPECT_EQ(again.Criteria().at(id)->items, criterion->items) << id;
  }
  // Compared as text, because the lists hold pointers, which differ between two objects even for
  // equal SIDs.
  EXPECT_EQ(SidTexts(again.ExcludedSids()), kExcluded);
  EXPECT_EQ(SidTexts(again.AllowedSids()), kAllowed);

  // The disabled criteria were written back too.
  ExpectWholeFile(path);
}

TEST_F(CriteriaSettingsTest, SaveFailsWithoutAPlaceToWrite) {
  // Nothing was loaded, so there is no file path to save to.
  CCriteriaSettings never;
  EXPECT_TRUE(FAILED(never.Save()));

  const std::string path = FixtureCopy();
  CCriteriaSettings settings;
  ASSERT_EQ(settings.Load(path), S_OK);
  fs::remove_all(dir_.path());
  EXPECT_TRUE(FAILED(settings.Save()));
  EXPECT_FALSE(fs::exists(path));
}

// An item read without DESCR lost its VALUE at reading (reading stops at the first missing
// attribute), and one read without VALUE has none to write: written back, the file would lose
// the value it held. Save fails and leaves the file as it was, with nothing beside it.
TEST_F(CriteriaSettingsTest, SaveRefusesAnItemWithoutDescrOrValue) {
  struct Case {
    const char* xml;
    const char* why;
  };
  // Each file has exactly one item that lacks an attribute; everything else is whole. DESCR=""
  // counts as present, so in the disabled criterion item 6 is fine and item 14 is the one refused.
  const Case cases[] = {
      {"<SETTINGS><GENERALSETTINGS><ITEM ID=\"84\" DESCR=\"Lookup mode\" VALUE=\"2\"/><ITEM ID=\"81\" VALUE=\"20\"/>"
       "</GENERALSETTINGS></SETTINGS>",
       "general item without DESCR"},
      {"<SETTINGS><GENERALSETTINGS><ITEM ID=\"81\" DESCR=\"Reload interval\"/></GENERALSETTINGS></SETTINGS>",
       "general item without VALUE"},
      {"<SETTINGS><GENERALSETTINGS/><CRITERIA ID=\"1\" VALUE=\"Hosts\"><CRITERION ID=\"14\" VALUE=\"x.example.com\"/>"
       "</CRITERIA></SETTINGS>",
       "criterion item without DESCR"},
      {"<SETTINGS><GENERALSETTINGS/><CRITERIA ID=\"1\" VALUE=\"Suffixes\"><CRITERION ID=\"7\" DESCR=\"ASP_ENABLE\" VALUE=\"1\"/>"
       "</CRITERIA><CRITERIA ID=\"2\" VALUE=\"Sales\"><CRITERION ID=\"2\" VALUE=\"sales.example.com\"/></CRITERIA></SETTINGS>",
       "item without DESCR in a later criterion"},
      {"<SETTINGS><GENERALSETTINGS/><CRITERIA ID=\"3\" VALUE=\"Off\"><CRITERION ID=\"6\" DESCR=\"\" VALUE=\"0\"/>"
       "<CRITERION ID=\"14\" VALUE=\"x.example.com\"/></CRITERIA></SETTINGS>",
       "item without DESCR in a dropped (disabled) criterion"},
      {"<SETTINGS><GENERALSETTINGS/><CRITERIA ID=\"1\" VALUE=\"Hosts\"><CRITERION ID=\"14\" DESCR=\"hosts\"/>"
       "</CRITERIA></SETTINGS>",
       "criterion item without VALUE"},
  };
  for (const Case& c : cases) {
    // A folder for each case, so that the count of its entries below sees only what this Save left
    // behind.
    TempDir dir("criteria-partial");
    const std::string path = dir.Write("ZBCriteria.xml", c.xml);
    CCriteriaSettings settings;
    // With the rule on, criterion 3 of the disabled case is not in the model, yet Save must still
    // notice its incomplete item, since it writes dropped criteria back too.
    settings.SetDropDisabled(true);
    ASSERT_EQ(settings.Load(path), S_OK) << c.why;
    // Starts after Load, so the line found below can only come from Save.
    LogCapture capture;
    EXPECT_EQ(settings.Save(), E_FAIL) << c.why;
    EXPECT_EQ(quodeck::test::ReadFileText(path), c.xml) << c.why;
    // Counts the entries of the folder: 1 is ZBCriteria.xml itself, so no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.why;
    // 0x80004005 is E_FAIL written in hexadecimal, the same result the call returned.
    EXPECT_TRUE(capture.Contains("CCriteriaSettings::Save failed HR 0x80004005")) << c.why << capture.Text();
  }
}

}  // namespace
