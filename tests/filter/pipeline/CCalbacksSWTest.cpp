// The workers' callbacks: the session ID a request's property calls share, the property calls
// of a request without a user, submitting buffer instructions before and after the response
// is buffered, the EWS address (settings, else platform.xml, never the request's host), writing
// to the client, tracing, and which slots each notification offers.
#include "filter/pipeline/CCalbacksSW.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/CustomProperties.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/ewsstub/EwsThreadUser.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

// A request as the callbacks see it: the worker's record with its variables and Exchange URLs,
// the request's filter context (reached through pfc and through the record), and a pfc whose
// WriteClient records what it is given.
std::string g_cbWritten;
// WriteClient is a plain function pointer and cannot carry state of its own, so the failure switch
// and the recorded bytes are globals. The CbRequest constructor resets both, so a test has to set
// this switch after it builds its request.
bool g_cbWriteFails = false;
BOOL CbWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD reserved) {
  // A callback that passed anything but 0 here would get FALSE with nothing recorded, so the row
  // that expects written bytes also checks this argument.
  if (reserved != 0) return FALSE;
  if (g_cbWriteFails) {
    // The failure follows the Win32 convention, a last error together with FALSE, and leaves
    // g_cbWritten untouched. That is why the failing row expects empty text.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The length comes from the caller's count and not from a terminating null, so exactly *bytes
  // bytes are kept even if a null is among them.
  g_cbWritten.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

class CbRequest {
 public:
  CbRequest() {
    g_cbWritten.clear();
    g_cbWriteFails = false;
    pfc_.cbSize = sizeof(pfc_);
    pfc_.WriteClient = &CbWriteClient;
    // The same context can now be reached by two routes, through the pfc and through the record.
    // Tests cut one route and leave the other to show which one a callback follows.
    pfc_.pFilterContext = &context_;
    record_.m_pfc = &pfc_;
    record_.m_pFilterContext = &context_;
    // The variables and the Exchange URLs start as empty objects, not null handles, because
    // Variable() and the address test write straight into them.
    record_.m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
    record_.m_ExchangeURLs = SwHandle<CExchangeURLs>(new CExchangeURLs());
    record_.m_Callbacks = CCalbacksSW::CreateCallbackTable();
  }
  // A failed ASSERT in this helper marks the test as failed but returns only from the helper; the
  // calling test goes on with its next line.
  void Variable(const std::string& name, const std::string& value) {
    ASSERT_TRUE(tervalis::SetVariable(*record_.m_HeadersAndVariables.Get(), name, value));
  }
  void User(const std::string& name) { ASSERT_TRUE(context_.m_strUserName.Assign(name)); }
  // Appends a record of worker 3 in call order, with a name made from the ID: AddProperty(2, "10")
  // gives ID 2, name "P2" and value "10". It leaves m_bUpdated alone, so a test that needs a
  // changed record sets the flag itself.
  void AddProperty(DWORD id, const std::string& value) {
    CCustomPropertyRecord* p = tervalis::SwListAppend(record_.m_CustomProperties);
    ASSERT_NE(p, nullptr);
    p->m_dwSWID = 3;
    p->m_dwItemID = id;
    ASSERT_TRUE(p->m_strValue.Assign(value));
    ASSERT_TRUE(p->m_strPropertyName.Assign("P" + std::to_string(id)));
  }
  // Flattens the records to "id=value" texts, for example "2=10", so one vector comparison covers
  // their number, order and values. Names, types and the updated flag are not part of the text and
  // need checks of their own.
  std::vector<std::string> PropertyValues() const {
    std::vector<std::string> values;
    for (const CCustomPropertyRecord& p : record_.m_CustomProperties) {
      values.push_back(std::to_string(p.m_dwItemID) + "=" + std::string(p.m_strValue.View()));
    }
    return values;
  }
  std::string Session() const { return std::string(record_.m_strSessionID.View()); }

  // The record's context is a request's own, as pre-processing makes it: the property calls
  // read the request's settings through it.
  std::unique_ptr<tervalis::FilterRequest> request_ =
      tervalis::FilterRequest::Make(GetTervalisGeneralSettings()->m_Handle.Snapshot());
  // This reference points into the object request_ owns, so it must stay declared after request_.
  // Members are destroyed in reverse order, so record_ and pfc_, which hold pointers to this
  // context, go before the context does.
  CFilterContext& context_ = request_->Context();
  HTTP_FILTER_CONTEXT pfc_{};
  CDLLContext record_;
};

// The caller must take over the returned list, as both uses do by wrapping it in an SwHandle at
// once. The instruction is given a position inside the caller's own page, so that buffer has to
// outlive the list.
CBufferInstructionList* CbListWithOneAdd(char* at, const char* text) {
  auto* list = new CBufferInstructionList();
  auto* add = new CBufferInstruction();
  add->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
  add->m_pPosition = at;
  add->SetText(text);
  EXPECT_EQ(list->Add(add), 0u);
  return list;
}

// Rows fill several sources at once, so the expected value shows which one won. The order is
// UserContext, sessionid, the filter context's user name, LOGON_USER, AUTH_USER, REMOTE_USER, and
// an empty value counts as a missing one: "UserContext=; sessionid=sid-3" gives sid-3.
TEST(CCalbacksSWSessionID, TakesTheCookieThenTheUserNameThenTheServerVariables) {
  struct Case {
    const char* name;
    const char* cookie;  // null: no HTTP_COOKIE variable
    const char* user;    // the filter context's user name
    const char* logonUser;
    const char* authUser;
    const char* remoteUser;
    const char* before;  // the record's session ID before the call
    const char* expected;
  };
  const Case cases[] = {
      {"both cookie values: UserContext wins", "a=1; UserContext=ctx-1; sessionid=sid-1", "QUODECK\\jsmith", "",
       "", "", "", "ctx-1"},
      {"cookie names ignore case", "x=y; USERCONTEXT=ctx-2", "", "", "", "", "", "ctx-2"},
      {"UserContext at the end", "sessionid=sid-9; UserContext=ctx-3", "", "", "", "", "", "ctx-3"},
      {"sessionid alone", "theme=blue; SessionId=sid-2; other=x", "", "", "", "", "", "sid-2"},
      {"empty UserContext falls to sessionid", "UserContext=; sessionid=sid-3", "", "", "", "", "", "sid-3"},
      {"neither cookie value: the user name", "theme=blue", "QUODECK\\jsmith", "QUODECK\\logon", "", "", "",
       "QUODECK\\jsmith"},
      {"empty cookie: the user name", "", "QUODECK\\mdoe", "", "", "", "", "QUODECK\\mdoe"},
      {"no cookie, no user: LOGON_USER", nullptr, "", "QUODECK\\logon", "QUODECK\\auth", "QUODECK\\remote", "",
       "QUODECK\\logon"},
      {"empty LOGON_USER: AUTH_USER", nullptr, "", "", "QUODECK\\auth", "QUODECK\\remote", "", "QUODECK\\auth"},
      {"only REMOTE_USER", nullptr, "", "", "", "QUODECK\\remote", "", "QUODECK\\remote"},
      {"anonymous", nullptr, "", "", "", "", "", ""},
      {"kept once filled", "UserContext=ctx-new", "", "", "", "", "ctx-old", "ctx-old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CbRequest request;
    // A null cookie leaves the variable out, while an empty string sets it with no value. Both
    // must lead on to the user name or the server variables, so the table keeps them apart.
    if (c.cookie != nullptr) request.Variable("HTTP_COOKIE", c.cookie);
    request.User(c.user);
    request.Variable("LOGON_USER", c.logonUser);
    request.Variable("AUTH_USER", c.authUser);
    request.Variable("REMOTE_USER", c.remoteUser);
    // In the last row the record already holds "ctx-old" while the cookie offers "ctx-new". A call
    // that worked the ID out again would replace it, and one request could then use two sessions.
    ASSERT_TRUE(request.record_.m_strSessionID.Assign(c.before));
    quodeck::test::LogCapture log;
    // The result says whether the record has an ID after the call, not whether this call found it:
    // the row that was filled beforehand also expects true. The anonymous row is the one that
    // expects false.
    EXPECT_EQ(CCalbacksSW::GetSessionID(&request.record_), std::string(c.expected) != "");
    EXPECT_EQ(request.Session(), c.expected);
    // The comparison works both ways: the anonymous text must be traced when no ID was found and
    // must be absent when there is one.
    EXPECT_EQ(log.Contains("Anonymous request CCalbacksSW::GetSessionID no cockie or username"),
              std::string(c.expected).empty())
        << log.Text();
    // The session ID keys the user's cached properties: it never reaches the trace.
    if (!std::string(c.expected).empty()) {
      EXPECT_FALSE(log.Contains(c.expected)) << log.Text();
    }
  }
  // A record without variables has only its user name to go by.
  CDLLContext bare;
  CFilterContext context;
  // At this point the record has neither variables nor a filter context, so the function has to
  // get past both null pointers before it can report that there is no ID.
  EXPECT_FALSE(CCalbacksSW::GetSessionID(&bare));
  ASSERT_TRUE(context.m_strUserName.Assign("QUODECK\\bare"));
  bare.m_pFilterContext = &context;
  EXPECT_TRUE(CCalbacksSW::GetSessionID(&bare));
  EXPECT_EQ(bare.m_strSessionID.View(), "QUODECK\\bare");
  EXPECT_FALSE(CCalbacksSW::GetSessionID(nullptr));
}

TEST(CCalbacksSWProperties, ARequestWithoutAUserReadsAndWritesNothingAndLeavesTheRecords) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, which lets callbacks with
    // different parameter lists share one table.
    bool (*call)(CDLLContext*);
    const char* traced;
  };
  const Case cases[] = {
      {"get", [](CDLLContext* r) { return CCalbacksSW::WorkerGetProperty(r, 2, false); },
       "WorkerGetProperty got an empty UserName 2"},
      {"get with refresh", [](CDLLContext* r) { return CCalbacksSW::WorkerGetProperty(r, 2, true); },
       "WorkerGetProperty got an empty UserName 2"},
      {"set", [](CDLLContext* r) { return CCalbacksSW::WorkerSetProperty(r, 2); },
       "CCalbacksSW::WorkerSetProperty ends ID 2"},
      {"refresh", [](CDLLContext* r) { return CCalbacksSW::WorkerRefreshProperty(r, 2); },
       "CCalbacksSW::WorkerGetProperty ends ID: 2 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CbRequest request;
    request.AddProperty(1, "blue");
    request.AddProperty(2, "10");
    // One record is marked as changed and the other is not. After the call both flags must stand
    // as they were, so a worker's pending change is neither dropped nor invented when there is no
    // user to store it for.
    request.record_.m_CustomProperties[1].m_bUpdated = true;
    request.Variable("AUTH_TYPE", "Negotiate");
    quodeck::test::LogCapture log;
    // A missing user is not an error to the worker: the call succeeds and does nothing. Only a
    // null record, checked below the loop, makes these callbacks return false.
    EXPECT_TRUE(c.call(&request.record_));
    EXPECT_EQ(request.PropertyValues(), (std::vector<std::string>{"1=blue", "2=10"}));
    EXPECT_FALSE(request.record_.m_CustomProperties[0].m_bUpdated);
    EXPECT_TRUE(request.record_.m_CustomProperties[1].m_bUpdated);
    EXPECT_TRUE(log.Contains(c.traced)) << log.Text();
    EXPECT_FALSE(log.Contains("GetCustomProperties")) << log.Text();
    EXPECT_FALSE(log.Contains("SetCustomProperties")) << log.Text();
  }
  // No record: nothing to do, a failure.
  EXPECT_FALSE(CCalbacksSW::WorkerGetProperty(nullptr, 1, false));
  EXPECT_FALSE(CCalbacksSW::WorkerSetProperty(nullptr, 1));
  EXPECT_FALSE(CCalbacksSW::WorkerRefreshProperty(nullptr, 1));
}

// The request's list starts with one instruction where it exists, and the worker hands in one
// more, so a merge gives 2 and returns 0. Each refusal returns 13 and leaves the count as it was:
// 1 with a list, 0 without one. The callback must not create the missing list itself.
TEST(CCalbacksSWSubmit, MergesIntoTheRequestsListOnlyOnceTheResponseIsBuffered) {
  char page[] = "<html><head></head><body></body></html>";
  struct Case {
    const char* name;
    bool pfc;              // the record has a pfc
    bool pfcContext;       // the pfc carries the request's filter context
    bool requestList;      // the request's list exists (the response is being buffered)
    bool workerList;       // the worker hands a list
    DWORD expected;
    std::size_t listed;    // instructions in the request's list afterwards
  };
  const Case cases[] = {
      {"buffered", true, true, true, true, 0, 2},
      {"before the response is buffered", true, true, false, true, 13, 0},
      {"no list from the worker", true, true, true, false, 13, 1},
      {"no pfc", false, true, true, true, 13, 1},
      {"the pfc has no filter context", true, false, true, true, 13, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CbRequest request;
    if (c.requestList) {
      // Offset 6 is just behind "<html>" and offset 12, used for the worker's list, just behind
      // "<head>". The two instructions therefore have different positions in the same page.
      request.context_.m_pcobBufferInstructionList =
          SwHandle<CBufferInstructionList>(CbListWithOneAdd(page + 6, "<script/>"));
    }
    if (!c.pfc) request.record_.m_pfc = nullptr;
    // The record's own filter-context field stays set: the request is the pfc's.
    if (!c.pfcContext) request.pfc_.pFilterContext = nullptr;
    // This list is built even for the row that passes null to the callback, so the check on its
    // size after the call has an object to look at in every row.
    SwHandle<CBufferInstructionList> mine(CbListWithOneAdd(page + 12, "<style/>"));
    quodeck::test::LogCapture log;
    EXPECT_EQ(CCalbacksSW::WorkerSubmitBufferCommands(&request.record_, c.workerList ? mine.Get() : nullptr),
              c.expected);
    const CBufferInstructionList* list = request.context_.m_pcobBufferInstructionList.Get();
    // A missing list counts as 0 here, so the row before buffering can share this check with the
    // others.
    EXPECT_EQ(list != nullptr ? list->Size() : 0u, c.listed);
    EXPECT_EQ(mine->Size(), 1u);  // the worker's own list is unchanged
    // Both lines are expected in the refused rows too, so an early way out of the callback still
    // has to trace its end.
    EXPECT_TRUE(log.Contains("CCalbacksSW::WorkerSubmitBufferCommands start")) << log.Text();
    EXPECT_TRUE(log.Contains("CCalbacksSW::WorkerSubmitBufferCommands ends")) << log.Text();
  }
  EXPECT_EQ(CCalbacksSW::WorkerSubmitBufferCommands(nullptr, nullptr), 13u);
}

// The filter settings model of the handle, reached the way its own class does.
struct CbHandleAccess : CHandleCriteriaSettings {
  // The pointer to member is named through the derived class, which gives access to a protected
  // member, but its type belongs to the base class. It can therefore be applied to an ordinary
  // handle without a cast. The reference is to the handle's live settings, so a Load through it
  // shows in later snapshots.
  static CTervalisSettings& Tervalis(CHandleCriteriaSettings& handle) {
    return *(handle.*(&CbHandleAccess::m_TervalisSettings));
  }
};

TEST(CCalbacksSWEwsAddress, IsTheSettingElsePlatformXmlAndNeverTheRequestsHost) {
  // Every address is on loopback: were a host of the request ever used, nothing leaves the machine.
  const std::string kHostile = "127.0.0.66:9";
  // Each source has a loopback address of its own, ending in 38, 39 or 66, so the address found in
  // the trace tells which source was used.
  const std::string kSetting = "https://127.0.0.38:9/EWS/exchange.asmx";
  const std::string kPlatform = "https://127.0.0.39:9/EWS/exchange.asmx";
  struct Case {
    const char* name;
    std::string item38;
    std::string platformUrl;  // the url attribute of <ews>; empty: none
    std::string expected;
  };
  const Case cases[] = {
      {"the setting", kSetting, kPlatform, kSetting},
      {"no setting: platform.xml", "", kPlatform, kPlatform},
      {"platform.xml trimmed", "", "  " + kPlatform + " ", kPlatform},
      {"neither: none", "", "", ""},
  };
  quodeck::test::InstallTree::Options options;
  options.resources = false;
  options.bridge = false;
  options.bridgeKey = false;
  quodeck::test::InstallTree tree(options);
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no value the whole ITEM element is left out, so the fallback is tested against a
    // missing setting and not against one that is present but empty.
    const std::string item = c.item38.empty() ? "" : "<ITEM ID=\"38\" DESCR=\"\" VALUE=\"" + c.item38 + "\"/>";
    tree.WriteFile("Tervalis/Settings/TervalisSettings.xml",
                   "<SETTINGS><TERVALISSETTINGS>" + item + "</TERVALISSETTINGS><SERVICEWORKERS/></SETTINGS>");
    ASSERT_TRUE(SUCCEEDED(CbHandleAccess::Tervalis(settings->m_Handle)
                              .Load((tree.TervalisSettings() / "TervalisSettings.xml").string())));
    tree.WriteFile("platform.xml", c.platformUrl.empty() ? "<platform><ews/></platform>"
                                                         : "<platform><ews url=\"" + c.platformUrl + "\"/></platform>");
    // The reload has to follow the rewritten platform.xml, so that the address checked next is
    // this row's and not one read for the row before.
    platform::config::Reload();
    EXPECT_EQ(CCalbacksSW::GetEwsURL(*settings->m_Handle.Snapshot()), c.expected);

    // A request for a user whose host names another server: the property calls take the
    // address above, or none at all.
    CbRequest request;
    request.User("QUODECK\\jsmith");
    request.Variable("HTTP_HOST", kHostile);
    request.Variable("Host:", kHostile);
    request.Variable("SERVER_NAME", kHostile);
    // The record's Exchange URLs get the hostile host as well as the three variables, so every
    // place this test fills with a host name would give itself away in the trace.
    ASSERT_TRUE(request.record_.m_ExchangeURLs->m_strPublicServer.Assign("https://" + kHostile));
    ASSERT_TRUE(request.record_.m_ExchangeURLs->m_strPublicBase.Assign("https://" + kHostile + "/"));
    quodeck::test::LogCapture log;
    // The results are left unchecked here because they would depend on a server at the chosen
    // address. What counts is the address the calls trace.
    CCalbacksSW::WorkerGetProperty(&request.record_, 1, false);
    CCalbacksSW::WorkerSetProperty(&request.record_, 1);
    // In the row without an address this matches only the fixed front part of the text, so that
    // row also checks the return value below.
    EXPECT_TRUE(log.Contains("EWS URL is " + c.expected)) << log.Text();
    EXPECT_FALSE(log.Contains("127.0.0.66")) << log.Text();
    if (c.expected.empty()) {
      // With a user but no address the read fails, unlike a request without a user, where the same
      // callback returns true and does nothing.
      EXPECT_FALSE(CCalbacksSW::WorkerGetProperty(&request.record_, 1, false));
    }
  }
  // Other tests take the same settings object, so it is loaded with an empty file before the tree
  // goes out of scope.
  tree.WriteFile("Tervalis/Settings/TervalisSettings.xml",
                 "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS/></SETTINGS>");
  ASSERT_TRUE(SUCCEEDED(CbHandleAccess::Tervalis(settings->m_Handle)
                            .Load((tree.TervalisSettings() / "TervalisSettings.xml").string())));
}

// Loads `file` as a settings file declaring worker 3's two properties (Theme "blue", Count 10)
// and starts an empty "HiddenMessage" cache.
void CbLoadThemeAndCount(CTervalisGeneralSettings& settings, const std::filesystem::path& file) {
  // The stream is a temporary, so it is closed and its text flushed at the end of this statement,
  // before Load opens the file.
  std::ofstream(file) << R"(<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS>)"
                         R"(<SERVICEWORKER ID="3" DESCR="Three"><CUSTOMPROPERTIES>)"
                         R"(<PROPERTY ID="1" NAME="Theme" TYPE="31" GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="blue"/>)"
                         R"(<PROPERTY ID="2" NAME="Count" TYPE="3" GUID="{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}" VALUE="10"/>)"
                         R"(</CUSTOMPROPERTIES></SERVICEWORKER></SERVICEWORKERS></SETTINGS>)";
  ASSERT_TRUE(SUCCEEDED(CbHandleAccess::Tervalis(settings.m_Handle).Load(file.string())));
  ASSERT_TRUE(settings.m_HiddenMessageCache.Init());
  // Shutting down between Init and CreateCache drops whatever an earlier test left behind. Without
  // it a stale "HiddenMessage" item could serve a read that should find nothing.
  settings.m_HiddenMessageCache.Shutdown();
  ASSERT_TRUE(settings.m_HiddenMessageCache.CreateCache("HiddenMessage", 100, 30));
}

// With a user, the property calls work on the worker's own records: a read served by the
// user's cached values (no Exchange address is reached) fills them, and a refresh drops the
// property from the cache under the request's session.
TEST(CCalbacksSWProperties, AUsersReadFillsTheWorkersRecordsAndARefreshDropsTheCachedValue) {
  quodeck::test::ComponentTree tree;
  tree.WritePlatformXml("<platform><ews url=\"https://127.0.0.39:9/EWS/exchange.asmx\"/></platform>");
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  const std::filesystem::path file = tree.Root() / "TervalisSettings.xml";
  // The helper's ASSERTs return only from the helper, so this wrapper is needed to stop the test
  // when the settings or the cache could not be set up.
  ASSERT_NO_FATAL_FAILURE(CbLoadThemeAndCount(*settings, file));
  const std::string session = "ctx-7";
  // The item is stored under the bare account name and the tag of the session. The read has to
  // arrive at both from the request: "jsmith" from "QUODECK\jsmith", and "ctx-7" from the
  // UserContext cookie.
  ASSERT_TRUE(settings->m_HiddenMessageCache.AddItem("HiddenMessage", "jsmith",
                                                     "<SETTINGS><Theme>green</Theme><Count>42</Count></SETTINGS>",
                                                     tervalis::SessionTag(session)));

  CbRequest request;
  request.User("QUODECK\\jsmith");
  request.Variable("HTTP_COOKIE", "UserContext=" + session);
  request.Variable("AUTH_TYPE", "Negotiate");
  // Only ID 2 is asked for, yet the empty record list is filled with both properties. Their
  // values, green and 42, differ from the settings file's blue and 10, which shows that they came
  // from the cache.
  EXPECT_TRUE(CCalbacksSW::WorkerGetProperty(&request.record_, 2, false));
  EXPECT_EQ(request.PropertyValues(), (std::vector<std::string>{"1=green", "2=42"}));
  EXPECT_EQ(request.Session(), session);
  ASSERT_EQ(request.record_.m_CustomProperties.Size(), 2u);
  EXPECT_EQ(request.record_.m_CustomProperties[1].m_strPropertyName.View(), "Count");
  // The cached text holds only names and values. The worker ID 3 and the type 3 must come from the
  // settings file, from the SERVICEWORKER element's ID and the property's TYPE.
  EXPECT_EQ(request.record_.m_CustomProperties[1].m_dwSWID, 3u);
  EXPECT_EQ(request.record_.m_CustomProperties[1].m_nType, 3);

  // Refreshing ID 2 takes just the Count element out of the cached text. Theme must survive, since
  // dropping the whole item would lose the user's other values too.
  EXPECT_TRUE(CCalbacksSW::WorkerRefreshProperty(&request.record_, 2));
  std::string cached;
  ASSERT_TRUE(settings->m_HiddenMessageCache.GetItem("HiddenMessage", "jsmith", cached, tervalis::SessionTag(session)));
  EXPECT_EQ(cached, "<SETTINGS><Theme>green</Theme></SETTINGS>");

  // The cache and the settings outlive this test, so both are emptied to keep jsmith's values and
  // worker 3's properties out of the tests that follow.
  settings->m_HiddenMessageCache.Shutdown();
  std::ofstream(file) << "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS/></SETTINGS>";
  ASSERT_TRUE(SUCCEEDED(CbHandleAccess::Tervalis(settings->m_Handle).Load(file.string())));
}

// A worker's write of the records its read filled, with the one value it changed: every record
// the read covered goes to the user's mailbox and the cached text, the changed one with its new
// value, the others as they were read; the user's next request reads the new value back.
TEST(CCalbacksSWProperties, AWriteStoresTheRecordsAReadFilledWithTheWorkersChange) {
  constexpr char kPassword[] = "Svc-Pa55word!";
  constexpr char kOwnerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
  // This is the property set of the settings file, written there in upper case with braces. The
  // stub is asked for it in lower case without them.
  constexpr char kSet[] = "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2";
  quodeck::test::ComponentTree tree;
  quodeck::test::EwsStub stub("QUODECK\\svc-ews", kPassword, tree.Root() / "stub");
  quodeck::test::EwsMailbox jsmith;
  jsmith.ownerSid = kOwnerSid;
  jsmith.ownerAccount = "QUODECK\\jsmith";
  jsmith.ownerPassword = "unused-Pa55";
  jsmith.smtpAddress = "jsmith@quodeck.test";
  stub.AddMailbox(jsmith);
  ASSERT_TRUE(stub.Start());
  const std::filesystem::path password = tree.Root() / "var" / "ews.password";
  std::filesystem::create_directories(password.parent_path());
  std::ofstream(password) << kPassword << "\n";
  std::filesystem::permissions(password, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file is written once the stub is running because it names the stub's URL and CA file. The
  // password path is relative and leads to the file created above under the tree's root.
  tree.WritePlatformXml("<platform><ews url=\"" + stub.Url() +
                        "\"><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" passwordFile=\"var/ews.password\"/>"
                        "<caFile>" + stub.CaFile().string() + "</caFile></ews></platform>");
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  const std::filesystem::path file = tree.Root() / "TervalisSettings.xml";
  ASSERT_NO_FATAL_FAILURE(CbLoadThemeAndCount(*settings, file));
  const std::string session = "ctx-8";
  {
    // The impersonation lasts as long as this object, so the block keeps it in force for the read
    // and the write and ends it before the next request sets up its own.
    quodeck::test::EwsThreadUser as("jsmith", kOwnerSid);
    ASSERT_TRUE(as.Impersonating());
    CbRequest request;
    request.User("QUODECK\\jsmith");
    request.Variable("HTTP_COOKIE", "UserContext=" + session);
    request.Variable("AUTH_TYPE", "Negotiate");
    ASSERT_TRUE(CCalbacksSW::WorkerGetProperty(&request.record_, 2, false));
    EXPECT_EQ(request.PropertyValues(), (std::vector<std::string>{"1=blue", "2=10"}));  // none stored yet
    // The reference changes the record in place, as a worker would. Index 1 is property ID 2,
    // because the read fills the list in the order of the settings file.
    CCustomPropertyRecord& count = request.record_.m_CustomProperties[1];
    ASSERT_TRUE(count.m_strValue.Assign("42"));
    // Only Count is marked as changed. Theme stays unmarked and is still expected in the mailbox
    // below.
    count.m_bUpdated = true;
    EXPECT_TRUE(CCalbacksSW::WorkerSetProperty(&request.record_, 2));
    EXPECT_EQ(request.PropertyValues(), (std::vector<std::string>{"1=blue", "2=42"}));
    // The type declared in the settings decides how a value is stored: Count, with TYPE 3, is
    // looked up as "Integer" and Theme, with TYPE 31, as "String".
    EXPECT_EQ(stub.FolderProperty(kOwnerSid, kSet, 2, "Integer"), "42");
    EXPECT_EQ(stub.FolderProperty(kOwnerSid, kSet, 1, "String"), "blue");  // the read covered it: written as read
    std::string cached;
    ASSERT_TRUE(settings->m_HiddenMessageCache.GetItem("HiddenMessage", "jsmith", cached, tervalis::SessionTag(session)));
    // The write has to renew the cached text along with the mailbox, otherwise the user's next
    // read could still be served the old 10.
    EXPECT_EQ(cached, "<SETTINGS><Theme>blue</Theme><Count>42</Count></SETTINGS>");
  }
  {
    // The user's next request, with the cache emptied: Exchange gives the stored value.
    settings->m_HiddenMessageCache.Shutdown();
    ASSERT_TRUE(settings->m_HiddenMessageCache.CreateCache("HiddenMessage", 100, 30));
    quodeck::test::EwsThreadUser as("jsmith", kOwnerSid);
    CbRequest request;
    request.User("QUODECK\\jsmith");
    request.Variable("HTTP_COOKIE", "UserContext=" + session);
    request.Variable("AUTH_TYPE", "Negotiate");
    // With the cache empty and the settings file still saying 10, a value of 42 can only come from
    // the mailbox. Had the cache been kept, this read would prove nothing about the store.
    ASSERT_TRUE(CCalbacksSW::WorkerGetProperty(&request.record_, 2, false));
    EXPECT_EQ(request.PropertyValues(), (std::vector<std::string>{"1=blue", "2=42"}));
  }
  settings->m_HiddenMessageCache.Shutdown();
  std::ofstream(file) << "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS/></SETTINGS>";
  ASSERT_TRUE(SUCCEEDED(CbHandleAccess::Tervalis(settings->m_Handle).Load(file.string())));
}

// Without a record the callback still traces its start before it gives up, and without a pfc it
// traces why nothing was written. In both rows the caller gets FALSE and no byte reaches the web
// server.
TEST(CCalbacksSWWriteClient, PassesTheBytesToTheWebServerAndReportsItsFailure) {
  struct Case {
    const char* name;
    bool record;
    bool pfc;
    bool fails;
    BOOL expected;
    const char* written;
    const char* traced;
  };
  const Case cases[] = {
      {"written", true, true, false, TRUE, "HTTP/1.1 200 OK\r\n", "CCalbacksSW::WorkerWriteClient ends"},
      {"the web server fails", true, true, true, FALSE, "",
       "CCalbacksSW::WorkerWriteClient Did a WriteClient with pfc="},
      {"no pfc", true, false, false, FALSE, "",
       "CCalbacksSW::WorkerWriteClient Did not execute WriteClient because pfc is null"},
      {"no record", false, true, false, FALSE, "", "CCalbacksSW::WorkerWriteClient start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CbRequest request;
    if (!c.pfc) request.record_.m_pfc = nullptr;
    g_cbWriteFails = c.fails;
    char bytes[] = "HTTP/1.1 200 OK\r\n";
    // strlen leaves out the terminating null, so the count is 17: fifteen characters of the status
    // line and the two of its line break.
    DWORD count = static_cast<DWORD>(std::strlen(bytes));
    quodeck::test::LogCapture log;
    EXPECT_EQ(CCalbacksSW::WorkerWriteClient(c.record ? &request.record_ : nullptr, bytes, &count), c.expected);
    EXPECT_EQ(g_cbWritten, c.written);
    EXPECT_TRUE(log.Contains(c.traced)) << log.Text();
    if (c.fails) {
      EXPECT_TRUE(log.Contains("result=fail")) << log.Text();
    }
  }
}

TEST(CCalbacksSWTrace, WritesTheWorkersTextAsOneLineAsItStands) {
  quodeck::test::LogCapture log;
  // The text holds %s and %d but no arguments come with it, so it must be written as data and
  // never used as a format string. The null call after it must add no line, which the comparison
  // with exactly one line checks.
  CCalbacksSW::WorkerTrace("worker A: 100% done %s %d");
  CCalbacksSW::WorkerTrace(nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"worker A: 100% done %s %d"}));
  // The table a request's records share starts with the trace slot alone.
  SwHandle<CFilterCallbackPrototypes> table = CCalbacksSW::CreateCallbackTable();
  ASSERT_TRUE(table);
  log.Clear();
  table->WorkerTrace("through the table");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"through the table"}));
}

