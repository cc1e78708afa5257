// The criterion of a request against the sample directory: each case writes its own criteria
// file, loads it, impersonates the token of a sample account (its SID and groups as the
// directory account lookup reads them) and asks for the criterion. Ranges, groups, by-pass
// lists, user agents, hosts, principal-name suffixes, organisational units, base DNs, the
// anonymous user and the file order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filter/settings/CHandleCriteriaSettings.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/security/Security.h"
#include "platform/security/Token.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using quodeck::test::LogCapture;
using quodeck::test::TempDir;

// The token a logon of the sample account would give.
class Impersonation {
 public:
  explicit Impersonation(const sample::User* user) {
    if (user == nullptr) return;
    platform::lsa::Account account;
    EXPECT_EQ(platform::lsa::DirectoryAccount(user->upn, std::string(user->upn), account), STATUS_SUCCESS) << user->upn;
    platform::security::TokenInfo info;
    info.user = account.user;
    info.domain = sample::kDomain;
    info.userSid = account.sid;
    info.groups = account.groups;
    token_ = platform::security::CreateToken(info);
    EXPECT_TRUE(SetThreadToken(nullptr, token_));
  }
  ~Impersonation() {
    if (token_ == nullptr) return;
    RevertToSelf();
    CloseHandle(token_);
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;

 private:
  HANDLE token_ = nullptr;
};

// One CRITERION element (DESCR present, so the value is read).
using ItemList = std::vector<std::pair<int, std::string>>;

std::string ItemsXml(const char* element, const ItemList& items) {
  std::string xml;
  for (const auto& [id, value] : items)
    xml += std::string("<") + element + " ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
  return xml;
}

struct Criterion {
  int id;
  ItemList items;
};

std::string CriteriaXml(const ItemList& general, const std::vector<Criterion>& criteria) {
  std::string xml = "<?xml version=\"1.0\"?>\n<SETTINGS><GENERALSETTINGS>" + ItemsXml("ITEM", general) +
                    "</GENERALSETTINGS>";
  for (const Criterion& c : criteria)
    xml += "<CRITERIA ID=\"" + std::to_string(c.id) + "\" VALUE=\"criterion " + std::to_string(c.id) + "\">" +
           ItemsXml("CRITERION", c.items) + "</CRITERIA>";
  return xml + "</SETTINGS>\n";
}

// What a request brings.
struct Request {
  std::string user;
  const sample::User* token = nullptr;  // impersonated during the call; none: the process
  std::string address = "10.0.0.5";
  std::string agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/115.0";
  std::string host = "mail.quodeck.test";
  std::string mailbox;
  std::string sid;
};

// A request of `user`, made while the thread impersonates `token`.
Request As(const std::string& user, const sample::User* token = nullptr) {
  Request request;
  request.user = user;
  request.token = token;
  return request;
}

struct Case {
  const char* what;
  Request request;
  int id;          // 0: no criterion
  int bypass = 0;
};

std::string Sam(const sample::User& user) { return std::string(sample::kDomain) + "\\" + user.sam; }

// Criteria items.
constexpr int kRanges = 1, kSuffixes = 2, kUnits = 3, kBaseDn = 4, kCheckOn = 7, kCheckKind = 8, kGroups = 10,
              kGroupsOn = 12, kAgents = 13, kHosts = 14;
// General items: the by-pass lists.
constexpr int kExcludedItem = 48, kAllowedItem = 89;

class GetCriteriaIDTest : public quodeck::test::DirectoryTestRoot {
 protected:
  // Loads the criteria file and runs every case against it.
  void Run(const ItemList& general, const std::vector<Criterion>& criteria, const std::vector<Case>& cases) {
    TempDir settings("criteria-eval");
    settings.Write("ZBCriteria.xml", CriteriaXml(general, criteria));
    settings.Write("TervalisSettings.xml", "<SETTINGS><TERVALISSETTINGS/></SETTINGS>");
    CHandleCriteriaSettings handle;
    ASSERT_TRUE(SUCCEEDED(handle.LoadSettings(settings.path().string() + "/"))) << log_.Text();
    for (const Case& c : cases) {
      log_.Clear();
      std::int32_t id = -1;
      std::int32_t bypass = 0;
      bool chosen = false;
      {
        Impersonation as(c.request.token);
        chosen = CHandleCriteriaSettings::GetCriteriaID(*handle.Snapshot(), id, c.request.address, c.request.user,
                                                        c.request.agent, c.request.host, c.request.mailbox,
                                                        c.request.sid, bypass);
      }
      EXPECT_EQ(chosen, c.id != 0) << c.what << "\n" << log_.Text();
      EXPECT_EQ(id, c.id) << c.what << "\n" << log_.Text();
      EXPECT_EQ(bypass, c.bypass) << c.what;
    }
  }

