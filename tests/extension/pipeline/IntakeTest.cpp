// The request intake: browser type, command, user hash folders, and who asks (a forward of a
// trusted front end against anyone else's proxy headers), with the real settings singleton
// and, for identity, the sample directory in slapd.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "common/CQDUtil.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "common/TextHelpers.h"
#include "common/TrustedFrontEnds.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/commands/CommonInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/process/ProcessState.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "platform/win32/Process.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/servercontext/FakeServerContext.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace {

namespace sample = quodeck::test::sample;
using quodeck::extension::CommonInfo;
using quodeck::extension::CQuodeckExtension;
using quodeck::test::FakeControlBlock;
using quodeck::test::FakeServerContext;

// The text is taken by value because Encode64 replaces its argument in place.
std::string B64(std::string text) {
  Encode64(text);
  return text;
}

// One request's records: a server context answering `variables`, a control block carrying the
// query, and the request record over both.
struct Probe {
  // The control block and the request record hold pointers into this same object, the query's
  // characters included. A Probe must therefore not be copied or moved once it is built.
  explicit Probe(const std::string& q) : query(q) {
    fake.ecb.lpszQueryString = query.data();
    request.base.cbSize = sizeof request;
    request.base.pServerContext = &context;
    request.base.pECB = &fake.ecb;
  }
  std::string query;
  FakeServerContext context;
  FakeControlBlock fake;
  // The braces zero the record, so every field the constructor does not set starts as null or 0.
  RequestInfo request{};
};

// SetUp prepares the tree but does not start the extension. A test can thus still change the
// settings file or the directory's configuration before its first call of Extension().
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
  }
  void TearDown() override {
    // Resetting an empty optional does nothing, so a test that never started the extension is torn
    // down the same way.
    extension_.reset();
    ReleaseGeneralSettings();
    // This undoes TrustFrontEnds: the registry folder is process-wide and lies in a tree that is
    // about to be removed.
    platform::registry::SetRegistryFolder({});
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  CQuodeckExtension& Extension() {
    // The first call starts the extension and later calls return the same one. The checks inside
    // are EXPECT because ASSERT can be used only in functions that return void.
    if (!extension_) {
      extension_.emplace("Quodeck_Performance_intake_" + std::to_string(GetCurrentProcessId()));
      HSE_VERSION_INFO version{};
      EXPECT_EQ(extension_->GetExtensionVersion(&version), TRUE);
      // The start leaves the read of the OWA configuration to a thread of its own: it has ended.
      if (CQDGeneralSettings* settings = GetGeneralSettings()) {
        // The wait settles what the reader knows about the directory before a request is made, so
        // that results do not depend on how the threads are timed. Sixty seconds is the upper
        // limit, not a fixed delay.
        EXPECT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
      }
    }
    return *extension_;
  }
  // The intake of one request; its answer's header text ("" when none was sent).
  std::string Intake(Probe& probe) {
    int queueType = 1;
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    // FALSE is expected of every request sent through here, so this helper suits requests that the
    // intake answers itself. If several headers were sent, the last one is returned.
    EXPECT_EQ(Extension().PreProcessRequest(&probe.request, queueType, job, hit), FALSE);
    return probe.fake.headers.empty() ? std::string() : probe.fake.headers.back().text;
  }
  void TrustFrontEnds(const std::string& list) {
    // The registry is first pointed into the test's own tree, so the list of front ends is written
    // there. A failing ASSERT leaves this helper but does not stop the test that called it.
    platform::registry::SetRegistryFolder(tree_.Root() / "registry");
    ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                            kTrustedFrontEndsValue, list),
              0u);
  }

  quodeck::test::InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  std::optional<CQuodeckExtension> extension_;
};

