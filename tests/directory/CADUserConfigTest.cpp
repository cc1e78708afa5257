// Per-user lookups against the real slapd of the test fixture.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "common/Log.h"
#include "directory/CADUserConfig.h"
#include "platform/security/Token.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using namespace quodeck::test;

class CADUserConfigTest : public DirectoryTestRoot {};

HRESULT Lookup(const std::string& value, DWORD type, const std::string& attribute, std::string& text) {
  CADUserConfig config;
  config.SetUserFilter(value, type);
  return config.GetProperty(attribute, text);
}

TEST(CADUserConfigFilter, EscapesEveryValueAndSendsSidsInBinary) {
  struct Case {
    std::string value;
    DWORD type;
    std::string filter;
  } cases[] = {
      {"we*)(x", 0, "(sAMAccountName=we\\2a\\29\\28x)"},
      {"a\\b", 1, "(userPrincipalName=a\\5cb)"},
      {std::string("n\0ul", 4), 2, "(name=n\\00ul)"},
      {"a@b.test", 3, "(proxyAddresses=SMTP:a@b.test)"},
      {"/o=Org/cn=(x)", 4, "(legacyExchangeDN=/o=Org/cn=\\28x\\29)"},
      {"/o=Org/cn=x", 5, "(proxyAddresses=x500:/o=Org/cn=x)"},
      {"S-1-5-32-544", 6, "(ObjectSID=\\01\\02\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00\\20\\02\\00\\00)"},
      {"S-1-5-32-544", 7,
       "(|(ObjectSID=\\01\\02\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00\\20\\02\\00\\00)"
       "(msExchMasterAccountSid=\\01\\02\\00\\00\\00\\00\\00\\05\\20\\00\\00\\00\\20\\02\\00\\00))"},
      {"not-a-sid*", 6, "(ObjectSID=not-a-sid\\2a)"},
      {"x", 99, "(sAMAccountName=x)"},
  };
  for (const Case& c : cases) {
    CADUserConfig config;
    config.SetUserFilter(c.value, c.type);
    EXPECT_EQ(config.m_strUserFilter, c.filter) << "type " << c.type;
  }
}

TEST_F(CADUserConfigTest, FindsTheUserByEveryFilterType) {
  const sample::User& a = sample::kAlice;
  struct Case {
    std::string value;
    DWORD type;
  } cases[] = {{a.sam, 0},  {a.upn, 1}, {a.cn, 2},  {a.smtp, 3},
               {a.legacyExchangeDn, 4}, {a.x500, 5}, {a.sid, 6}, {a.sid, 7}};
  for (const Case& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(Lookup(c.value, c.type, "sAMAccountName", text), S_OK) << "type " << c.type;
    EXPECT_EQ(text, "alice") << "type " << c.type;
  }
}

TEST_F(CADUserConfigTest, ReservedCharactersStayLiteral) {
  std::string text;
  ASSERT_EQ(Lookup(sample::kWeird.sam, 0, "userPrincipalName", text), S_OK);
  EXPECT_EQ(text, sample::kWeird.upn);
  ASSERT_EQ(Lookup(sample::kWeird.legacyExchangeDn, 4, "sAMAccountName", text), S_OK);
  EXPECT_EQ(text, sample::kWeird.sam);
  // As a wildcard "*" would match every user; escaped it matches none.
  text = "unchanged";
  EXPECT_TRUE(FAILED(Lookup("*", 0, "sAMAccountName", text)));
  EXPECT_TRUE(FAILED(Lookup("alice)(sAMAccountName=*", 0, "sAMAccountName", text)));
  EXPECT_EQ(text, "unchanged");
}

TEST_F(CADUserConfigTest, SidLookupPrefersTheOwnSidOverMasterAccounts) {
  std::string text;
  // alice by her own SID, and the room mailbox by its master account SID: alice wins.
  ASSERT_EQ(Lookup(sample::kAlice.sid, 7, "sAMAccountName", text), S_OK);
  EXPECT_EQ(text, "alice");
  ASSERT_EQ(Lookup(sample::kAlice.sid, 7, "objectSid", text), S_OK);
  EXPECT_EQ(text, sample::kAlice.sid);
  // A linked mailbox found only by its master account SID.
  ASSERT_EQ(Lookup(sample::kLinked.masterAccountSid, 7, "sAMAccountName", text), S_OK);
  EXPECT_EQ(text, "linked");
  // Type 6 matches the own SID only.
  text = "unchanged";
  EXPECT_TRUE(FAILED(Lookup(sample::kLinked.masterAccountSid, 6, "sAMAccountName", text)));
  EXPECT_EQ(text, "unchanged");
}

TEST_F(CADUserConfigTest, DecodesTypedValues) {
  struct Case {
    const sample::User* user;
    const char* attribute;
    std::string expected;
  } cases[] = {
      {&sample::kAlice, "objectSid", sample::kAlice.sid},
      {&sample::kAlice, "objectGUID", sample::kAlice.guid},
      {&sample::kBob, "msExchMailboxGUID", sample::kBob.MailboxGuid()},
      {&sample::kAlice, "msExchArchiveGUID", sample::kAlice.archiveGuid},
      {&sample::kAlice, "accountExpires", "  Never Expires"},
      {&sample::kBob, "accountExpires", ""},  // 0 adds nothing, and still counts as read
      {&sample::kWeird, "accountExpires", "1/1/2024"},
      {&sample::kAlice, "pwdLastSet", "1/1/2024"},
      {&sample::kAlice, "uSNChanged", ""},  // a large integer that is not a time: logged only
      {&sample::kAlice, "whenCreated", "1/1/2024 12:30:00 PM"},
      {&sample::kAlice, "msExchHideFromAddressLists", "TRUE"},
      {&sample::kAlice, "userAccountControl", "512"},
      {&sample::kAlice, "legacyExchangeDN", sample::kAlice.legacyExchangeDn},
  };
  for (const Case& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(Lookup(c.user->sam, 0, c.attribute, text), S_OK) << c.attribute;
    EXPECT_EQ(text, c.expected) << c.attribute;
  }
  std::string groups;
  ASSERT_EQ(Lookup(sample::kAlice.sam, 0, "memberOf", groups), S_OK);
  for (const char* g : sample::kAlice.groups) EXPECT_NE(groups.find(std::string("cn=") + g), std::string::npos) << groups;
  EXPECT_EQ(std::count(groups.begin(), groups.end(), ';'), 2) << groups;
}

