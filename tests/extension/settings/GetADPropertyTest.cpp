// A user's directory attributes through the settings object: the cache component in front of
// the real slapd of the test fixture, on a fixture install tree.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "abi/ICacheComponent.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SingletonTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace sample = quodeck::test::sample;
using quodeck::test::InstallTree;

// Cookie values that must never reach the trace or an event.
constexpr char kContext[] = "SeCrEt-ctx-7731";
constexpr char kSession[] = "SeCrEt-sid-4412";
const std::string kCookies = std::string("a=1; UserContext=") + kContext + "; sessionid=" + kSession;

constexpr char kBaseFilter[] = "(&(objectClass=user)(objectCategory=person)";

class GetADPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();

    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component_), S_OK);
    component_->Shutdown();  // the caches live for the process: start empty
    ASSERT_TRUE(settings_.Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
    // The start's read of the OWA configuration runs on a thread of its own: it has ended.
    ASSERT_TRUE(settings_.NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    // The log set-up has run; from here on the trace is captured (and switched on).
    log_ = std::make_unique<quodeck::test::LogCapture>();
    events_ = std::make_unique<platform::eventlog::ScopedRecordingSink>();
  }

  void TearDown() override {
    // Whatever a test did, no cookie value reached the trace or an event.
    if (log_) {
      EXPECT_FALSE(log_->Contains("SeCrEt"));
      for (const std::string& line : log_->Lines()) EXPECT_EQ(line.find("SeCrEt"), std::string::npos) << line;
    }
    if (events_) {
      for (const auto& record : (*events_)->Records())
        for (const std::string& text : record.strings) EXPECT_EQ(text.find("SeCrEt"), std::string::npos) << text;
    }
    events_.reset();
    log_.reset();
    settings_.Uninitialize();
    if (component_) component_->Shutdown();
    slapd_.Stop();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  // Replaces one attribute of a sample user in the directory.
  void Change(const sample::User& user, const std::string& attribute, const std::string& value) {
    ASSERT_TRUE(slapd_.AddLdif("dn: " + user.Dn() + "\nchangetype: modify\nreplace: " + attribute + "\n" + attribute +
                               ": " + value + "\n-\n"))
        << slapd_.Error();
  }

  // The value the cache component holds under (key, session, property), or "<none>".
  std::string Cached(const std::u16string& key, const std::u16string& session, const std::u16string& property) {
    platform::com::Bstr value;
    EXPECT_EQ(component_->GetItem(key, session, property, &value, std::u16string(u"ADUserConfig")), S_OK);
    return value ? platform::com::Utf16ToUtf8(*value) : "<none>";
  }

  void ResetCache() {
    component_->DestroyCache(std::u16string(u"ADUserConfig"));
    ASSERT_TRUE(settings_.m_Cache.CreateCache());
  }

  bool Logged(const std::string& fragment) const { return log_->Contains(fragment); }

  std::vector<platform::eventlog::EventRecord> ErrorEvents() const {
    std::vector<platform::eventlog::EventRecord> errors;
    for (const auto& record : (*events_)->Records())
      if (record.type == EVENTLOG_ERROR_TYPE) errors.push_back(record);
    return errors;
  }

  InstallTree tree_;
  quodeck::test::SlapdServer slapd_;
  platform::com::ComPtr<ICacheComponent> component_;
  CQDGeneralSettings settings_;
  std::unique_ptr<quodeck::test::LogCapture> log_;
  std::unique_ptr<platform::eventlog::ScopedRecordingSink> events_;
};

TEST_F(GetADPropertyTest, SecondReadComesFromTheCacheUntilTheUserIsDropped) {
  std::string value;
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\Alice", "displayName", value, kCookies, "", true, 8), S_OK);
  EXPECT_EQ(value, "Alice Smith");
  EXPECT_TRUE(Logged("Get property from AD successfull, Value: Alice Smith"));
  EXPECT_TRUE(Logged("Get property from cache, User: QUODECK\\Alice, SessionId: , Parameter Name: displayName"));
  // Stored under the canonical identity and the UserContext cookie.
  EXPECT_EQ(Cached(u"quodeck\\alice", u"SeCrEt-ctx-7731", u"displayName"), "Alice Smith");

  // The directory changes; the cached value still answers, also for the other spellings of
  // the same logon.
  Change(sample::kAlice, "displayName", "Alice Changed");
  log_->Clear();
  for (const char* user : {"QUODECK\\Alice", "quodeck\\ALICE", "QUODECK/alice"}) {
    value.clear();
    ASSERT_EQ(settings_.GetADProperty(user, "displayName", value, kCookies, "", true, 8), S_OK) << user;
    EXPECT_EQ(value, "Alice Smith") << user;
  }
  EXPECT_TRUE(Logged("Get property from cache successfull, Value: Alice Smith !"));
  EXPECT_FALSE(Logged("FindUsers"));

  // Another session of the same user reads the directory.
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\alice", "displayName", value, "UserContext=SeCrEt-other", "", true, 8),
            S_OK);
  EXPECT_EQ(value, "Alice Changed");

  // Dropping the logon user's entries (what an OWA options save does) reaches every session.
  ASSERT_EQ(component_->InvalidateItem(std::u16string(u"quodeck\\alice"), std::u16string(u"ADUserConfig")), S_OK);
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\Alice", "displayName", value, kCookies, "", true, 8), S_OK);
  EXPECT_EQ(value, "Alice Changed");

  // With the directory gone the cache still answers.
  slapd_.Stop();
  value.clear();
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\Alice", "displayName", value, kCookies, "", true, 8), S_OK);
  EXPECT_EQ(value, "Alice Changed");
  EXPECT_TRUE(ErrorEvents().empty());
}