TEST_F(IntakeTest, BrowserTypeFromTheUserAgent) {
  struct Case {
    const char* agent;  // null: no User-Agent
    // `found` is what DetermineBrowserType returns. When it is false the remaining columns are not
    // checked.
    bool found;
    // The type is 2 for MSIE from 5.5 upward and 1 for the other agents in the table: 5.01 gives
    // 1, 5.5 gives 2, and Firefox gives 1.
    std::int32_t type;
    bool ie, safari, other;
  };
  const Case cases[] = {
      {nullptr, false, 0, false, false, false},
      {"Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)", true, 1, true, false, false},
      {"Mozilla/4.0 (compatible; MSIE 5.5; Windows NT 5.0)", true, 2, true, false, false},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", true, 2, true, false, false},
      {"Mozilla/4.0 (compatible; MSIE 4.0; Windows 95)", true, 1, false, false, true},
      // Counted as a later version, though not as Internet Explorer (as designed).
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1)", true, 2, false, false, true},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605 Safari/605", true, 1, false, true, false},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", true, 1, false, false, true},
      {"", true, 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent ? c.agent : "(none)");
    Probe probe("");
    // A null agent leaves the variable unset, while "" sets it to an empty text. The two differ:
    // the first finds no browser, the second counts as another browser of type 1.
    if (c.agent) probe.context.variables["HTTP_USER_AGENT"] = c.agent;
    // 7 is just a value other than -1, so that the reset to -1 checked below can be seen.
    probe.request.nPartialAmount = 7;
    CommonInfo info(&probe.request);
    ASSERT_EQ(info.DetermineBrowserType(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(info.m_nBrowserType, c.type);
    EXPECT_EQ(probe.request.nBrowserType, c.type);
    EXPECT_EQ(probe.request.nPartialAmount, -1);
    EXPECT_EQ(info.m_bInternetExplorer, c.ie);
    EXPECT_EQ(info.m_bSafariOnMac, c.safari);
    EXPECT_EQ(info.m_bOtherBrowser, c.other);
  }
}

