// Basic logins in the running host, over loopback HTTP: a good login reaches the extension as
// "DOMAIN\user" and runs as the user, every bad one is answered 401 with the rule's realm, a
// directory that cannot be asked is 500, and a keep-alive client logs in on every request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/auth/UsersFile.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/host/auth/AuthTestSupport.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using quodeck::test::auth::Basic;
using quodeck::test::host::CurlAnswer;
using quodeck::test::host::CurlClient;

const std::string kUsersScript = "/X-Quodeck/secure/Quodeck.srf";
const std::string kDirectoryScript = "/X-Quodeck/dir/Quodeck.srf";

class BasicLoginHttpTest : public quodeck::test::DirectoryTestRoot {
 protected:
  void SetUp() override {
    DirectoryTestRoot::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(slapd_.AddLdif("dn: " + sample::kAlice.Dn() +
                               "\nchangetype: modify\nreplace: userPassword\nuserPassword: alice-dir\n\n"))
        << slapd_.Error();
    std::string xml = quodeck::test::ReadFileText(root_ / "platform.xml");
    xml.insert(xml.rfind("</platform>"), quodeck::test::auth::kKerberosElement);
    dir_.Write("platform.xml", xml);
    platform::config::Reload();

    ASSERT_EQ(platform::win32::ReplaceFileWhole((fixture_.Dir().path() / "users").string(),
                                                ::host::auth::MakeUsersLine("alice", "alice-file", 1000) + "\n", 0600),
              ERROR_SUCCESS);
    fixture_.Dir().MakeDir("xroot");
    ::host::isapi::HostModules modules;
    modules.makeLogin = [this](std::shared_ptr<const ::host::config::HostConfig> config, std::string& error) {
      return ::host::auth::MakeBasicLogin(std::move(config), error, recorder_.Options());
    };
    modules.gate.throttle.now = [this] { return now_.load(); };
    std::string error;
    ASSERT_TRUE(fixture_.Start(
        "<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION "' root='xroot'/></extensions>"
        "<authentication>"
        "<path prefix='/X-Quodeck/secure' scheme='basicUsers' usersFile='users' realm='Test'/>"
        "<path prefix='/X-Quodeck/dir' scheme='basicDirectory' realm='Directory'/>"
        "</authentication>",
        error, modules))
        << error;
  }
  void TearDown() override {
    fixture_.Stop();
    DirectoryTestRoot::TearDown();
  }

  CurlAnswer Get(const std::string& path, const std::string& clear) {
    return client_.GetWith(fixture_.Port(), path, {"Authorization: " + Basic(clear)});
  }

  // Log lines that tell of a checked wrong password of `user`.
  int WrongPasswordLines(const std::string& user) {
    int count = 0;
    for (const std::string& line : recorder_.Log()) count += line.find("wrong password for \"" + user + "\"") != std::string::npos;
    return count;
  }

  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point() + std::chrono::hours(1000)};
  quodeck::test::auth::Recorder recorder_;
  quodeck::test::host::HostFixture fixture_;
  CurlClient client_;
};

TEST_F(BasicLoginHttpTest, AGoodLoginRunsTheExtensionAsTheUser) {
  for (const auto& [script, clear] : {std::pair{kUsersScript, "alice:alice-file"}, {kDirectoryScript, "alice:alice-dir"}}) {
    CurlAnswer user = Get(script + "?do=var&name=LOGON_USER", clear);
    EXPECT_EQ(user.status, 200) << script << " " << user.error;
    EXPECT_EQ(user.body.rfind("LOGON_USER=QUODECK\\alice|", 0), 0u) << script << " " << user.body;
    CurlAnswer token = Get(script + "?do=token", clear);
    EXPECT_EQ(token.body, "token=QUODECK\\alice thread=QUODECK\\alice") << script;
    EXPECT_EQ(token.newConnections, 0) << "the connection is kept between logins";
  }
}