TEST(CCalbacksSWTable, EachNotificationOffersItsSlots) {
  using T = CFilterCallbackPrototypes;
  // Turns the six pointers into flags in a fixed order, so the expected rows can be read as
  // columns. It shows only that a slot is filled, not with which function.
  auto slots = [](const T& t) {
    return std::vector<bool>{t.WorkerSubmitBufferCommands != nullptr, t.WorkerTrace != nullptr,
                             t.WorkerGetProperty != nullptr, t.WorkerSetProperty != nullptr,
                             t.WorkerRefreshProperty != nullptr, t.WorkerWriteClient != nullptr};
  };
  SwHandle<T> table = CCalbacksSW::CreateCallbackTable();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->m_pReserved08, nullptr);
  EXPECT_EQ(table->m_pReserved20, nullptr);
  //                       submit trace  get    set    refresh write
  EXPECT_EQ(slots(*table.Get()), (std::vector<bool>{false, true, false, false, false, false}));
  struct Step {
    DWORD notification;
    std::vector<bool> after;  // the slots set after this notification, in request order
  };
  // The steps run on one table and build on each other. Pre-processing adds writing to the client,
  // authentication adds the other four slots, and raw data takes writing away again, after which
  // it stays off through both end notifications.
  const Step steps[] = {
      {SF_NOTIFY_PREPROC_HEADERS, {false, true, false, false, false, true}},
      {SF_NOTIFY_AUTH_COMPLETE, {true, true, true, true, true, true}},
      {SF_NOTIFY_SEND_RESPONSE, {true, true, true, true, true, true}},
      {SF_NOTIFY_SEND_RAW_DATA, {true, true, true, true, true, false}},
      {SF_NOTIFY_END_OF_REQUEST, {true, true, true, true, true, false}},
      {SF_NOTIFY_END_OF_NET_SESSION, {true, true, true, true, true, false}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.notification);
    CCalbacksSW::SetCallbacks(*table.Get(), s.notification);
    EXPECT_EQ(slots(*table.Get()), s.after);
  }
  // Send response alone offers writing to the client.
  SwHandle<T> fresh = CCalbacksSW::CreateCallbackTable();
  // In the steps above the write slot was already set by pre-processing, so only a fresh table can
  // show that this notification sets it by itself.
  CCalbacksSW::SetCallbacks(*fresh.Get(), SF_NOTIFY_SEND_RESPONSE);
  EXPECT_EQ(slots(*fresh.Get()), (std::vector<bool>{false, true, false, false, false, true}));
  // The flags above would also accept a slot filled with the wrong function, so the addresses are
  // compared here one by one.
  EXPECT_EQ(fresh->WorkerWriteClient, &CCalbacksSW::WorkerWriteClient);
  CCalbacksSW::SetCallbacks(*fresh.Get(), SF_NOTIFY_AUTH_COMPLETE);
  EXPECT_EQ(fresh->WorkerSubmitBufferCommands, &CCalbacksSW::WorkerSubmitBufferCommands);
  EXPECT_EQ(fresh->WorkerGetProperty, &CCalbacksSW::WorkerGetProperty);
  EXPECT_EQ(fresh->WorkerSetProperty, &CCalbacksSW::WorkerSetProperty);
  EXPECT_EQ(fresh->WorkerRefreshProperty, &CCalbacksSW::WorkerRefreshProperty);
  EXPECT_EQ(fresh->WorkerTrace, &CCalbacksSW::WorkerTrace);
}

}  // namespace