TEST_F(IntakeTest, CommandUrlAndQueueTypeFromTheQuery) {
  struct Case {
    std::string query;
    const char* agent;
    bool ok;
    // The command's number in the request: 1 for viewattachment, 2 for CancelAttachment, 5 for
    // show, 7 for GetFile, and 0 when the command is absent, empty or unknown.
    std::int32_t command;
    std::string url;
    std::int32_t queueType;
  };
  const char* kFirefox = "Mozilla/5.0 (X11; Linux) Firefox/115.0";
  const char* kIE6 = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  // An empty fn falls back to WR340U1. The value of 1tig62 is compared as a whole, so "2" picks
  // queue 2 and "22" stays with queue 1. For the zip rows, Base64 gives "a%2520b", one unescaping
  // gives "a%20b", and a zip for Internet Explorer turns that into "a b". In the last row the two
  // UTF-8 bytes C3 A9 become the single byte E9.
  const Case cases[] = {
      // Capitals select the command; fn is the Base64 of an escaped path.
      {"CMD=VIEWATTACHMENT&fn=" + B64("%2Fdocs%2Fa%20b.doc"), kFirefox, true, 1, "/docs/a b.doc", 1},
      {"cmd=viewattachment&fn=&WR340U1=" + B64("rel/x.txt"), kFirefox, true, 1, "rel/x.txt", 1},
      {"cmd=viewattachment&fn=" + B64("a") + "&1tig62=2", kFirefox, true, 1, "a", 2},
      {"cmd=viewattachment&fn=" + B64("a") + "&1tig62=22", kFirefox, true, 1, "a", 1},
      {"cmd=CancelAttachment&fn=" + B64("c.doc"), kFirefox, true, 2, "c.doc", 1},
      // Nothing to decode: the command is known, the request still fails.
      {"cmd=viewattachment", kFirefox, false, 1, "", 1},
      // Other commands take fn as it came.
      {"cmd=show&fn=" + B64("x"), kFirefox, true, 5, B64("x"), 1},
      {"cmd=GetFile", kFirefox, true, 7, "", 1},
      {"cmd=", kFirefox, false, 0, "", 1},
      {"fn=x", kFirefox, false, 0, "x", 1},
      {"", kFirefox, false, 0, "", 1},
      {"cmd=view&fn=x", kFirefox, false, 0, "x", 1},
      // A zip of Internet Explorer gets blanks for "%20"; without the format it keeps them.
      {"cmd=viewattachment&format=zip&fn=" + B64("a%2520b"), kIE6, true, 1, "a b", 1},
      {"cmd=viewattachment&fn=" + B64("a%2520b"), kIE6, true, 1, "a%20b", 1},
      // A zip of another browser: one byte per character.
      {"cmd=viewattachment&format=ZIP&fn=" + B64("caf\xC3\xA9"), kFirefox, true, 1, "caf\xE9", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Probe probe(c.query);
    probe.context.variables["HTTP_USER_AGENT"] = c.agent;
    CommonInfo info(&probe.request);
    info.ParseQueryString(c.query);
    // The browser has to be known before GetCommand runs, because the form of a zip's name depends
    // on it.
    ASSERT_TRUE(info.DetermineBrowserType());
    EXPECT_EQ(Extension().GetCommand(&probe.request, info), c.ok);
    // The command, URL and queue type are compared for refused requests too: "cmd=view&fn=x" fails
    // with command 0, yet its URL is "x".
    EXPECT_EQ(probe.request.nCommand, c.command);
    EXPECT_EQ(info.m_strURL, c.url);
    EXPECT_EQ(info.m_nQueueType, c.queueType);
  }
}

TEST_F(IntakeTest, UserAndOwnerHashFolders) {
  // The hash is taken over the lower-case name, so "QUODECK\\Alice" and "QUODECK\\alice" lead to
  // the same folder.
  const std::string aliceHash = CQDUtil::Hash("quodeck\\alice");
  struct Case {
    std::string logonUser;
    std::string query;
    bool ok;
    std::string userHash;
    std::string ownerHash;
    // True where an error record is expected in the event log. In this table those are the mailbox
    // names with "*" or parentheses, characters that have a meaning in an LDAP filter.
    bool event;
  };
  // A refused owner does not clear the user's hash, which is computed before it. The OUM prefix is
  // matched in any case, and a third part that is absent, empty or not Base64 fails the call,
  // whereas an id without the prefix is simply ignored.
  const Case cases[] = {
      {"QUODECK\\Alice", "", true, aliceHash, "", false},
      {"", "", false, "", "", false},
      {"QUODECK\\alice", "m65l64x=Bob@Quodeck.test", true, aliceHash, CQDUtil::Hash("bob@quodeck.test"), false},
      {"QUODECK\\alice", "m65l64x=", true, aliceHash, "", false},
      {"QUODECK\\alice", "m65l64x=bob*", false, aliceHash, "", true},
      {"QUODECK\\alice", "m65l64x=(uid=bob)", false, aliceHash, "", true},
      // OUM ids: the text between the second and the third "." is the Base64 legacyExchangeDN.
      {"QUODECK\\alice", "mid=OUM.abc", false, aliceHash, "", false},
      {"QUODECK\\alice", "mid=oum.abc..x", false, aliceHash, "", false},
      {"QUODECK\\alice", "mid=OUM.abc.%25%25", false, aliceHash, "", false},
      // Decoded, but nobody in the directory has it: no owner, no failure.
      {"QUODECK\\alice", "mid=OUM.abc." + B64("/o=Nobody/cn=x") + ".tail", true, aliceHash, "", false},
      {"QUODECK\\alice", "mid=AAMk.abc", true, aliceHash, "", false},
  };
  // The extension is started ahead of the loop so that what its start logs or reports does not
  // fall into a case's capture.
  Extension();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logonUser + " " + c.query);
    // Records of an earlier case would otherwise count as this one's event.
    events_->Clear();
    Probe probe(c.query);
    // The cookie is planted for the last check of the loop: a failing hash must not bring the
    // request's session id into the log.
    probe.context.variables["HTTP_COOKIE"] = "sessionid=SeCrEt";
    CommonInfo info(&probe.request);
    info.ParseQueryString(c.query);
    // The user is entered directly, so the table tests the hashing apart from how a logon name is
    // found.
    info.m_strLogonUser = c.logonUser;
    quodeck::test::LogCapture log;
    EXPECT_EQ(Extension().CalculateUserHash(info), c.ok);
    EXPECT_EQ(info.m_strUserHash, c.userHash);
    EXPECT_EQ(info.m_strOwnerHash, c.ownerHash);
    bool event = false;
    // Only error records count. Information or warnings written on the way do not make a case
    // fail.
    for (const auto& record : events_->Records()) event |= record.type == EVENTLOG_ERROR_TYPE;
    EXPECT_EQ(event, c.event);
    EXPECT_FALSE(log.Contains("SeCrEt"));
  }
}