TEST_F(BasicLoginHttpTest, EveryBadLoginIs401WithTheRealm) {
  struct Case {
    const std::string* script;
    std::vector<std::string> headers;
    const char* realm;
  } cases[] = {
      {&kUsersScript, {"Authorization: " + Basic("alice:wrong")}, "Test"},
      {&kUsersScript, {"Authorization: " + Basic("alice:")}, "Test"},
      {&kUsersScript, {"Authorization: " + Basic("alice")}, "Test"},
      {&kUsersScript, {"Authorization: Basic YWxpY2U6YWxpY2UtZmlsZQ"}, "Test"},  // padding cut off
      {&kUsersScript, {"Authorization: " + Basic("carol:alice-file")}, "Test"},
      {&kUsersScript, {"Authorization: Negotiate YIIC"}, "Test"},
      {&kUsersScript, {}, "Test"},
      {&kUsersScript, {"Authorization: " + Basic("alice:alice-dir")}, "Test"},  // the other road's password
      {&kDirectoryScript, {"Authorization: " + Basic("alice:alice-file")}, "Directory"},
      {&kDirectoryScript, {"Authorization: " + Basic("alice:")}, "Directory"},
      {&kDirectoryScript, {"Authorization: " + Basic("nobody:alice-dir")}, "Directory"},
      {&kDirectoryScript, {"Authorization: " + Basic("*:alice-dir")}, "Directory"},
  };
  for (const auto& c : cases) {
    const std::string what = *c.script + (c.headers.empty() ? std::string(" (none)") : " " + c.headers[0]);
    CurlAnswer answer = client_.GetWith(fixture_.Port(), *c.script + "?do=token", c.headers);
    EXPECT_EQ(answer.status, 401) << what << " " << answer.error;
    EXPECT_NE(answer.headers.find(std::string("WWW-Authenticate: Basic realm=\"") + c.realm + "\""), std::string::npos)
        << what << "\n" << answer.headers;
    EXPECT_EQ(answer.body.find("token="), std::string::npos) << what;
  }
  EXPECT_FALSE(recorder_.Mentions("alice-file"));
  EXPECT_FALSE(recorder_.Mentions("alice-dir"));
}

TEST_F(BasicLoginHttpTest, ADirectoryThatCannotBeAskedIs500AndTheHostServesOn) {
  slapd_.Stop();
  EXPECT_EQ(Get(kDirectoryScript + "?do=token", "alice:alice-dir").status, 500);
  EXPECT_EQ(Get(kDirectoryScript + "?do=token", "alice:").status, 401) << "an empty password asks nobody";
  EXPECT_EQ(Get(kUsersScript + "?do=token", "alice:alice-file").status, 200);
}

// Many wrong passwords at once, from one address: five are checked, the others refused without a
// check while the delay lasts, and alice's cached login is answered all along.
TEST_F(BasicLoginHttpTest, WrongPasswordsAreSlowedAndACachedLoginIsStillAnswered) {
  ASSERT_EQ(Get(kUsersScript + "?do=token", "alice:alice-file").status, 200);
  constexpr int kGuessers = 8;
  constexpr int kGuesses = 5;
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      CurlClient client;
      for (int i = 0; i < kGuesses; ++i) {
        const std::string clear = "alice:guess-" + std::to_string(g) + "-" + std::to_string(i);
        refused += client.GetWith(fixture_.Port(), kUsersScript + "?do=token", {"Authorization: " + Basic(clear)}).status == 401;
      }
    });
  }
  CurlClient cached;
  CurlAnswer during = cached.GetWith(fixture_.Port(), kUsersScript + "?do=token", {"Authorization: " + Basic("alice:alice-file")});
  for (std::thread& guesser : guessers) guesser.join();
  EXPECT_EQ(during.status, 200) << during.error;
  EXPECT_EQ(refused.load(), kGuessers * kGuesses);
  // Five are checked, and at most the guesses already past the gate when the fifth failed.
  const int checked = WrongPasswordLines("alice");
  EXPECT_GE(checked, 5);
  EXPECT_LT(checked, 5 + kGuessers) << "wrong passwords were checked while the user was blocked";
  EXPECT_EQ(Get(kUsersScript + "?do=token", "alice:alice-file").status, 200);
  EXPECT_EQ(Get(kUsersScript + "?do=token", "alice:no-check").status, 401);
  EXPECT_EQ(WrongPasswordLines("alice"), checked);

  now_ = now_.load() + std::chrono::minutes(2);  // every delay is over: the next guess is checked
  EXPECT_EQ(Get(kUsersScript + "?do=token", "alice:one-more").status, 401);
  EXPECT_EQ(WrongPasswordLines("alice"), checked + 1);
}

}  // namespace
