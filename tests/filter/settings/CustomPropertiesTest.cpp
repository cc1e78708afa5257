// The workers' per-user custom properties: the properties text helpers, and the three
// operations against the EWS stand-in (root folder extended properties) and the cache
// component.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/CustomProperties.h"
#include "platform/eventlog/EventLog.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/ewsstub/EwsThreadUser.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using tervalis::CustomProperty;
using tervalis::CustomPropertyList;

constexpr char kServicePassword[] = "Svc-Pa55word!";
constexpr char kOwnerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr char kSet[] = "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2";
// A session id is a secret: no trace line or event may hold it.
constexpr char kSession[] = "SESSION-SECRET-4711";

// Two workers' properties: a text and a number of worker 3, a Boolean of worker 7.
constexpr char kProperties[] =
    R"(<SERVICEWORKER ID="7" DESCR="Seven"><CUSTOMPROPERTIES>)"
    R"(<PROPERTY ID="3" NAME="Enabled" TYPE="11" GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="0"/>)"
    R"(</CUSTOMPROPERTIES></SERVICEWORKER>)"
    R"(<SERVICEWORKER ID="3" DESCR="Three"><CUSTOMPROPERTIES>)"
    R"(<PROPERTY ID="1" NAME="Theme" TYPE="31" GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="blue"/>)"
    R"(<PROPERTY ID="2" NAME="Count" TYPE="3" GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="10"/>)"
    R"(</CUSTOMPROPERTIES></SERVICEWORKER>)";
constexpr char kDefaultText[] = "<SETTINGS><Theme>blue</Theme><Count>10</Count><Enabled>0</Enabled></SETTINGS>";

// The filter settings model of the handle, reached the way its own class does.
struct HandleAccess : CHandleCriteriaSettings {
  static CTervalisSettings& Tervalis(CHandleCriteriaSettings& handle) {
    return *(handle.*(&HandleAccess::m_TervalisSettings));
  }
};

using Impersonate = quodeck::test::EwsThreadUser;

std::vector<std::string> ValuesOf(const CustomPropertyList& list) {
  std::vector<std::string> values;
  for (const CustomProperty& p : list) values.push_back(p.Value);
  return values;
}

class CustomPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.CaptureEvents();
    quodeck::test::EwsMailbox jsmith;
    jsmith.ownerSid = kOwnerSid;
    jsmith.ownerAccount = "QUODECK\\jsmith";
    jsmith.ownerPassword = "unused-Pa55";
    jsmith.smtpAddress = "jsmith@quodeck.test";
    quodeck::test::EwsMailbox mdoe;
    mdoe.ownerSid = kOtherSid;
    mdoe.ownerAccount = "QUODECK\\mdoe";
    mdoe.ownerPassword = "unused-Pa55";
    mdoe.smtpAddress = "mdoe@quodeck.test";
    stub_.AddMailbox(jsmith);
    stub_.AddMailbox(mdoe);
    ASSERT_TRUE(stub_.Start());
    const fs::path password = tree_.Root() / "var" / "ews.password";
    fs::create_directories(password.parent_path());
    std::ofstream(password) << kServicePassword << "\n";
    ::chmod(password.c_str(), 0600);
    tree_.WritePlatformXml("<platform><ews><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" "
                           "passwordFile=\"var/ews.password\"/><caFile>" +
                           stub_.CaFile().string() + "</caFile></ews></platform>");

    ASSERT_TRUE(settings_.m_EventLog.Register(nullptr));
    LoadSettings("", kProperties);
    ASSERT_TRUE(settings_.m_HiddenMessageCache.Init());
    settings_.m_HiddenMessageCache.Shutdown();
    ASSERT_TRUE(settings_.m_HiddenMessageCache.CreateCache("HiddenMessage", 100, 30));
  }

  void TearDown() override {
    stub_.Stop();
    EXPECT_FALSE(capture_.Contains(kSession)) << capture_.Text();
    EXPECT_FALSE(capture_.Contains(kServicePassword));
    for (const platform::eventlog::EventRecord& r : events_->Records()) {
      for (const std::string& s : r.strings) EXPECT_EQ(s.find(kSession), std::string::npos) << s;
    }
  }

  // Loads a settings file with these general items and workers.
  void LoadSettings(const std::string& items, const std::string& workers) {
    const fs::path file = dir_.path() / "TervalisSettings.xml";
    std::ofstream(file) << "<SETTINGS><TERVALISSETTINGS>" << items << "</TERVALISSETTINGS><SERVICEWORKERS>" << workers
                        << "</SERVICEWORKERS></SETTINGS>";
    ASSERT_TRUE(SUCCEEDED(HandleAccess::Tervalis(settings_.m_Handle).Load(file.string())));
  }

  // The cached text of a bare user name for the test's session; "" when none.
  std::string Cached(const std::string& user) {
    std::string text;
    settings_.m_HiddenMessageCache.GetItem("HiddenMessage", user, text, tervalis::SessionTag(kSession));
    return text;
  }

  bool Get(std::string user, CustomPropertyList& list, std::uint32_t id, const std::string& mailbox = "") {
    return settings_.GetCustomProperties(user, list, stub_.Url(), kSession, id, "Negotiate", mailbox);
  }
  bool Set(std::string user, CustomPropertyList& list, std::uint32_t id, const std::string& url = "") {
    return settings_.SetCustomProperties(user, list, url.empty() ? stub_.Url() : url, kSession, id, "Negotiate", "");
  }
  std::size_t Requests() const { return stub_.Requests().size(); }

  quodeck::test::LogCapture capture_;
  platform::eventlog::ScopedRecordingSink events_;
  quodeck::test::ComponentTree tree_;
  quodeck::test::TempDir dir_{"props"};
  quodeck::test::EwsStub stub_{"QUODECK\\svc-ews", kServicePassword, tree_.Root() / "stub"};
  CTervalisGeneralSettings settings_;
};