// The number in the answer tells which check stopped the request. A refused mailbox name gives 51
// just like a missing user, because both come from a failed user hash.
TEST_F(IntakeTest, TheIntakeAnswersNoAgent66NoCommand50AndNoUser51) {
  struct Case {
    std::string query;
    const char* agent;
    const char* logonUser;
    const char* answer;
  };
  const Case cases[] = {
      {"cmd=show&fn=x", nullptr, "QUODECK\\alice", "(66- 0x0)"},
      {"", "Mozilla/5.0", "QUODECK\\alice", "(50 - 0x0)"},
      {"cmd=", "Mozilla/5.0", "QUODECK\\alice", "(50 - 0x0)"},
      {"cmd=nothing", "Mozilla/5.0", "QUODECK\\alice", "(50 - 0x0)"},
      {"cmd=show&fn=x", "Mozilla/5.0", "", "(51 - 0x0)"},
      {"cmd=show&fn=x&m65l64x=*", "Mozilla/5.0", "QUODECK\\alice", "(51 - 0x0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Probe probe(c.query);
    if (c.agent) probe.context.variables["HTTP_USER_AGENT"] = c.agent;
    probe.context.variables["LOGON_USER"] = c.logonUser;
    // The text is searched for anywhere in the header. If no header was sent, Intake returns ""
    // and the check fails, so a silent refusal does not pass.
    EXPECT_NE(Intake(probe).find(c.answer), std::string::npos);
  }
}

TEST_F(IntakeTest, TheQueryAndTheRawHeadersAreLoggedWithoutSecrets) {
  // The unknown command ends the request early, but the query and the headers are logged before
  // that. The same marker sits in the query, the cookie and the authorization header, so one
  // search at the end covers all three.
  Probe probe("cmd=nothing&szSdfhbsd=K3Y-SeCrEt");
  probe.context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
  probe.context.variables["ALL_RAW"] = "Cookie: sessionid=SeCrEt1\r\nAuthorization: Basic SeCrEt2\r\n";
  Extension();
  quodeck::test::LogCapture log;
  Intake(probe);
  // The parameter's name is expected without its value. Finding this line and the next also shows
  // that the secrets are absent because they were cut, not because nothing was logged.
  EXPECT_TRUE(log.Contains("PreprocessRequest query cmd=nothing&szSdfhbsd="));
  EXPECT_TRUE(log.Contains("PreprocessRequest ALL_RAW Cookie: "));
  EXPECT_FALSE(log.Contains("SeCrEt"));
}

// A view's document address whose query or path carries a secret: neither the Base64 value of
// the query (it decodes to the secret) nor any decoded form of it reaches the log.
TEST_F(IntakeTest, ADocumentAddressIsLoggedWithoutItsSecrets) {
  struct Case {
    std::string query;
    std::string base64;  // the value that must not be logged
  };
  const std::string web = B64("http://w/d.txt?password=SeCrEt1&UrlCanary=SeCrEt2");
  const std::string name = B64("w.txt?UrlCanary=SeCrEt3&password=SeCrEt4");
  // Here the secret follows a ";" inside the path, with no "?" before it, so masking that looked
  // at the query part alone would miss it.
  const std::string path = B64("/owa/;UrlCanary=SeCrEt5/w.txt");
  std::string escaped = web;
  // The address has 49 bytes, so its Base64 ends in "==". Browsers may send the padding as it is
  // or as "%3D", and the first two rows cover both forms.
  ReplaceAll(escaped, std::string("="), std::string("%3D"));
  const Case cases[] = {
      {"cmd=viewattachment&tt=wss&URL=" + web + "&fn=" + name, web},
      {"cmd=viewattachment&tt=wss&URL=" + escaped + "&fn=" + name, name},
      {"cmd=viewattachment&fn=" + name, name},
      {"cmd=viewattachment&fn=" + path, path},
      {"cmd=CancelAttachment&fn=" + name, name},
  };
  Extension();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Probe probe(c.query);
    probe.context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0 (X11; Linux) Firefox/115.0";
    // The request's URL repeats the whole query, which gives the secrets a second way into the
    // log.
    probe.context.variables["HTTP_URL"] = "/qd/Quodeck.dll?" + c.query;
    quodeck::test::LogCapture log;
    Intake(probe);
    EXPECT_TRUE(log.Contains("PreprocessRequest query cmd="));
    // The mask must be there, which shows that the value was replaced and the line was still
    // written.
    EXPECT_TRUE(log.Contains("*****"));
    EXPECT_FALSE(log.Contains("SeCrEt"));
    // The search for the marker cannot see a secret that is still encoded, so the Base64 value is
    // looked for on its own.
    EXPECT_FALSE(log.Contains(c.base64));
  }
}

