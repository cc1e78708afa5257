// Basic logins against the users file: what is accepted, what is refused, the token a good
// login gives, the file made at first start, and the files that are refused.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/auth/UsersFile.h"
#include "platform/config/PlatformConfig.h"
#include "platform/security/Accounts.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/host/auth/AuthTestSupport.h"
#include "tests/support/files/TempDir.h"

namespace {

using host::auth::BasicLogin;
using host::auth::LoginResult;
using host::auth::MakeBasicLogin;
using host::auth::MakeUsersLine;
using quodeck::test::auth::Basic;
using quodeck::test::auth::TokenOf;
using ::testing::IsSupersetOf;
using Kind = LoginResult::Kind;

// The iteration count each test line is written with; it is stored in the line, so a login derives
// the key with the same low count and a check stays cheap.
constexpr unsigned kFast = 1000;

// Gives each test its own install root and a config whose users file is var/users below it. SetUp
// does not write that file: a test calls WriteUsers before Make, or leaves it out to see what
// MakeBasicLogin does when the file is missing.
class BasicLoginUsersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("platform.xml", std::string("<platform>") + quodeck::test::auth::kKerberosElement + "</platform>\n");
    platform::config::SetInstallRoot(dir_.path());
    config_ = quodeck::test::auth::ConfigWithRules(usersFile_);
  }
  // The install root is set through a free function and not held by the fixture, so it is put back
  // here; otherwise later tests would be left with the path of this test's directory.
  void TearDown() override { platform::config::SetInstallRoot({}); }

  // The default mode is 0600 because a file that group or others may read or write is refused. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void WriteUsers(const std::string& text, unsigned mode = 0600) {
    std::filesystem::create_directories(usersFile_.parent_path());
    ASSERT_EQ(platform::win32::ReplaceFileWhole(usersFile_.string(), text, mode), ERROR_SUCCESS);
  }

  // ASSERT_NE cannot be used in a function that returns a value, so a failure is only reported
  // here and null is returned; callers assert on the result before they use it.
  std::unique_ptr<BasicLogin> Make() {
    std::string error;
    auto logins = MakeBasicLogin(config_, error, recorder_.Options());
    EXPECT_NE(logins, nullptr) << error;
    return logins;
  }

  const host::config::AuthRule* Rule(const std::string& path) const { return config_->AuthFor(path); }

  quodeck::test::TempDir dir_{"auth"};
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // declaration.
  const std::filesystem::path usersFile_ = dir_.path() / "var" / "users";
  std::shared_ptr<host::config::HostConfig> config_;
  // Being a member, it outlives the logins a test makes with its Options(), which are locals of
  // the test body.
  quodeck::test::auth::Recorder recorder_;
};

TEST_F(BasicLoginUsersFileTest, AcceptsOnlyAGoodLogin) {
  // The first password holds a colon, so the credentials must be split at the first one only:
  // "alice:wonder:land" is user "alice" with password "wonder:land".
  WriteUsers(MakeUsersLine("alice", "wonder:land", kFast) + "\n" + MakeUsersLine("Bob", "builder", kFast) + "\n");
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  const auto* rule = Rule("/quodeck/QuodeckISAPI.dll");
  ASSERT_NE(rule, nullptr);

  struct Case {
    const char* what;
    std::optional<std::string> header;
    Kind expected;
    std::string logonUser;
  } cases[] = {
      {"good", Basic("alice:wonder:land"), Kind::Accepted, "QUODECK\\alice"},
      {"names have no case; the file's spelling is the token's", Basic("ALICE:wonder:land"), Kind::Accepted,
       "QUODECK\\alice"},
      {"with the domain", Basic("quodeck\\Bob:builder"), Kind::Accepted, "QUODECK\\Bob"},
      {"wrong password", Basic("alice:wonder:lane"), Kind::Refused, ""},
      {"password of another user", Basic("alice:builder"), Kind::Refused, ""},
      {"empty password", Basic("alice:"), Kind::Refused, ""},
      {"no colon", Basic("alice"), Kind::Refused, ""},
      {"empty user", Basic(":builder"), Kind::Refused, ""},
      {"bad Base64", std::string("Basic YWxpY2U6d29uZGVyOmxhbmQ"), Kind::Refused, ""},
      {"unknown user", Basic("carol:wonder:land"), Kind::Refused, ""},
      {"another domain", Basic("ELSEWHERE\\alice:wonder:land"), Kind::Refused, ""},
      {"not Basic", std::string("Negotiate YIIC"), Kind::Refused, ""},
      {"no header", std::nullopt, Kind::Refused, ""},
  };
  for (const auto& c : cases) {
    // A missing header is passed as a null pointer, which keeps it apart from a header that is
    // present but empty.
    const LoginResult result = logins->Authenticate(rule, c.header ? &*c.header : nullptr);
    EXPECT_EQ(result.kind, c.expected) << c.what;
    EXPECT_EQ(result.logonUser, c.logonUser) << c.what;
    if (c.expected == Kind::Accepted) {
      EXPECT_EQ(result.authType, "Basic") << c.what;
      EXPECT_NE(TokenOf(result), nullptr) << c.what;
    } else {
      // A refusal carries no token but does carry the realm, which a Basic challenge has to name.
      EXPECT_EQ(result.token, nullptr) << c.what;
      EXPECT_EQ(result.realm, "Quodeck") << c.what;
    }
  }
  // Refusals are logged by user, never with a password or the header.
  for (const auto& c : cases) {
    if (!c.header) continue;
    // Takes what follows the scheme, the Base64 text in a Basic header. It must not be logged
    // either, since anyone can decode it to the password.
    const std::string token = c.header->substr(c.header->find(' ') + 1);
    EXPECT_FALSE(recorder_.Mentions(token)) << c.what;
  }
  for (const char* password : {"wonder:land", "wonder:lane", "builder"})
    EXPECT_FALSE(recorder_.Mentions(password)) << password;
}

