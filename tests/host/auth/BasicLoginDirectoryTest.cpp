// Basic logins against a real directory (slapd on loopback): the user's own bind decides, the
// token carries the user's and the groups' SIDs, an empty password never reaches the
// directory, and a good login is checked once while it is cached.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <string>

#include "platform/config/PlatformConfig.h"
#include "tests/host/auth/AuthTestSupport.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using host::auth::LoginResult;
using quodeck::test::auth::Basic;
using quodeck::test::auth::TokenOf;
using Kind = LoginResult::Kind;

constexpr const char* kAlicePassword = "Alice-Pa55";
constexpr const char* kCarolPassword = "Carol-Pa55";

class BasicLoginDirectoryTest : public quodeck::test::DirectoryTestRoot {
 protected:
  void SetUp() override {
    DirectoryTestRoot::SetUp();
    if (HasFatalFailure()) return;
    // The sample users have no password until a test gives them one.
    for (const auto& [user, password] : {std::pair{&sample::kAlice, kAlicePassword}, {&sample::kWeird, kCarolPassword}})
      ASSERT_TRUE(slapd_.AddLdif("dn: " + user->Dn() + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                                 password + "\n\n"))
          << slapd_.Error();
    // The domain every token names.
    std::string xml = quodeck::test::ReadFileText(root_ / "platform.xml");
    const std::size_t end = xml.rfind("</platform>");
    ASSERT_NE(end, std::string::npos) << xml;
    xml.insert(end, quodeck::test::auth::kKerberosElement);
    dir_.Write("platform.xml", xml);
    platform::config::Reload();

    config_ = quodeck::test::auth::ConfigWithRules(root_ / "var" / "users");
    config_->authentication.erase(config_->authentication.begin() + 1);  // no users file here
    auto options = recorder_.Options();
    options.now = [this] { return now_; };
    std::string error;
    logins_ = host::auth::MakeBasicLogin(config_, error, options);
    ASSERT_NE(logins_, nullptr) << error;
    rule_ = config_->AuthFor("/owa/");
    ASSERT_NE(rule_, nullptr);
  }

  LoginResult Login(const std::string& clear) {
    const std::string header = Basic(clear);
    return logins_->Authenticate(rule_, &header);
  }

  std::shared_ptr<host::config::HostConfig> config_;
  quodeck::test::auth::Recorder recorder_;
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<host::auth::BasicLogin> logins_;
  const host::config::AuthRule* rule_ = nullptr;
};

TEST_F(BasicLoginDirectoryTest, TheUsersOwnBindDecides) {
  struct Case {
    std::string clear;
    Kind expected;
    const sample::User* user;
  } cases[] = {
      {std::string("alice:") + kAlicePassword, Kind::Accepted, &sample::kAlice},
      {std::string("QUODECK\\alice:") + kAlicePassword, Kind::Accepted, &sample::kAlice},
      {std::string("alice@quodeck.test:") + kAlicePassword, Kind::Accepted, &sample::kAlice},
      // A name full of filter syntax is one literal account name.
      {std::string("carol*)(:") + kCarolPassword, Kind::Accepted, &sample::kWeird},
      {"alice:wrong", Kind::Refused, nullptr},
      {std::string("alice:") + kCarolPassword, Kind::Refused, nullptr},
      {std::string("bob:") + kAlicePassword, Kind::Refused, nullptr},  // bob has no password at all
      {std::string("nobody:") + kAlicePassword, Kind::Refused, nullptr},
      // Unescaped, each of these would find alice or carol.
      {std::string("*:") + kAlicePassword, Kind::Refused, nullptr},
      {std::string("ali*:") + kAlicePassword, Kind::Refused, nullptr},
      {std::string("carol*:") + kCarolPassword, Kind::Refused, nullptr},
      {std::string("alice)(sAMAccountName=*:") + kAlicePassword, Kind::Refused, nullptr},
      {std::string("ELSEWHERE\\alice:") + kAlicePassword, Kind::Refused, nullptr},
      {"alice", Kind::Refused, nullptr},
  };
  for (const auto& c : cases) {
    const LoginResult result = Login(c.clear);
    ASSERT_EQ(result.kind, c.expected) << c.clear;
    if (c.user == nullptr) {
      EXPECT_EQ(result.realm, host::auth::kDefaultRealm) << c.clear;
      continue;
    }
    EXPECT_EQ(result.logonUser, std::string("QUODECK\\") + c.user->sam) << c.clear;
    auto token = TokenOf(result);
    ASSERT_NE(token, nullptr) << c.clear;
    EXPECT_EQ(token->Info().userSid.ToString(), c.user->sid) << c.clear;
    std::vector<std::string> expected{"S-1-1-0", "S-1-5-11"};
    for (const char* name : c.user->groups)
      for (const sample::Group* group : sample::kGroups)
        if (std::string(name) == group->cn) expected.push_back(group->sid);
    EXPECT_THAT(quodeck::test::auth::GroupTexts(*token), ::testing::IsSupersetOf(expected)) << c.clear;
  }
  EXPECT_FALSE(recorder_.Mentions(kAlicePassword));
  EXPECT_FALSE(recorder_.Mentions(kCarolPassword));
}

TEST_F(BasicLoginDirectoryTest, AnEmptyPasswordIsRefusedWithoutABind) {
  // With the directory gone, anything that asked it would fail (500), not be refused (401).
  slapd_.Stop();
  EXPECT_EQ(Login("alice:").kind, Kind::Refused);
  EXPECT_EQ(Login("QUODECK\\alice:").kind, Kind::Refused);
  EXPECT_EQ(Login(std::string("alice:") + kAlicePassword).kind, Kind::Failed);
}

TEST_F(BasicLoginDirectoryTest, AGoodLoginIsCheckedOnceWhileCached) {
  const LoginResult first = Login(std::string("alice:") + kAlicePassword);
  ASSERT_EQ(first.kind, Kind::Accepted);
  // Checked again once the entry is old; the identity is unchanged, so is the token.
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(Login(std::string("alice:") + kAlicePassword).token, first.token);
  slapd_.Stop();
  // The same header again: from the cache, the same token.
  const LoginResult cached = Login(std::string("alice:") + kAlicePassword);
  EXPECT_EQ(cached.kind, Kind::Accepted);
  EXPECT_EQ(cached.token, first.token);
  // Another password is never answered from the cache.
  EXPECT_EQ(Login("alice:wrong").kind, Kind::Failed);
  EXPECT_EQ(Login(std::string("ALICE:") + kAlicePassword).kind, Kind::Failed);
  // Once the entry is old, the directory is asked again.
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(Login(std::string("alice:") + kAlicePassword).kind, Kind::Failed);
  // A token handed out stays open (a pending request may still run as it).
  EXPECT_NE(TokenOf(first), nullptr);
}

}  // namespace