TEST_F(IntakeTest, TheSingleSignOnTokenIsOffTheThreadAfterTheRequest) {
  // Setting 50 on, and the bridge counts as loaded: the request's token goes onto the thread.
  std::string text = quodeck::test::SettingsTree::FixtureText("SWSettings.xml");
  // The two blanks and the tag are 19 characters long, so the item is inserted right behind the
  // tag and ahead of its line break. The file has to be written before Extension(), whose start
  // reads it.
  text.replace(text.find("  <GENERALSETTINGS>\n") + 19, 0, "    <ITEM ID=\"50\" DESCR=\"d\" VALUE=\"1\"/>\n");
  quodeck::test::WriteSingletonTree(tree_, text);
  Extension();
  // The flag can be set only now, as the settings object is created by the start.
  GetGeneralSettings()->m_bSSOLoaded = true;
  platform::security::TokenInfo user;
  user.user = "alice";
  user.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse(sample::kAlice.sid, user.userSid));
  HANDLE token = platform::security::CreateToken(user);
  // The thread starts once without a token and once with the host's. In both cases it must end as
  // it began, so simply reverting after the request would fail the second pass.
  for (bool impersonating : {false, true}) {
    SCOPED_TRACE(impersonating);
    platform::security::TokenInfo host;
    host.user = "IUSR";
    host.domain = "NT AUTHORITY";
    HANDLE hostToken = platform::security::CreateToken(host);
    if (impersonating) {
      ASSERT_TRUE(SetThreadToken(nullptr, hostToken));
    }
    Probe probe("cmd=show&fn=x");
    probe.context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
    // The user's token is offered through the control block, and LOGON_USER is not set. The name
    // alice in the log can thus come only from this token.
    probe.fake.token = token;
    quodeck::test::LogCapture log;
    Intake(probe);
    // This line and the next prove that the token really was on the thread during the request.
    // Without them the check afterwards would also pass if it had not been used at all.
    EXPECT_TRUE(log.Contains("SetThreadToken succeeded"));
    EXPECT_TRUE(log.Contains("Calculated hash based on AuthUser <quodeck\\alice>"));
    const auto after = platform::security::CurrentThreadToken();
    if (impersonating) {
      ASSERT_NE(after, nullptr);
      // The host's own identity is back, not merely some token.
      EXPECT_EQ(after->Info().user, "IUSR");
    } else {
      EXPECT_EQ(after, nullptr);
    }
    // The thread gives up the host's token before the handle is closed and before the next pass
    // begins.
    RevertToSelf();
    CloseHandle(hostToken);
  }
  CloseHandle(token);
}