// First read: a miss, every declared property from Exchange (none written yet: the defaults),
// one text for all of them cached under the bare name; the next read is served by the cache.
TEST_F(CustomPropertiesTest, FirstReadCachesEveryPropertyAndTheNextIsServedFromTheCache) {
  Impersonate as("jsmith", kOwnerSid);
  CustomPropertyList list;
  std::string user = "QUODECK\\jsmith";
  ASSERT_TRUE(settings_.GetCustomProperties(user, list, stub_.Url(), kSession, 2, "Negotiate", ""));
  EXPECT_EQ(user, "jsmith");
  EXPECT_EQ(ValuesOf(list), (std::vector<std::string>{"blue", "10", "0"}));
  EXPECT_EQ(Cached("jsmith"), kDefaultText);
  ASSERT_EQ(Requests(), 1u);
  EXPECT_EQ(stub_.Requests()[0].operation, "GetFolder");
  EXPECT_EQ(stub_.Requests()[0].serverVersion, "Exchange2010");  // item 37 missing: 2 for reading
  EXPECT_EQ(stub_.Requests()[0].impersonatedSid, kOwnerSid);

  // The same user with an "@" suffix shares the entry; no Exchange request.
  CustomPropertyList again;
  EXPECT_TRUE(Get("jsmith@quodeck.test", again, 3));
  EXPECT_EQ(ValuesOf(again), (std::vector<std::string>{"blue", "10", "0"}));
  EXPECT_EQ(Requests(), 1u);
  // Another session is another entry.
  std::string other = "jsmith";
  CustomPropertyList third;
  EXPECT_TRUE(settings_.GetCustomProperties(other, third, stub_.Url(), "another-session", 1, "Negotiate", ""));
  EXPECT_EQ(Requests(), 2u);
}