TEST_F(GetADPropertyTest, TheFormOfTheNameChoosesTheFilter) {
  const sample::User& a = sample::kAlice;
  struct Case {
    std::string user;
    std::string identity;
    DWORD kind;
    std::string filter;  // the user filter the directory is searched with
  } cases[] = {
      // No cookies, no identity, kind 8: the account name, its user part the session key.
      {"QUODECK\\alice", "", 8, "(sAMAccountName=alice)"},
      {"alice@quodeck.test", "", 8, "(proxyAddresses=SMTP:alice@quodeck.test)"},
      {a.legacyExchangeDn, "", 8,
       "(legacyExchangeDN=/o=Quodeck/ou=Exchange Administrative Group \\28FYDIBOHF23SPDLT\\29/cn=Recipients/cn=alice)"},
      // An identity: own SID or master account, in binary; alice's own SID wins over the room
      // mailbox whose master account she is. The kind does not matter then.
      {"QUODECK\\alice", a.sid, 1,
       "(|(ObjectSID=\\01\\05\\00\\00\\00\\00\\00\\05\\15\\00\\00\\00"},
      // With an identity an address still chooses the SMTP proxy address.
      {"alice@quodeck.test", a.sid, 0, "(proxyAddresses=SMTP:alice@quodeck.test)"},
  };
  for (const Case& c : cases) {
    ResetCache();
    log_->Clear();
    std::string value = "unchanged";
    ASSERT_EQ(settings_.GetADProperty(c.user, "sAMAccountName", value, "", c.identity, true, c.kind), S_OK)
        << c.user;
    EXPECT_EQ(value, "alice") << c.user;
    EXPECT_TRUE(Logged(std::string(kBaseFilter) + c.filter)) << c.user;
  }
  // DOMAIN\alice without cookies, no identity, kind 8: the key is the logon user in lower
  // case, the session and the filter value its user part.
  ResetCache();
  log_->Clear();
  std::string found;
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\alice", "sAMAccountName", found, "", "", true, 8), S_OK);
  EXPECT_TRUE(Logged(std::string(kBaseFilter) + "(sAMAccountName=alice))"));
  EXPECT_EQ(Cached(u"quodeck\\alice", u"alice", u"sAMAccountName"), "alice");
  EXPECT_TRUE(Logged("Warning!: couldn't retrieve cookie or the cookie (UserContext=) value is empty"));
  EXPECT_TRUE(Logged("Warning!: couldn't retrieve cookie or the cookie (sessionid=) value is empty"));

  // With the sessionid cookie alone, it is the session.
  ResetCache();
  std::string value;
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\bob", "sAMAccountName", value, "sessionid=SeCrEt-s1; x=2", "", true, 8),
            S_OK);
  EXPECT_EQ(Cached(u"quodeck\\bob", u"SeCrEt-s1", u"sAMAccountName"), "bob");

  // An empty identity with a kind other than 8 compares with an empty value: no user, and
  // nothing cached.
  value = "unchanged";
  EXPECT_TRUE(FAILED(settings_.GetADProperty("QUODECK\\bob", "displayName", value, "", "", false, 1)));
  EXPECT_EQ(value, "unchanged");
  EXPECT_EQ(Cached(u"quodeck\\bob", u"bob", u"displayName"), "<none>");
}