TEST_F(BasicLoginUsersFileTest, TheTokenNamesTheUserInTheDomain) {
  WriteUsers(MakeUsersLine("alice", "pw", kFast) + "\n");
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  const std::string header = Basic("alice:pw");
  const LoginResult result = logins->Authenticate(Rule("/quodeck"), &header);
  ASSERT_EQ(result.kind, Kind::Accepted);
  auto token = TokenOf(result);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->Info().user, "alice");
  EXPECT_EQ(token->Info().domain, "QUODECK");
  // The SID is derived from domain and name alone, so the test can work out the expected value
  // without asking the login for it.
  EXPECT_EQ(token->Info().userSid, host::auth::UsersFileSid("QUODECK", "alice"));
  // These are the well-known SIDs of Everyone, Authenticated Users and the built-in Users group;
  // the token may hold other groups as well.
  EXPECT_THAT(quodeck::test::auth::GroupTexts(*token), IsSupersetOf({"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}));
  // The machine names the account by its SID, as it does every logged-on user.
  std::string name, domain;
  SID_NAME_USE use;
  ASSERT_TRUE(platform::security::LookupAccount(token->Info().userSid, name, domain, use));
  EXPECT_EQ(domain + "\\" + name, "QUODECK\\alice");

  // A keep-alive client sends the same header again: the same token.
  const LoginResult again = logins->Authenticate(Rule("/quodeck"), &header);
  EXPECT_EQ(again.token, result.token);
  // The logins close their tokens when they go.
  logins.reset();
  // The result still holds the handle that worked before the reset, but it no longer leads to a
  // token. A LoginResult's token must therefore not be used after its BasicLogin is gone.
  EXPECT_EQ(TokenOf(again), nullptr);
}

TEST_F(BasicLoginUsersFileTest, AnonymousPathsGetTheIusrToken) {
  WriteUsers(MakeUsersLine("alice", "pw", kFast) + "\n");
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  const std::string header = Basic("alice:pw");
  // Covers a path outside the protected ones and no rule at all. The cast is needed because a
  // braced list in a range-for must have elements of one type, and a bare nullptr has its own.
  for (const host::config::AuthRule* rule : {Rule("/index.html"), static_cast<const host::config::AuthRule*>(nullptr)}) {
    const LoginResult result = logins->Authenticate(rule, &header);  // a header there changes nothing
    EXPECT_EQ(result.kind, Kind::Anonymous);
    EXPECT_EQ(result.logonUser, "");
    EXPECT_EQ(result.authType, "");
    auto token = TokenOf(result);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->Info().domain + "\\" + token->Info().user, "NT AUTHORITY\\IUSR");
    EXPECT_EQ(token->Info().userSid.ToString(), "S-1-5-17");
    // Without Authenticated Users in the token, a grant to that group does not reach anonymous
    // requests.
    EXPECT_THAT(quodeck::test::auth::GroupTexts(*token), ::testing::Not(::testing::Contains("S-1-5-11")));
  }
}

TEST_F(BasicLoginUsersFileTest, AMissingFileIsCreatedPrivateWithAPrintedPassword) {
  // WriteUsers is not called, so neither the file nor its var directory has been set up by the
  // test.
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(usersFile_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::vector<std::string> announced = recorder_.Announced();
  // The announcement is the one place the test can learn the password from, as the file does not
  // hold it in clear.
  ASSERT_EQ(announced.size(), 1u);
  std::smatch match;
  const std::regex line("isapi-host: created users file (.*); user quodeck, password ([A-Za-z0-9]{20})");
  // The match keeps iterators into announced[0], so that vector must live as long as the groups
  // are read.
  ASSERT_TRUE(std::regex_match(announced[0], match, line)) << announced[0];
  EXPECT_EQ(match[1].str(), usersFile_.string());
  const std::string password = match[2].str();
  EXPECT_FALSE(std::filesystem::exists(usersFile_.string() + ".tmp"));

  const std::string good = Basic("quodeck:" + password);
  EXPECT_EQ(logins->Authenticate(Rule("/quodeck"), &good).kind, Kind::Accepted);
  // Dropping the first character leaves 19 of the 20, a near miss that must fail like any other
  // wrong password.
  const std::string bad = Basic("quodeck:" + password.substr(1));
  EXPECT_EQ(logins->Authenticate(Rule("/quodeck"), &bad).kind, Kind::Refused);
  // The file holds no clear password; a second start finds it and prints nothing.
  EXPECT_EQ(quodeck::test::ReadFileText(usersFile_).find(password), std::string::npos);
  // A recorder of its own, so the first start's announcement is not taken for one by the second.
  quodeck::test::auth::Recorder second;
  std::string error;
  auto again = MakeBasicLogin(config_, error, second.Options());
  ASSERT_NE(again, nullptr) << error;
  EXPECT_TRUE(second.Announced().empty());
  EXPECT_EQ(again->Authenticate(Rule("/quodeck"), &good).kind, Kind::Accepted);
}

TEST_F(BasicLoginUsersFileTest, AFileOthersMayReadOrWriteIsRefused) {
  // Each mode adds a right beyond the owner's: 0644 lets group and others read, 0640 the group
  // read, 0620 the group write and 0602 others write.
  for (unsigned mode : {0644u, 0640u, 0620u, 0602u}) {
    WriteUsers(MakeUsersLine("alice", "pw", kFast) + "\n", mode);
    std::string error;
    EXPECT_EQ(MakeBasicLogin(config_, error, recorder_.Options()), nullptr) << std::oct << mode;
    EXPECT_NE(error.find(usersFile_.string()), std::string::npos) << error;
    EXPECT_NE(error.find("is not private"), std::string::npos) << error;
    // Refused, never repaired or replaced.
    struct stat info {};
    ASSERT_EQ(::stat(usersFile_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
  }
  // No announcement means no fresh user and password were made in place of the refused file.
  EXPECT_TRUE(recorder_.Announced().empty());
}

TEST_F(BasicLoginUsersFileTest, MalformedLinesAreSkippedAndLogged) {
  WriteUsers("alice:pbkdf2-sha256:1000:not-base64:xyz\n" + MakeUsersLine("bob", "pw", kFast) + "\n" +
             "carol:plain:secret-in-clear\n");
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  const std::vector<std::string> log = recorder_.Log();
  const std::string prefix = "users file " + usersFile_.string() + ": ";
  EXPECT_THAT(log, IsSupersetOf({prefix + "line 1: the salt is not 8 to 64 bytes of Base64; the line is skipped",
                                 prefix + "line 3: not user:pbkdf2-sha256:iterations:salt:key; the line is skipped"}));
  EXPECT_FALSE(recorder_.Mentions("secret-in-clear"));
  const std::string bob = Basic("bob:pw");
  EXPECT_EQ(logins->Authenticate(Rule("/quodeck"), &bob).kind, Kind::Accepted);
  const std::string carol = Basic("carol:secret-in-clear");
  // The clear text in a skipped line never becomes a password, even when the client sends exactly
  // that text.
  EXPECT_EQ(logins->Authenticate(Rule("/quodeck"), &carol).kind, Kind::Refused);
}

TEST_F(BasicLoginUsersFileTest, ThreadsLogInAtOnce) {
  WriteUsers(MakeUsersLine("alice", "pw", kFast) + "\n" + MakeUsersLine("bob", "pw2", kFast) + "\n");
  auto logins = Make();
  ASSERT_NE(logins, nullptr);
  const auto* rule = Rule("/quodeck");
  std::vector<std::thread> threads;
  // The threads only set this flag, and the single expectation on it runs after they have been
  // joined.
  std::atomic<bool> wrong{false};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest is by reference, which holds
    // because the threads are joined before those locals go.
    threads.emplace_back([&, t] {
      const std::string good = Basic(t % 2 ? "alice:pw" : "bob:pw2");
      // Each wrong login uses the other user's valid password, so results mixed up between threads
      // would show as a wrong acceptance.
      const std::string bad = Basic(t % 2 ? "alice:pw2" : "bob:pw");
      for (int i = 0; i < 50; ++i) {
        const LoginResult accepted = logins->Authenticate(rule, &good);
        if (accepted.kind != Kind::Accepted || TokenOf(accepted) == nullptr) wrong = true;
        if (logins->Authenticate(rule, &bad).kind != Kind::Refused) wrong = true;
        if (logins->Authenticate(nullptr, nullptr).kind != Kind::Anonymous) wrong = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
}

}  // namespace