// Set writes the flagged records to the mailbox and the whole list to the cache; a value with
// markup round-trips through both; refresh drops one element, so the next read asks Exchange.
TEST_F(CustomPropertiesTest, SetRefreshAndReadAgain) {
  Impersonate as("jsmith", kOwnerSid);
  CustomPropertyList list;
  ASSERT_TRUE(Get("jsmith", list, 1));
  const std::string markup = "x</Theme></a>&amp;<b>";
  list[0].Value = markup;
  list[1].Value = "-3";
  for (CustomProperty& p : list) p.Updated = false;
  list[0].Updated = true;
  list[1].Updated = true;
  ASSERT_TRUE(Set("QUODECK\\jsmith", list, 1));
  EXPECT_EQ(stub_.Requests().back().operation, "UpdateFolder");
  EXPECT_EQ(stub_.Requests().back().serverVersion, "Exchange2007_SP1");  // 1 for writing
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kSet, 1, "String"), markup);
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kSet, 2, "Integer"), "-3");
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kSet, 3, "Boolean"), std::nullopt);  // not flagged
  EXPECT_EQ(Cached("jsmith"),
            "<SETTINGS><Theme>x&lt;/Theme&gt;&lt;/a&gt;&amp;amp;&lt;b&gt;</Theme><Count>-3</Count>"
            "<Enabled>0</Enabled></SETTINGS>");

  // From the cache: the value comes back as it was set.
  const std::size_t before = Requests();
  CustomPropertyList cached;
  ASSERT_TRUE(Get("jsmith", cached, 1));
  EXPECT_EQ(ValuesOf(cached), (std::vector<std::string>{markup, "-3", "0"}));
  EXPECT_EQ(Requests(), before);

  // Refresh drops Theme; the next read of it asks Exchange and caches the element again.
  std::string refreshed = "QUODECK\\jsmith";
  ASSERT_TRUE(settings_.RefreshCustomProperties(refreshed, kSession, 1));
  EXPECT_EQ(Cached("jsmith"), "<SETTINGS><Count>-3</Count><Enabled>0</Enabled></SETTINGS>");
  CustomPropertyList fresh;
  ASSERT_TRUE(Get("jsmith", fresh, 1));
  EXPECT_EQ(Requests(), before + 1);
  EXPECT_EQ(ValuesOf(fresh), (std::vector<std::string>{markup, "-3", "0"}));
  EXPECT_EQ(Cached("jsmith"),
            "<SETTINGS><Theme>x&lt;/Theme&gt;&lt;/a&gt;&amp;amp;&lt;b&gt;</Theme><Count>-3</Count>"
            "<Enabled>0</Enabled></SETTINGS>");

  // Refresh without a cache entry: true, nothing stored.
  std::string nobody = "QUODECK\\nobody";
  EXPECT_TRUE(settings_.RefreshCustomProperties(nobody, kSession, 1));
  EXPECT_EQ(Cached("nobody"), "");
  // Refresh of an ID no worker declares: the text stays, with an error event.
  std::string jsmith = "jsmith";
  EXPECT_TRUE(settings_.RefreshCustomProperties(jsmith, kSession, 99));
  EXPECT_NE(Cached("jsmith").find("<Theme>"), std::string::npos);
  EXPECT_TRUE(capture_.Contains("RemovePropertyFromXML didn't find the item 99"));
}

// Item 37 names the EWS version for reads and writes alike.
TEST_F(CustomPropertiesTest, ItemThirtySevenIsTheEwsVersion) {
  LoadSettings(R"(<ITEM ID="37" DESCR="EWS version" VALUE="3"/>)", kProperties);
  Impersonate as("jsmith", kOwnerSid);
  CustomPropertyList list;
  ASSERT_TRUE(Get("jsmith", list, 1));
  ASSERT_TRUE(Set("jsmith", list, 1));
  for (const auto& r : stub_.Requests()) EXPECT_EQ(r.serverVersion, "Exchange2010_SP1") << r.operation;
}