TEST_F(CADUserConfigTest, RepeatedLookupIsServedFromTheObject) {
  CADUserConfig config;
  config.SetUserFilter("bob", 0);
  std::string text;
  ASSERT_EQ(config.GetProperty("userPrincipalName", text), S_OK);
  EXPECT_EQ(text, sample::kBob.upn);
  slapd_.Stop();  // a second search could only fail now
  text.clear();
  EXPECT_EQ(config.GetProperty("userPrincipalName", text), S_OK);
  EXPECT_EQ(text, sample::kBob.upn);
  // Names compare byte-wise: another letter case searches again, and fails with no server.
  text = "unchanged";
  EXPECT_TRUE(FAILED(config.GetProperty("userprincipalname", text)));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(config.m_mapProps.size(), 1u);
}

TEST_F(CADUserConfigTest, TwoMatchesFail) {
  std::string text = "unchanged";
  EXPECT_EQ(Lookup("shared@quodeck.test", 3, "sAMAccountName", text), E_FAIL);
  EXPECT_EQ(text, "unchanged");
}

TEST_F(CADUserConfigTest, MissingAttributeOrUserFailsAndIsNotRemembered) {
  CADUserConfig config;
  config.SetUserFilter("bob", 0);
  std::string text = "unchanged";
  EXPECT_EQ(config.GetProperty("msExchMasterAccountSid", text), E_FAIL);
  EXPECT_EQ(text, "unchanged");
  EXPECT_TRUE(config.m_mapProps.empty());
  config.SetUserFilter("nobody", 0);
  EXPECT_EQ(config.GetProperty("sAMAccountName", text), E_FAIL);
  EXPECT_EQ(text, "unchanged");
}

TEST_F(CADUserConfigTest, OverLongFilterIsRefusedNotCut) {
  CADUserConfig config;
  // 40 + 2 + 1 characters of frame, the rest is the term: 519 in all.
  const std::size_t frame = config.m_strBaseFilter.size() + 3;
  config.m_strUserFilter = "(sAMAccountName=" + std::string(CADUserConfig::kMaxFilterLength - frame - 17 + 1, 'a') + ")";
  std::string text = "unchanged";
  EXPECT_EQ(config.GetProperty("sAMAccountName", text), E_INVALIDARG);
  EXPECT_EQ(text, "unchanged");
}

TEST_F(CADUserConfigTest, SearchesAsTheProcessAndRestoresTheThreadToken) {
  platform::security::TokenInfo info;
  info.user = "alice";
  info.domain = sample::kDomain;
  HANDLE token = platform::security::CreateToken(info);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  std::string text;
  EXPECT_EQ(Lookup("alice", 0, "sAMAccountName", text), S_OK);
  auto current = platform::security::CurrentThreadToken();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Info().user, "alice");
  RevertToSelf();
  CloseHandle(token);
}

TEST_F(CADUserConfigTest, ServerDownOrRefusedPasswordFileFails) {
  // A password file others can read is refused before anything is sent.
  ASSERT_EQ(::chmod((root_ / "var" / "directory.secret").c_str(), 0644), 0);
  std::string text = "unchanged";
  EXPECT_EQ(Lookup("alice", 0, "sAMAccountName", text), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
  ASSERT_EQ(::chmod((root_ / "var" / "directory.secret").c_str(), 0600), 0);
  EXPECT_EQ(Lookup("alice", 0, "sAMAccountName", text), S_OK);
  slapd_.Stop();
  text = "unchanged";
  EXPECT_EQ(Lookup("alice", 0, "sAMAccountName", text), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_EQ(text, "unchanged");
}

}  // namespace

namespace {

TEST_F(CADUserConfigTest, FailuresAreTracedWithoutThePassword) {
  quodeck::test::LogCapture capture;
  std::string text;
  EXPECT_EQ(Lookup("bob", 0, "msExchMasterAccountSid", text), E_FAIL);
  bool noProperty = false;
  for (const std::string& l : capture.Lines()) noProperty = noProperty || l.find("Count = 0 Error! No property was found") != std::string::npos;
  EXPECT_TRUE(noProperty);

  const std::string wrong = "Wr0ng-Pa55";
  ASSERT_TRUE(quodeck::test::WriteSecretFile(root_ / "var" / "directory.secret", wrong));
  // The password file is read when a connection is made: the kept one goes with the restart.
  ASSERT_TRUE(slapd_.Restart()) << slapd_.Error();
  capture.Clear();
  EXPECT_EQ(Lookup("bob", 0, "sAMAccountName", text), HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE));
  EXPECT_FALSE(capture.Lines().empty());
  for (const std::string& l : capture.Lines()) {
    EXPECT_EQ(l.find(wrong), std::string::npos) << l;
    EXPECT_EQ(l.find(sample::kServicePassword), std::string::npos) << l;
  }
}

}  // namespace
