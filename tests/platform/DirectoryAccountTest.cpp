// The directory lookup behind S4U logon tokens: who a user principal name is in the sample
// directory, and what the lookup refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/directory/LdapConnection.h"
#include "platform/lsa/AccountResolver.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using platform::lsa::Account;
using platform::lsa::DirectoryAccount;

// Sorted, because the order in which a lookup returns groups is not part of what the tests check.
std::vector<std::string> SidTexts(const std::vector<platform::security::Sid>& sids) {
  std::vector<std::string> texts;
  for (const auto& sid : sids) texts.push_back(sid.ToString());
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The expected side of the group comparison: each of the user's group names is looked up by cn
// among the sample groups and replaced by that group's SID. A name that matches no sample group
// adds nothing. The order is the same as in SidTexts, so the two vectors compare directly.
std::vector<std::string> GroupSids(const sample::User& user) {
  std::vector<std::string> texts;
  for (const char* name : user.groups)
    for (const sample::Group* group : sample::kGroups)
      if (std::string(name) == group->cn) texts.push_back(group->sid);
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A refused lookup must leave no identity behind. Callers put "stale" in the user name first where
// they want to see that old content is cleared and not merely left alone.
void ExpectEmpty(const Account& account) {
  EXPECT_TRUE(account.user.empty());
  EXPECT_TRUE(account.domain.empty());
  EXPECT_TRUE(account.sid.subAuthorities.empty());
  EXPECT_TRUE(account.groups.empty());
}

class DirectoryAccountTest : public quodeck::test::DirectoryTestRoot {};

TEST_F(DirectoryAccountTest, ReadsTheUsersSidAccountNameAndGroups) {
  struct Case {
    std::string upn;
    const sample::User* user;
  } cases[] = {
      {"alice@quodeck.test", &sample::kAlice},
      {"ALICE@QUODECK.TEST", &sample::kAlice},  // the directory compares names without case
      {"bob@quodeck.test", &sample::kBob},
      {"carol@quodeck.test", &sample::kWeird},  // an account name holding "*)("
  };
  for (const auto& c : cases) {
    Account account;
    account.user = "stale";
    // The second argument names someone else on purpose: the account must come from the first name
    // only.
    ASSERT_EQ(DirectoryAccount(c.upn, "ignored@QUODECK.TEST", account), STATUS_SUCCESS) << c.upn;
    EXPECT_EQ(account.user, c.user->sam) << c.upn;
    EXPECT_TRUE(account.domain.empty()) << "the Kerberos settings name the domain";
    EXPECT_EQ(account.sid.ToString(), c.user->sid) << c.upn;
    EXPECT_EQ(SidTexts(account.groups), GroupSids(*c.user)) << c.upn;
  }
}

TEST_F(DirectoryAccountTest, NamesOutsideTheDirectoryFindNoUser) {
  // The name with a zero byte is built with its length, 18 characters of alice's name plus the
  // zero and the star. Without the 20 the string would end at the zero and simply be alice, who
  // exists.
  const std::string cases[] = {
      "nobody@quodeck.test",
      "",
      // Filter syntax in the name stays literal: unescaped, each of these would match alice
      // or every user.
      "*",
      "alice*",
      "*)(userPrincipalName=*",
      "alice@quodeck.test)(objectClass=*",
      "alice@quodeck.test)(|(objectClass=*",
      "alice\\2a",
      std::string("alice@quodeck.test\0*", 20),
      std::string(1025, 'a'),  // longer than a directory name can be
  };
  for (const auto& upn : cases) {
    Account account;
    account.user = "stale";
    EXPECT_EQ(DirectoryAccount(upn, "", account), STATUS_NO_SUCH_USER) << upn;
    ExpectEmpty(account);
  }
}

// The twin's principal name differs from alice's only in case, so the directory matches both
// entries. The lookup must not pick one of them: it fails with a status other than the one for an
// unknown name.
TEST_F(DirectoryAccountTest, ANameOfTwoEntriesIsRefused) {
  ASSERT_TRUE(slapd_.AddLdif("dn: CN=Alice Twin,CN=Users,DC=quodeck,DC=test\nobjectClass: user\ncn: Alice Twin\n"
                             "sAMAccountName: alicetwin\nuserPrincipalName: Alice@Quodeck.Test\n"
                             "objectCategory: person\n"
                             "objectSid:: AQUAAAAAAAUVAAAA3PTcO4M9K0aCi6YoZwQAAA==\n\n"))  // ...-1127
      << slapd_.Error();
  Account account;
  EXPECT_EQ(DirectoryAccount("alice@quodeck.test", "", account), STATUS_LOGON_FAILURE);
  ExpectEmpty(account);
  // Other names are unaffected.
  EXPECT_EQ(DirectoryAccount("bob@quodeck.test", "", account), STATUS_SUCCESS);
  EXPECT_EQ(account.user, "bob");
}

// The order gives each failure its own status. First the configuration still names a directory but
// the server is stopped; then the configuration names none. The server stays stopped for the
// second call, so the changed status shows that missing settings are noticed before a connection
// is tried.
TEST_F(DirectoryAccountTest, ADirectoryThatCannotBeReachedOrIsNotConfiguredFails) {
  Account account;
  slapd_.Stop();
  EXPECT_EQ(DirectoryAccount("alice@quodeck.test", "", account), STATUS_NO_LOGON_SERVERS);
  ExpectEmpty(account);

  { std::ofstream(root_ / "platform.xml") << "<platform/>\n"; }
  platform::config::Reload();
  EXPECT_EQ(DirectoryAccount("alice@quodeck.test", "", account), STATUS_NO_SUCH_DOMAIN);
  ExpectEmpty(account);
}

TEST_F(DirectoryAccountTest, TheDefaultResolverIsTheDirectory) {
  // Null selects the built-in resolver, so ResolveAccount has to give the same answer as the
  // directory lookup.
  platform::lsa::SetAccountResolver(nullptr);
  Account account;
  ASSERT_EQ(platform::lsa::ResolveAccount("alice@quodeck.test", "alice@QUODECK.TEST", account), STATUS_SUCCESS);
  EXPECT_EQ(account.sid.ToString(), sample::kAlice.sid);
}

// A password logon: the account found by its name, then proven by a bind as its entry.
class PasswordLogonTest : public DirectoryAccountTest {
 protected:
  void SetUp() override {
    DirectoryAccountTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with a server that may not be running.
    if (HasFatalFailure()) return;
    // Only alice gets a password here; bob's entry stays without one, which the logon cases rely
    // on.
    ASSERT_TRUE(slapd_.AddLdif("dn: " + sample::kAlice.Dn() +
                               "\nchangetype: modify\nreplace: userPassword\nuserPassword: alice-pw\n\n"))
        << slapd_.Error();
  }
};

// Names match without case, as a plain account name or as a principal name, while passwords match
// exactly. A known name with a bad password and an unknown name give different statuses, and both
// leave the account empty, although in the first case an entry was found. On success the user is
// the directory's spelling: "ALICE" gives "alice".
TEST_F(PasswordLogonTest, OnlyTheUsersPasswordLogsOn) {
  struct Case {
    std::string name;
    std::string password;
    NTSTATUS expected;
  } cases[] = {
      {"alice", "alice-pw", STATUS_SUCCESS},
      {"ALICE", "alice-pw", STATUS_SUCCESS},
      {"alice@quodeck.test", "alice-pw", STATUS_SUCCESS},
      {"alice", "alice-PW", STATUS_WRONG_PASSWORD},
      {"alice", "", STATUS_WRONG_PASSWORD},
      {"bob", "alice-pw", STATUS_WRONG_PASSWORD},  // an entry without a password
      {"nobody", "alice-pw", STATUS_NO_SUCH_USER},
      {"", "alice-pw", STATUS_NO_SUCH_USER},
      {"ali*", "alice-pw", STATUS_NO_SUCH_USER},
      {"*)(sAMAccountName=alice", "alice-pw", STATUS_NO_SUCH_USER},
      {std::string(257, 'a'), "alice-pw", STATUS_NO_SUCH_USER},
  };
  for (const auto& c : cases) {
    Account account;
    account.user = "stale";
    EXPECT_EQ(platform::lsa::DirectoryPasswordLogon(c.name, c.password, account), c.expected) << c.name;
    if (c.expected != STATUS_SUCCESS) {
      ExpectEmpty(account);
      continue;
    }
    EXPECT_EQ(account.user, "alice");
    EXPECT_EQ(account.sid.ToString(), sample::kAlice.sid);
    EXPECT_EQ(SidTexts(account.groups), GroupSids(sample::kAlice));
  }
}

// With the server stopped, a call that tries to connect reports STATUS_NO_LOGON_SERVERS, as the
// second one does. The empty password gives STATUS_WRONG_PASSWORD instead, so it is refused before
// any connection. This matters because an LDAP simple bind with a name and no password is an
// unauthenticated bind, which a server may accept without proving anything. CheckBind refuses it
// as well, for callers that reach it directly.
TEST_F(PasswordLogonTest, AnEmptyPasswordNeverReachesTheDirectory) {
  slapd_.Stop();
  Account account;
  EXPECT_EQ(platform::lsa::DirectoryPasswordLogon("alice", "", account), STATUS_WRONG_PASSWORD);
  EXPECT_EQ(platform::lsa::DirectoryPasswordLogon("alice", "alice-pw", account), STATUS_NO_LOGON_SERVERS);
  EXPECT_EQ(platform::directory::LdapConnection::CheckBind(platform::directory::Server::Ldap, sample::kAlice.Dn(), ""),
            E_INVALIDARG);
}

// The cases run from the most to the least specific source: the configured domain as written, else
// the realm up to its first dot (QUODECK.TEST gives QUODECK), else the host name up to its first
// dot in upper case (mail01.quodeck.test gives MAIL01).
TEST(LogonDomainTest, ThePlatformNamesOneDomain) {
  struct Case {
    std::string xml;
    std::string domain;
  } cases[] = {
      {R"(<platform><kerberos realm="QUODECK.TEST" domain="QDK"/></platform>)", "QDK"},
      {R"(<platform><kerberos realm="QUODECK.TEST"/></platform>)", "QUODECK"},
      {R"(<platform><computer hostName="mail01.quodeck.test"/></platform>)", "MAIL01"},
  };
  for (const auto& c : cases) {
    quodeck::test::TempDir dir("logon-domain");
    dir.Write("platform.xml", c.xml);
    platform::config::SetInstallRoot(dir.path());
    EXPECT_EQ(platform::lsa::LogonDomain(), c.domain) << c.xml;
  }
  // The last case's folder has gone out of scope by now, so the install root must not keep
  // pointing at it for later tests.
  platform::config::SetInstallRoot({});
}

}  // namespace