// With the sample directory: who asks, from where.
class IdentityTest : public IntakeTest {
 protected:
  // The order matters: the tree must exist before the directory's configuration is written into
  // it, and the configuration must be reloaded before the extension starts, because the start
  // already reads from the directory.
  void SetUp() override {
    IntakeTest::SetUp();
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
    // bob reads Hebrew; the directory values live for the process in the cache component.
    ASSERT_TRUE(slapd_.AddLdif("dn: " + sample::kBob.Dn() +
                               "\nchangetype: modify\nreplace: msExchUserCulture\nmsExchUserCulture: he-IL\n-\n"))
        << slapd_.Error();
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component_), S_OK);
    // The shut-down drops directory values kept from an earlier test in this process, so that
    // bob's changed culture is read anew.
    component_->Shutdown();
    Extension();
    TrustFrontEnds("10.1.1.1");
    platform::security::TokenInfo alice;
    alice.user = "alice";
    alice.domain = "QUODECK";
    ASSERT_TRUE(platform::security::Sid::Parse(sample::kAlice.sid, alice.userSid));
    aliceToken_ = platform::security::CreateToken(alice);
  }
  void TearDown() override {
    // A failed ASSERT can leave a test while the thread still carries alice's token, so the thread
    // is reverted here before the token is closed.
    RevertToSelf();
    CloseHandle(aliceToken_);
    // The component is null when SetUp stopped early, for instance because slapd did not start.
    if (component_) component_->Shutdown();
    IntakeTest::TearDown();
    slapd_.Stop();
  }
  // A forward of `sid` from `remote`, on a thread impersonating alice or running as itself.
  void Forward(Probe& probe, const std::string& remote, const std::string& sid, bool withUri = true) {
    probe.context.variables["REMOTE_ADDR"] = remote;
    probe.context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
    probe.context.variables["HTTP_X_OWA_ProxySid"] = sid;
    if (withUri) probe.context.variables["HTTP_X_OWA_ProxyUri"] = "https://cas2.quodeck.test/owa";
    // Tests that build a CommonInfo themselves do not pass through the intake, so the settings are
    // entered in the request here.
    probe.request.pSettings = GetGeneralSettings();
  }

  quodeck::test::SlapdServer slapd_;
  platform::com::ComPtr<ICacheComponent> component_;
  HANDLE aliceToken_ = nullptr;
};

TEST_F(IdentityTest, OnlyAListedFrontEndForwardsAUserAndOnlyByAValidSid) {
  const std::string bob = platform::lsa::LogonDomain() + "\\bob";
  struct Case {
    const char* remote;
    std::string sid;
    bool uri;
    // The return value does not say whether the forward was accepted: it is false for bob's valid
    // forward and also when the URI is missing. The lookup kind tells them apart.
    bool result;
    std::string user;
    std::string userSid;
    // 6 means that the forwarded user was taken over, 8 that the user stays who he was.
    std::int32_t kind;
    bool keepsUri;  // a trusted front end's URI is kept, with or without a usable SID
  };
  const Case cases[] = {
      {"127.0.0.1", sample::kBob.sid, true, true, "QUODECK\\alice", sample::kAlice.sid, 8, false},
      {"10.1.1.2", sample::kBob.sid, true, true, "QUODECK\\alice", sample::kAlice.sid, 8, false},
      {"10.1.1.1", sample::kBob.sid, true, false, bob, sample::kBob.sid, 6, true},
      {"::ffff:10.1.1.1", sample::kBob.sid, true, false, bob, sample::kBob.sid, 6, true},
      {"10.1.1.1", sample::kBob.sid, false, false, "QUODECK\\alice", sample::kAlice.sid, 8, false},
      {"10.1.1.1", "S-1-5-21-bogus", true, true, "QUODECK\\alice", sample::kAlice.sid, 8, true},
      {"10.1.1.1", "S-1-5-21-1-2-3-4)(cn=*", true, true, "QUODECK\\alice", sample::kAlice.sid, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.sid);
    Probe probe("cmd=show");
    Forward(probe, c.remote, c.sid, c.uri);
    CommonInfo info(&probe.request);
    // The flag is computed here from the same address, as this test calls Process2NDCASLogon
    // directly.
    info.m_bTrustedFrontEnd = IsTrustedFrontEnd(c.remote);
    // Alice is entered beforehand, so the checks show both that bob replaces her and that a
    // refused forward leaves her name and SID alone.
    info.m_strLogonUser = "QUODECK\\alice";
    info.m_strUserSID = sample::kAlice.sid;
    EXPECT_EQ(info.Process2NDCASLogon(), c.result);
    EXPECT_EQ(info.m_strLogonUser, c.user);
    EXPECT_EQ(info.m_strUserSID, c.userSid);
    EXPECT_EQ(info.m_nLookupKind, c.kind);
    EXPECT_EQ(info.m_bProxied, c.kind == 6);
    EXPECT_EQ(info.m_strProxyUser, c.kind == 6 ? bob : "");
    EXPECT_EQ(info.m_strProxyURI, c.keepsUri ? "https://cas2.quodeck.test/owa" : "");
  }
}