  LogCapture log_;
};

TEST_F(GetCriteriaIDTest, AddressRangesAndFileOrder) {
  Request mapped;
  mapped.address = "::ffff:10.0.3.7";
  auto at = [](const char* address) {
    Request r;
    r.address = address;
    return r;
  };
  Run({},
      {{20, {{kRanges, "10.0.0.1;10.0.5.100"}}},
       {21, {{kRanges, "bogus;10.0.0.1"}}},  // its only range is malformed: it matches no address
       {22, {{kRanges, "fe80::1;fe80::ff"}}},
       {25, {}},  // no condition: every request; before 23 in the file, so it wins
       {23, {}}},
      {
          {"whole addresses: 10.0.0.200 lies inside", at("10.0.0.200"), 20},
          {"inside", at("10.0.3.7"), 20},
          {"the last address", at("10.0.5.100"), 20},
          {"an IPv4-mapped address compares as IPv4", mapped, 20},
          {"outside every range: the first without ranges", at("10.0.6.1"), 25},
          {"IPv6 never matches an IPv4 range", at("fe80::10"), 22},
          {"an address that does not parse matches no range", at("not-an-address"), 25},
          {"no address", at(""), 25},
      });
}

TEST_F(GetCriteriaIDTest, GroupsTestTheImpersonatedUsersToken) {
  Request bob = As(Sam(sample::kBob), &sample::kBob);
  Request alice = As(Sam(sample::kAlice), &sample::kAlice);
  Request carol = As(Sam(sample::kWeird), &sample::kWeird);
  Request iusr = As("IUSR", &sample::kAlice);
  Request iusrMachine = As("iusr_WEB01", &sample::kAlice);
  Request iusrAlone = As("IUSR_", &sample::kBob);  // five characters: a user like any other
  Request empty = As("", &sample::kAlice);
  Request noToken = As(Sam(sample::kAlice));
  Run({},
      {{30, {{kGroups, sample::kEditors.sid}, {kGroupsOn, "1"}}},
       {31, {{kGroups, sample::kViewers.sid}, {kGroupsOn, "1"}, {kHosts, "mail.quodeck.test"}}},
       {32, {{kGroups, sample::kViewers.sid}, {kGroupsOn, "0"}, {kHosts, "groups-off.quodeck.test"}}},
       {33, {{kHosts, "mail.quodeck.test"}}}},
      {
          {"alice is an editor", alice, 30},
          {"bob is a viewer", bob, 31},
          {"carol is in neither group", carol, 33},
          {"the process's own token is in neither", noToken, 33},
          {"IUSR: group criteria are removed", iusr, 33},
          {"IUSR_ and a machine name: anonymous too", iusrMachine, 33},
          {"IUSR_ alone is not anonymous", iusrAlone, 31},
          {"an empty user: group criteria are removed", empty, 33},
      });
}

TEST_F(GetCriteriaIDTest, ByPassListsLeaveUsersAlone) {
  Request alice = As(Sam(sample::kAlice), &sample::kAlice);
  Request bob = As(Sam(sample::kBob), &sample::kBob);
  Request carol = As(Sam(sample::kWeird), &sample::kWeird);
  Request anonymous = As("IUSR", &sample::kAlice);
  const std::vector<Criterion> one{{40, {}}};
  // Allowed: viewers; excluded: editors.
  Run({{kAllowedItem, sample::kViewers.sid}, {kExcludedItem, sample::kEditors.sid}}, one,
      {
          {"allowed and excluded: excluded wins", alice, 0, 1},
          {"allowed only", bob, 40, 0},
          {"not in a non-empty allowed list", carol, 0, 1},
          {"the anonymous user is not tested", anonymous, 40, 0},
      });
  // Only an excluded list.
  Run({{kExcludedItem, sample::kEditors.sid}}, one,
      {
          {"excluded", alice, 0, 1},
          {"not excluded", bob, 40, 0},
      });
  // No criterion: no by-pass list either.
  Run({{kExcludedItem, sample::kEditors.sid}}, {},
      {
          {"no criterion at all", alice, 0, 0},
      });
}

TEST_F(GetCriteriaIDTest, UserAgentsAndHosts) {
  auto request = [](const char* agent, const char* host) {
    Request r;
    r.agent = agent;
    r.host = host;
    return r;
  };
  const char* ie11 = "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko";
  Run({},
      {{50, {{kAgents, "Trident/7.0;MSIE 10.0"}}},
       {51, {{kAgents, "firefox/115.0"}, {kHosts, "webmail.quodeck.test"}}},
       {52, {{kHosts, "MAIL.quodeck.test;owa"}}},
       {53, {}}},
      {
          {"IE 11's tokens", request(ie11, "other"), 50},
          {"a token compares ignoring case, and the host too", request("Mozilla/5.0 (X11) Firefox/115.0", "WEBMAIL.quodeck.test"), 51},
          {"the agent matches, the host does not", request("Mozilla/5.0 (X11) Firefox/115.0", "mail.quodeck.test"), 52},
          {"a host of the list", request("curl/8.0", "owa"), 52},
          {"no token in common, no host", request("curl/8.0", "elsewhere"), 53},
          // "(" without ")": no token, so no criterion is removed for its agent.
          {"an agent without tokens removes nothing", request("Broken (agent", "elsewhere"), 50},
      });
}

TEST_F(GetCriteriaIDTest, PrincipalNameSuffixes) {
  Request byMailbox = As(Sam(sample::kBob));
  byMailbox.mailbox = sample::kDave.smtp;
  Request bySid = As("QUODECK\\nobody");
  bySid.sid = sample::kDave.sid;
  Request byMasterSid = As("QUODECK\\nobody");
  byMasterSid.sid = sample::kAlice.sid;  // alice, not the room whose master account she is
  Run({{84, "0"}},
      {{60, {{kSuffixes, "sales.quodeck.test"}, {kCheckOn, "1"}, {kCheckKind, "1"}}},
       {61, {{kSuffixes, "QUODECK.TEST;other.test"}, {kCheckOn, "1"}, {kCheckKind, "1"}}},
       {62, {{kSuffixes, "unused.test"}, {kCheckOn, "0"}, {kCheckKind, "1"}}}},
      {
          {"dave's suffix", As(Sam(sample::kDave)), 60},
          {"alice's suffix, compared ignoring case", As(Sam(sample::kAlice)), 61},
          {"a bare account name", As("alice"), 61},
          {"carol's name stays literal in the filter", As(Sam(sample::kWeird)), 61},
          {"\"*\" is not a wildcard: nobody, no suffix", As("QUODECK\\*"), 62},
          {"the mailbox names the user first", byMailbox, 60},
          {"then the SID", bySid, 60},
          {"the SID's own account wins over the master account", byMasterSid, 61},
          {"IUSR: principal-name criteria are removed", As("IUSR"), 62},
      });
}

TEST_F(GetCriteriaIDTest, OrganisationalUnitsAndBaseDns) {
  Run({},
      {{70, {{kUnits, "OU=Sales,DC=quodeck,DC=test"}, {kCheckOn, "1"}, {kCheckKind, "2"}}},
       {71, {{kHosts, "mail.quodeck.test"}}}},
      {
          {"dave lies in OU=Sales", As(Sam(sample::kDave)), 70},
          {"alice lies in no OU", As(Sam(sample::kAlice)), 71},
          {"a bare name is the thread's user's", As("dave", &sample::kDave), 70},
          {"a bare name without a thread user is not translated", As("dave"), 71},
          {"IUSR: OU criteria are removed", As("IUSR", &sample::kDave), 71},
      });
  Run({},
      {{80, {{kBaseDn, "ou=sales,dc=quodeck,dc=test"}, {kCheckOn, "1"}, {kCheckKind, "0"}}},
       {81, {{kBaseDn, "CN=Users,DC=quodeck,DC=test"}, {kCheckOn, "1"}, {kCheckKind, "0"}}},
       // Checked by DN but with no item 4: it stays.
       {82, {{kCheckOn, "1"}, {kCheckKind, "0"}}}},
      {
          {"dave's one value", As(Sam(sample::kDave)), 80},
          {"the first of bob's two values", As(Sam(sample::kBob)), 81},
          {"alice has none", As(Sam(sample::kAlice)), 82},
          {"carol's name stays literal", As(Sam(sample::kWeird)), 82},
          {"IUSR: DN criteria are removed", As("IUSR_WEB01"), 82},
      });
}

TEST_F(GetCriteriaIDTest, DirectoryFailuresLeaveTheValueEmpty) {
  platform::eventlog::ScopedRecordingSink events;
  auto* general = GetTervalisGeneralSettings();
  if (!general->m_EventLog.IsRegistered()) general->m_EventLog.Register("Zorbane Tervalis");
  auto hasEvent = [&](const std::string& fragment) {
    for (const auto& record : events->Records())
      for (const auto& text : record.strings)
        if (text.find(fragment) != std::string::npos) return true;
    return false;
  };
  std::string ou = "unchanged";
  EXPECT_EQ(CHandleCriteriaSettings::GetOU("QUODECK\\nobody", ou), HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_NOT_FOUND));
  EXPECT_EQ(ou, "unchanged");
  EXPECT_TRUE(log_.Contains("GetOU failed to set ADS_NAME_TYPE_UNKNOWN for QUODECK\\nobody"));
  EXPECT_TRUE(hasEvent("GetOU failed to set ADS_NAME_TYPE_UNKNOWN for QUODECK\\nobody HR= 0x80072116"));
  EXPECT_EQ(CHandleCriteriaSettings::GetOU(Sam(sample::kAlice), ou), E_INVALIDARG);
  EXPECT_TRUE(strcasecmp(ou.c_str(), sample::kAlice.Dn().c_str()) == 0) << ou;
  // carol's account name, "*)(" included, names carol alone.
  EXPECT_EQ(CHandleCriteriaSettings::GetOU(Sam(sample::kWeird), ou), E_INVALIDARG);
  EXPECT_TRUE(strcasecmp(ou.c_str(), sample::kWeird.Dn().c_str()) == 0) << ou;
  EXPECT_EQ(CHandleCriteriaSettings::GetOU(Sam(sample::kDave), ou), S_OK);
  EXPECT_TRUE(strcasecmp(ou.c_str(), sample::kSalesOu) == 0) << ou;
  std::string dn;
  EXPECT_EQ(CHandleCriteriaSettings::GetDN(Sam(sample::kAlice), dn), E_ADS_PROPERTY_NOT_FOUND);
  EXPECT_EQ(dn, "");
  slapd_.Stop();
  EXPECT_EQ(CHandleCriteriaSettings::GetDN(Sam(sample::kDave), dn), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_TRUE(log_.Contains("GetDN failed to initialize for QUODECK\\dave"));
  EXPECT_TRUE(hasEvent("GetDN failed to initialize for QUODECK\\dave"));
  EXPECT_EQ(dn, "");
}

}  // namespace