// Every Exchange failure is false and leaves the cache as it was.
TEST_F(CustomPropertiesTest, ExchangeFailuresCacheNothing) {
  Impersonate as("mdoe", kOtherSid);
  // Another's mailbox without a grant: refused by Exchange.
  CustomPropertyList list;
  EXPECT_FALSE(Get("mdoe", list, 1, "jsmith@quodeck.test"));
  EXPECT_EQ(ValuesOf(list), (std::vector<std::string>{"blue", "10", "0"}));
  EXPECT_EQ(Cached("mdoe"), "");
  EXPECT_TRUE(capture_.Contains("GetCustomProperties failed go with default for User mdoe"));
  bool warned = false;
  for (const platform::eventlog::EventRecord& r : events_->Records()) {
    if (r.type == EVENTLOG_WARNING_TYPE && r.strings.at(0).find("Zorbane Tervalis failed to get User Preferences for  "
                                                                "Username:mdoe AuthType:Negotiate Session: ") !=
                                                  std::string::npos) {
      warned = true;
      EXPECT_NE(r.strings[0].find("ErrorAccessDenied"), std::string::npos) << r.strings[0];
      EXPECT_NE(r.strings[0].find("Item ID: 1 ,SWID: 3 ,Type: 31"), std::string::npos) << r.strings[0];
    }
  }
  EXPECT_TRUE(warned);

  // A good entry, then a write that Exchange refuses: false, the entry keeps its text.
  ASSERT_TRUE(Get("mdoe", list, 1));
  const std::string before = Cached("mdoe");
  ASSERT_EQ(before, kDefaultText);
  list[0].Value = "not kept";
  std::string user = "mdoe";
  EXPECT_FALSE(settings_.SetCustomProperties(user, list, stub_.Url(), kSession, 1, "Negotiate", "jsmith@quodeck.test"));
  EXPECT_EQ(Cached("mdoe"), before);
  // A value its type cannot hold fails the write as a whole.
  list[0].Value = "fine";
  list[1].Value = "ten";
  EXPECT_FALSE(Set("mdoe", list, 1));
  EXPECT_EQ(Cached("mdoe"), before);
  EXPECT_EQ(stub_.FolderProperty(kOtherSid, kSet, 1, "String"), std::nullopt);

  // The component cannot be initialised (not an https URL): read and write fail alike.
  std::string reader = "QUODECK\\carol";
  CustomPropertyList empty;
  EXPECT_FALSE(settings_.GetCustomProperties(reader, empty, "http://127.0.0.1/EWS/Exchange.asmx", kSession, 1, "Basic", ""));
  EXPECT_EQ(Cached("carol"), "");
  EXPECT_FALSE(Set("carol", list, 1, "http://127.0.0.1/EWS/Exchange.asmx"));
  EXPECT_EQ(Cached("carol"), "");
  EXPECT_TRUE(capture_.Contains("GetCustomProperties access to EWS failed hr 0x80004005"));

  // Exchange down.
  stub_.Stop();
  CustomPropertyList down;
  EXPECT_FALSE(Get("jsmith", down, 1));
  EXPECT_EQ(Cached("jsmith"), "");
}

// A property Exchange reports with an error (a type it cannot keep) fails the read.
TEST_F(CustomPropertiesTest, AReadWithErrorsIsAFailure) {
  LoadSettings("", std::string(kProperties) +
                       R"(<SERVICEWORKER ID="9"><CUSTOMPROPERTIES><PROPERTY ID="4" NAME="Odd" TYPE="5" )"
                       R"(GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="1.5"/></CUSTOMPROPERTIES></SERVICEWORKER>)");
  Impersonate as("jsmith", kOwnerSid);
  CustomPropertyList list;
  EXPECT_FALSE(Get("jsmith", list, 1));
  EXPECT_EQ(Cached("jsmith"), "");
  EXPECT_TRUE(capture_.Contains("GetCustomProperties encountered some errors"));
}

TEST_F(CustomPropertiesTest, UserNamesThatCannotBeReducedAreRefused) {
  for (const char* name : {"", "QUODECK\\", "@quodeck.test"}) {
    CustomPropertyList list;
    std::string user = name;
    EXPECT_FALSE(settings_.GetCustomProperties(user, list, stub_.Url(), kSession, 1, "Negotiate", "")) << name;
    user = name;
    EXPECT_FALSE(settings_.SetCustomProperties(user, list, stub_.Url(), kSession, 1, "Negotiate", "")) << name;
    user = name;
    EXPECT_FALSE(settings_.RefreshCustomProperties(user, kSession, 1)) << name;
  }
  EXPECT_EQ(Requests(), 0u);
}