TEST_F(GetADPropertyTest, ReservedCharactersStayLiteral) {
  // A name holding "*)(" finds exactly that user.
  std::string value;
  ASSERT_EQ(settings_.GetADProperty(std::string("QUODECK\\") + sample::kWeird.sam, "userPrincipalName", value, "",
                                    "", false, 8),
            S_OK);
  EXPECT_EQ(value, sample::kWeird.upn);
  EXPECT_TRUE(Logged("(sAMAccountName=carol\\2a\\29\\28)"));

  // Written into a filter as they stand these would match other users; escaped they match none.
  for (const std::string user : {"QUODECK\\*", "QUODECK\\alice)(sAMAccountName=*", "QUODECK\\*)(", "*)(@x.test"}) {
    value = "unchanged";
    EXPECT_TRUE(FAILED(settings_.GetADProperty(user, "sAMAccountName", value, "", "", false, 8))) << user;
    EXPECT_EQ(value, "unchanged") << user;
  }
  // An identity that is no SID is escaped too.
  value = "unchanged";
  EXPECT_TRUE(FAILED(settings_.GetADProperty("QUODECK\\alice", "sAMAccountName", value, "", "*)(x=*", false, 7)));
  EXPECT_EQ(value, "unchanged");
  EXPECT_TRUE(Logged("(|(ObjectSID=\\2a\\29\\28x=\\2a)(msExchMasterAccountSid=\\2a\\29\\28x=\\2a))"));
  EXPECT_TRUE(ErrorEvents().empty());
}

TEST_F(GetADPropertyTest, AnAddressIsRetriedAsSmtpProxyAddress) {
  // Kind 1 without an identity finds nobody; the name holds "@", so its SMTP address is tried.
  std::string value;
  ASSERT_EQ(settings_.GetADProperty("bob@quodeck.test", "displayName", value, kCookies, "", true, 1), S_OK);
  EXPECT_EQ(value, "Bob Jones");
  EXPECT_TRUE(Logged(std::string(kBaseFilter) + "(userPrincipalName=)"));
  EXPECT_TRUE(Logged(std::string(kBaseFilter) + "(proxyAddresses=SMTP:bob@quodeck.test)"));
  EXPECT_EQ(Cached(u"bob@quodeck.test", u"SeCrEt-ctx-7731", u"displayName"), "Bob Jones");
  EXPECT_TRUE(ErrorEvents().empty());

  // Without "@" there is no second try.
  log_->Clear();
  value = "unchanged";
  EXPECT_TRUE(FAILED(settings_.GetADProperty("QUODECK\\bob", "displayName", value, kCookies, "", false, 1)));
  EXPECT_FALSE(Logged("proxyAddresses"));
  EXPECT_EQ(value, "unchanged");
}

TEST_F(GetADPropertyTest, FailuresWriteOneEventWithoutTheSession) {
  std::string value = "unchanged";
  HRESULT hr = settings_.GetADProperty("nobody@quodeck.test", "displayName", value, kCookies, "", true, 1);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(value, "unchanged");
  auto errors = ErrorEvents();
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_FALSE(errors[0].strings.empty());
  const std::string& text = errors[0].strings[0];
  EXPECT_NE(text.find("displayName"), std::string::npos) << text;
  EXPECT_NE(text.find("nobody"), std::string::npos) << text;
  EXPECT_EQ(errors[0].eventId, EVENT_ID_MESSAGE);

  // Without the flag: no event.
  (*events_)->Clear();
  EXPECT_TRUE(FAILED(settings_.GetADProperty("QUODECK\\nobody", "displayName", value, kCookies, "", false, 8)));
  EXPECT_TRUE((*events_)->Records().empty());

  // No user in the name: a failure, the value untouched, no search.
  log_->Clear();
  for (const std::string user : {"", "QUODECK\\", "@quodeck.test"}) {
    EXPECT_EQ(settings_.GetADProperty(user, "displayName", value, kCookies, "", true, 8), E_INVALIDARG) << user;
    EXPECT_EQ(value, "unchanged");
  }
  EXPECT_FALSE(Logged("FindUsers"));
  EXPECT_TRUE((*events_)->Records().empty());

  // A value the cache refuses is still returned; the event names it, never the session.
  component_->DestroyCache(std::u16string(u"ADUserConfig"));
  ASSERT_EQ(settings_.GetADProperty("QUODECK\\bob", "displayName", value, kCookies, "", true, 8), S_OK);
  EXPECT_EQ(value, "Bob Jones");
  errors = ErrorEvents();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].strings.at(0).find("displayName of user bob in the cache. Value: Bob Jones"), std::string::npos)
      << errors[0].strings.at(0);
}

