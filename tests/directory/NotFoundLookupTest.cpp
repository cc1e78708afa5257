// Per-user lookups of users the directory does not know, against the fixture's slapd, whose
// monitor counts the searches: a not-found answer is searched once per lifetime of the
// not-found cache, a user added meanwhile is found after it, and failures that are no answer
// (no server, several entries) are searched again every time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "directory/CADUserConfig.h"
#include "directory/NotFoundCache.h"
#include "platform/win32/Errors.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/DirectoryTestRoot.h"

namespace {

using quodeck::directory::NotFoundCache;
namespace sample = quodeck::test::sample;

class NotFoundLookupTest : public quodeck::test::DirectoryTestRoot {
 protected:
  void SetUp() override {
    DirectoryTestRoot::SetUp();
    if (HasFatalFailure()) return;
    // A first lookup reads the server's attribute types: not counted below.
    std::string text;
    ASSERT_EQ(Lookup("alice", 0, "sAMAccountName", text), S_OK);
  }

  // One lookup as the settings make it: a new object, the filter, one attribute.
  HRESULT Lookup(const std::string& value, DWORD type, const std::string& attribute, std::string& text,
                 int configType = 0) {
    CADUserConfig config;
    config.m_notFoundCache = &cache_;
    config.m_nConfigType = configType;
    config.SetUserFilter(value, type);
    return config.GetProperty(attribute, text);
  }

  // The searches slapd started from the last call on (the readings themselves not counted).
  long long SearchesSince(long long& mark) {
    const long long now = slapd_.SearchesStarted();
    EXPECT_GE(now, 0) << slapd_.Error();
    const long long made = now - mark - 1;  // this reading counts itself
    mark = now;
    return made;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  NotFoundCache cache_{NotFoundCache::kCapacity, NotFoundCache::kLifetime, [this] { return now_; }};
};

TEST_F(NotFoundLookupTest, UnknownUserIsSearchedOncePerLifetimeAndFoundOnceAdded) {
  long long mark = slapd_.SearchesStarted();
  ASSERT_GE(mark, 0) << slapd_.Error();
  for (int i = 0; i < 20; ++i) {
    std::string text = "unchanged";
    EXPECT_EQ(Lookup("newcomer", 0, "msExchUserCulture", text), E_FAIL);
    EXPECT_EQ(text, "unchanged");
  }
  EXPECT_EQ(SearchesSince(mark), 1);

  // The user is added to the directory: still the remembered answer until the lifetime ends.
  ASSERT_TRUE(slapd_.AddLdif(std::string("dn: CN=Newcomer,CN=Users,") + sample::kBaseDn +
                             "\nobjectClass: user\ncn: Newcomer\nsAMAccountName: newcomer\n"
                             "objectCategory: person\nmsExchUserCulture: de-DE\n"))
      << slapd_.Error();
  SearchesSince(mark);
  std::string text;
  now_ += NotFoundCache::kLifetime - std::chrono::seconds(1);
  EXPECT_EQ(Lookup("newcomer", 0, "msExchUserCulture", text), E_FAIL);
  EXPECT_EQ(SearchesSince(mark), 0);
  now_ += std::chrono::seconds(1);
  ASSERT_EQ(Lookup("newcomer", 0, "msExchUserCulture", text), S_OK);
  EXPECT_EQ(text, "de-DE");
  EXPECT_EQ(SearchesSince(mark), 1);

  // A user still unknown after the lifetime costs one more search, then none again.
  EXPECT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  now_ += NotFoundCache::kLifetime;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  EXPECT_EQ(SearchesSince(mark), 2);
}

TEST_F(NotFoundLookupTest, KnownUserWithoutTheAttributeIsANotFoundAnswerOfItsOwn) {
  long long mark = slapd_.SearchesStarted();
  std::string text = "unchanged";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Lookup("bob", 0, "msExchMasterAccountSid", text), E_FAIL);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(SearchesSince(mark), 1);
  // Another attribute, filter or configuration type is another lookup.
  ASSERT_EQ(Lookup("bob", 0, "sAMAccountName", text), S_OK);
  EXPECT_EQ(Lookup("bob", 0, "msExchMasterAccountSid", text, 1), E_FAIL);
  EXPECT_EQ(Lookup(sample::kBob.upn, 1, "msExchMasterAccountSid", text), E_FAIL);
  EXPECT_EQ(SearchesSince(mark), 3);
  EXPECT_EQ(cache_.Size(), 3u);
}

TEST_F(NotFoundLookupTest, FailuresThatAreNoAnswerAreSearchedAgain) {
  long long mark = slapd_.SearchesStarted();
  std::string text;
  // Several entries selected: the directory answered, but not "nothing".
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Lookup("shared@quodeck.test", 3, "sAMAccountName", text), E_FAIL);
  EXPECT_EQ(SearchesSince(mark), 2);
  EXPECT_EQ(cache_.Size(), 0u);

  // No server: each lookup fails as such, and none is remembered; once the server is back the
  // lookup searches and its not-found answer is kept.
  ASSERT_TRUE(slapd_.Restart([&] {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    }
    EXPECT_EQ(cache_.Size(), 0u);
  })) << slapd_.Error();
  mark = slapd_.SearchesStarted();
  EXPECT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  EXPECT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  EXPECT_EQ(SearchesSince(mark), 1);
  EXPECT_EQ(cache_.Size(), 1u);
}

TEST_F(NotFoundLookupTest, RememberedAnswerTracesTheFailureLine) {
  std::string text;
  ASSERT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  quodeck::test::LogCapture capture;
  ASSERT_EQ(Lookup("nobody", 0, "msExchUserCulture", text), E_FAIL);
  bool traced = false;
  for (const std::string& line : capture.Lines()) {
    traced = traced || (line.find("CADUserConfig failed to get AD user (sAMAccountName=nobody) Prop msExchUserCulture "
                                  "hr: 0x80004005") != std::string::npos &&
                        line.find("not-found cache") != std::string::npos);
  }
  EXPECT_TRUE(traced);
}

}  // namespace