TEST_F(IdentityTest, S4uOnlyOnAThreadWithoutTokenAndItsTokenIsClosed) {
  // The count is taken before the first pass and compared after the last, so a token handle left
  // open in either pass shows up.
  const std::size_t handles = platform::win32::OpenHandleCount();
  for (bool impersonating : {true, false}) {
    SCOPED_TRACE(impersonating);
    if (impersonating) {
      ASSERT_TRUE(SetThreadToken(nullptr, aliceToken_));
    }
    Probe probe("cmd=show");
    Forward(probe, "10.1.1.1", sample::kBob.sid);
    CommonInfo info(&probe.request);
    info.m_bTrustedFrontEnd = true;
    quodeck::test::LogCapture log;
    EXPECT_FALSE(info.Process2NDCASLogon());
    // This line is logged just when the thread already carries a token. In that case no S4U logon
    // is started, so the privilege is not checked either.
    EXPECT_EQ(log.Contains("Process2NDCASLogon TokenThread"), impersonating);
    // Without the act-as-system privilege the logon is not even tried.
    EXPECT_EQ(log.Contains("CheckProcessPrivilege failed"), !impersonating);
    // The thread keeps what it had.
    const auto after = platform::security::CurrentThreadToken();
    EXPECT_EQ(after != nullptr, impersonating);
    // The thread is reverted after each pass, or the second one would not run without a token.
    RevertToSelf();
  }
  EXPECT_EQ(platform::win32::OpenHandleCount(), handles);
}

TEST_F(IdentityTest, ProxyHeadersOfAnUntrustedClientChangeNeitherUserNorLanguage) {
  struct Case {
    const char* remote;
    const char* sid;
    const char* language;
    const char* hashedUser;
  };
  const std::string bob = platform::lsa::LogonDomain() + "\\bob";
  std::string bobLower = bob;
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // have. The lower-case copy has to outlive the table, which holds a pointer to its characters.
  for (char& ch : bobLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"127.0.0.1", sample::kBob.sid, "en", "quodeck\\alice"},
      {"10.1.1.1", "S-1-5-21-bogus", "en", "quodeck\\alice"},
      {"10.1.1.1", sample::kBob.sid, "he", bobLower.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.sid);
    // Alice's token stands for the user the web server has authenticated. No LOGON_USER is set, so
    // her name comes from the thread.
    ASSERT_TRUE(SetThreadToken(nullptr, aliceToken_));
    Probe probe("cmd=show&fn=x");
    Forward(probe, c.remote, c.sid);
    quodeck::test::LogCapture log;
    const std::string answer = Intake(probe);
    // "he" is the culture SetUp gave bob. Getting it for a refused forward would mean that the
    // headers alone had chosen whose directory entry is read.
    EXPECT_STREQ(probe.request.szLanguage, c.language);
    EXPECT_TRUE(log.Contains(std::string("Calculated hash based on AuthUser <") + c.hashedUser + ">"));
    // The number 32 also shows that the request got past the checks for browser, command and user,
    // which answer 66, 50 and 51.
    EXPECT_NE(answer.find("(32 - 0x0)"), std::string::npos) << answer;  // a show without its file
    RevertToSelf();
  }
}

// The owner is found in steps: the third part of the id is unescaped and decoded to a
// legacyExchangeDN, the directory gives the user principal name for it, and the hash is taken over
// that name.
TEST_F(IdentityTest, AnOumIdNamesTheOwnerByTheUserPrincipalNameOfItsLegacyExchangeDn) {
  // The Base64 travels %-escaped inside the id; the DN holds parentheses, kept literal.
  std::string encoded = B64(sample::kAlice.legacyExchangeDn);
  std::string escaped;
  // Of the Base64 characters, "=" and "+" are escaped here. A "." does not occur in Base64, so
  // splitting the id at its dots stays unambiguous.
  for (char c : encoded) escaped += c == '=' ? std::string("%3D") : c == '+' ? std::string("%2B") : std::string(1, c);
  Probe probe("");
  probe.context.variables["HTTP_COOKIE"] = "sessionid=SeCrEt";
  CommonInfo info(&probe.request);
  // The id goes straight into the parameter map without ParseQueryString, so the %-escapes are
  // still in it when CalculateUserHash reads it.
  info.m_mapParams.emplace("mid", to_ci_string("OUM.AAMk." + escaped + ".rest"));
  info.m_strLogonUser = "QUODECK\\bob";
  quodeck::test::LogCapture log;
  EXPECT_TRUE(Extension().CalculateUserHash(info));
  EXPECT_EQ(info.m_strOUMID, sample::kAlice.legacyExchangeDn);
  EXPECT_EQ(info.m_strUserHash, CQDUtil::Hash("quodeck\\bob"));
  // The owner's hash is over the mail-like name, the same form that a mailbox address in m65l64x
  // is hashed in. The user's hash stays that of bob, who is asking.
  EXPECT_EQ(info.m_strOwnerHash, CQDUtil::Hash("alice@quodeck.test"));
  EXPECT_FALSE(log.Contains("SeCrEt"));
}