TEST_F(GetADPropertyTest, RepeatedFailureIsAnsweredWithoutASearchAndReportedAlike) {
  // Kind 1 with "@": the user principal name, then the SMTP address; neither finds anybody.
  std::string value = "unchanged";
  long long searches = slapd_.SearchesStarted();
  ASSERT_GE(searches, 0) << slapd_.Error();
  const HRESULT first = settings_.GetADProperty("newcomer@quodeck.test", "displayName", value, kCookies, "", true, 1);
  EXPECT_TRUE(FAILED(first));
  ASSERT_EQ(ErrorEvents().size(), 1u);
  long long now = slapd_.SearchesStarted();
  EXPECT_EQ(now - searches - 1, 2);  // both forms searched (the reading counts itself)
  searches = now;

  // Again, in another session: the same failure and the same one event, with no search.
  (*events_)->Clear();
  log_->Clear();
  const std::string otherCookies = "UserContext=other-ctx";
  EXPECT_EQ(settings_.GetADProperty("newcomer@quodeck.test", "displayName", value, otherCookies, "", true, 1), first);
  EXPECT_EQ(value, "unchanged");
  const auto errors = ErrorEvents();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].strings.at(0).find("displayName of user newcomer"), std::string::npos) << errors[0].strings.at(0);
  EXPECT_FALSE(Logged("FindUsers"));
  EXPECT_TRUE(Logged("not-found cache"));
  // Without the flag: the same failure, no event.
  (*events_)->Clear();
  EXPECT_EQ(settings_.GetADProperty("newcomer@quodeck.test", "displayName", value, kCookies, "", false, 1), first);
  EXPECT_TRUE((*events_)->Records().empty());
  now = slapd_.SearchesStarted();
  EXPECT_EQ(now - searches - 1, 0);
}

TEST_F(GetADPropertyTest, LanguageFromTheDirectoryElseFromTheBrowser) {
  Change(sample::kBob, "msExchUserCulture", "fr-CA,en-US");
  std::string code;
  LANGID langId = 0;
  ASSERT_TRUE(settings_.DetectUserLanguage("QUODECK\\bob", "de-DE", code, langId, kCookies, "", 8));
  std::string tag = "fr-CA";
  LANGID frCA = 0;
  ASSERT_TRUE(settings_.FindLanguageID(tag, frCA));
  EXPECT_EQ(langId, frCA);
  EXPECT_EQ(code, "fr");
  EXPECT_TRUE(Logged("DetectUserLanguage User: QUODECK\\bob Language: fr"));

  // alice's culture is en-US.
  ASSERT_TRUE(settings_.DetectUserLanguage("QUODECK\\alice", "de-DE", code, langId, kCookies, "", 8));
  EXPECT_EQ(code, "en");

  // No such user: the browser's language, and no event.
  std::string browserCode;
  LANGID browserId = 0;
  const bool browser = settings_.GetBrowserLanguage("de-DE,en;q=0.5", browserCode, browserId);
  ASSERT_TRUE(browser);
  code.clear();
  EXPECT_EQ(settings_.DetectUserLanguage("QUODECK\\nobody", "de-DE,en;q=0.5", code, langId, kCookies, "", 8),
            browser);
  EXPECT_EQ(code, browserCode);
  EXPECT_EQ(langId, browserId);
  EXPECT_EQ(code, "de");
  EXPECT_TRUE(Logged("DetectUserLanguage failed and goes with Browser language"));
  EXPECT_TRUE((*events_)->Records().empty());

  // Nothing from the directory and nothing usable from the browser: English and false.
  EXPECT_FALSE(settings_.DetectUserLanguage("QUODECK\\nobody", "xx-YY", code, langId, "", "", 8));
  EXPECT_EQ(code, "en");
}

}  // namespace
