// Basic logins in the running host, over loopback HTTP: a good login reaches the extension as
// "DOMAIN\user" and runs as the user, every bad one is answered 401 with the rule's realm, a
// directory that cannot be asked is 500, and a keep-alive client logs in on every request.
#include <gtest/gtest.h>

#include <string>

#include "host/auth/UsersFile.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/host/HostFixture.h"
#include "tests/host/HttpProbe.h"
#include "tests/host/auth/AuthTestSupport.h"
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

}  // namespace