// The properties text helpers on their own.
TEST_F(CustomPropertiesTest, PropertiesTextHelpers) {
  const CustomPropertyList declared{{3, 31, 1, "v1", "g", "A", false}, {3, 31, 2, "v&2", "g", "B", true},
                                    {7, 3, 3, "", "g", "", true}};
  // Build from nothing: every named record, values escaped.
  std::string text;
  EXPECT_TRUE(settings_.BuildXMLProperties(text, declared));
  EXPECT_EQ(text, "<SETTINGS><A>v1</A><B>v&amp;2</B></SETTINGS>");

  struct BuildCase {
    const char* text;
    const char* built;
    bool result;
  };
  // Only Updated records (B) are touched in an existing text.
  for (const BuildCase& c : std::vector<BuildCase>{
           {"<SETTINGS><A>old</A><B>old</B></SETTINGS>", "<SETTINGS><A>old</A><B>v&amp;2</B></SETTINGS>", true},
           {"<SETTINGS><B></B></SETTINGS>", "<SETTINGS><B>v&amp;2</B></SETTINGS>", true},
           {"<SETTINGS><A>a</A></SETTINGS>", "<SETTINGS><B>v&amp;2</B><A>a</A></SETTINGS>", true},
           {"<SETTINGS><B>no close", "<SETTINGS><B>no close", true},
           {"<SETTINGS>", "<SETTINGS>", false},  // too short to add to
           {"<OTHER><A>a</A></OTHER>", "<OTHER><A>a</A></OTHER>", false},
       }) {
    std::string t = c.text;
    EXPECT_EQ(settings_.BuildXMLProperties(t, declared), c.result) << c.text;
    EXPECT_EQ(t, c.built) << c.text;
  }
  EXPECT_TRUE(capture_.Contains("Invalid XML <SETTINGS>"));

  CustomPropertyList list = declared;
  tervalis::ParseXMLProperties("<SETTINGS><B>x&lt;/B&gt;&amp;amp;</B><A></A></SETTINGS>", list);
  EXPECT_EQ(ValuesOf(list), (std::vector<std::string>{"", "x</B>&amp;", ""}));
  tervalis::ParseXMLProperties("<SETTINGS><A>open to the end", list);
  EXPECT_EQ(ValuesOf(list), (std::vector<std::string>{"open to the end", "", ""}));

  list = declared;
  EXPECT_TRUE(tervalis::FindPropertyInXML("<SETTINGS><A>1</A></SETTINGS>", list, 1));
  EXPECT_TRUE(list[0].Updated);
  EXPECT_FALSE(tervalis::FindPropertyInXML("<SETTINGS><B>1</SETTINGS>", list, 2));
  EXPECT_FALSE(tervalis::FindPropertyInXML("</B><B>", list, 2));
  EXPECT_FALSE(tervalis::FindPropertyInXML("<SETTINGS><A>1</A></SETTINGS>", list, 9));

  text = "<SETTINGS><A>1</A><B>2</B></SETTINGS>";
  EXPECT_TRUE(settings_.RemovePropertyFromXML(text, declared, 1));
  EXPECT_EQ(text, "<SETTINGS><B>2</B></SETTINGS>");
  EXPECT_TRUE(settings_.RemovePropertyFromXML(text, declared, 1));  // already gone
  EXPECT_EQ(text, "<SETTINGS><B>2</B></SETTINGS>");
  EXPECT_FALSE(settings_.RemovePropertyFromXML(text, declared, 9));

  std::string dump = "head";
  tervalis::DumpCustomProperties({}, dump);
  EXPECT_EQ(dump, "head Empty Custom properties ");
  dump.clear();
  tervalis::DumpCustomProperties({declared[1]}, dump);
  EXPECT_EQ(dump, " ,Items count: 1 \r\nItem ID: 2 ,SWID: 3 ,Type: 31 ,GUID: g ,Property Name: B ,Value: v&2 ,Updated: TRUE\r\n");

  EXPECT_EQ(tervalis::UnescapeXMLText("&amp;lt; &lt;&gt; &quot; &"), "&lt; <> &quot; &");
  EXPECT_EQ(tervalis::SessionTag(kSession), tervalis::SessionTag(kSession));
  EXPECT_NE(tervalis::SessionTag(kSession), tervalis::SessionTag("another"));
  EXPECT_EQ(tervalis::SessionTag(kSession).size(), 16u);
}

}  // namespace