// A directory the OWA configuration's reader found down at the start is not asked on a user's
// road: the page's language is the browser's at once, and the mailbox account of m65l64x is not
// looked up either. Once a read of the reader gets the directory's answer, the user's own
// language comes from the directory again.
TEST_F(IntakeTest, AUsersLanguageIsNotAskedOfADirectoryTheReaderFoundDown) {
  quodeck::test::SlapdServer slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.Error();
  ASSERT_TRUE(slapd.WriteDirectoryConfig(tree_.Root())) << slapd.Error();
  platform::config::Reload();
  // The server goes down before Extension() is called, so that the reader's very first read finds
  // no directory.
  ASSERT_TRUE(slapd.TakeDown()) << slapd.Error();
  Extension();
  CQDGeneralSettings* settings = GetGeneralSettings();
  ASSERT_NE(settings, nullptr);
  // This can be checked without a further wait because Extension() returns after the reader's
  // first read has ended.
  ASSERT_EQ(settings->OWADirectoryReach(), CQDGeneralSettings::DirectoryReach::kNoAnswer);

  platform::security::TokenInfo alice;
  alice.user = "alice";
  alice.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse(sample::kAlice.sid, alice.userSid));
  HANDLE token = platform::security::CreateToken(alice);
  // alice's own culture in the directory is en-US; her browser asks for French.
  const auto view = [&](const std::string& query, quodeck::test::LogCapture& log) {
    EXPECT_TRUE(SetThreadToken(nullptr, token));
    Probe probe(query);
    probe.context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
    probe.context.variables["HTTP_ACCEPT-LANGUAGE"] = "fr-CA";
    // The log is cleared for each request, so a message found later belongs to the latest view.
    log.Clear();
    Intake(probe);
    RevertToSelf();
    return std::string(probe.request.szLanguage);
  };
  struct Case {
    const char* query;
    // The message that must appear in the log. It tells a skipped lookup from one that was tried
    // and failed, which would lead to the same language.
    const char* notAsked;
  };
  const Case cases[] = {
      {"cmd=show&fn=x", "the directory is not asked now: it did not answer lately"},
      {"cmd=show&fn=x&m65l64x=bob%40quodeck.test", "the directory is not asked for the mailbox's account now"},
  };
  {
    quodeck::test::LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      // The browser's "fr-CA" is cut to "fr". Alice's own culture would give "en", so the result
      // shows which of the two sources was used.
      EXPECT_EQ(view(c.query, log), "fr");
      EXPECT_TRUE(log.Contains(c.notAsked)) << log.Text();
    }
  }

  // Back; the reader's next read (its interval passed on the process's clock) gets the answer.
  ASSERT_TRUE(slapd.BringBack()) << slapd.Error();
  // The process's clock is moved forward by the retry interval instead of sleeping. Without this
  // step the reader would not yet be due for another read.
  platform::process::AdvanceClock(static_cast<std::uint64_t>(kOWAConfigRetryInterval.count()));
  ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
  EXPECT_EQ(settings->OWADirectoryReach(), CQDGeneralSettings::DirectoryReach::kAnswers);
  {
    quodeck::test::LogCapture log;
    // The browser still asks for French, so "en" can come only from alice's directory entry.
    EXPECT_EQ(view("cmd=show&fn=x", log), "en");
    // The search text is the beginning shared by both messages in the table above, so neither of
    // them may appear.
    EXPECT_FALSE(log.Contains("the directory is not asked")) << log.Text();
  }
  CloseHandle(token);
  slapd.Stop();
}

}  // namespace
