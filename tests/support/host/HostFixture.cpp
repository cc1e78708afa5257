/*
 * Runs the ISAPI host inside the test process. Start wraps the caller's elements in a complete XML
 * configuration, parses it against the temporary folder and gives the result, with the modules, to
 * a new host. Stop leaves the host object in place, and the destructor calls Stop too, so a test
 * need not.
 */
#include "tests/support/host/HostFixture.h"

#include "host/config/HostConfig.h"
#include "host/auth/BasicLogin.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

namespace quodeck::test::host {

namespace {

// A login that asks nobody: every request runs as "NT AUTHORITY\IUSR" (S-1-5-17), whatever its
// path's rule says. Tests of the request flow use it when the logins are not what they test.
class AnonymousLogin final : public ::host::auth::BasicLogin {
 public:
  AnonymousLogin() {
    platform::security::TokenInfo info;
    info.user = "IUSR";
    info.domain = "NT AUTHORITY";
    platform::security::Sid::Parse("S-1-5-17", info.userSid);
    token_ = platform::security::CreateToken(info);
  }
  // Authenticate hands out this one handle in its results, so it is closed here and not after a
  // request.
  ~AnonymousLogin() override { CloseHandle(token_); }

  ::host::auth::LoginResult Authenticate(const ::host::config::AuthRule*, const std::string*) override {
    ::host::auth::LoginResult result;
    result.kind = ::host::auth::LoginResult::Kind::Anonymous;
    result.token = token_;
    return result;
  }

 private:
  HANDLE token_ = nullptr;
};

}  // namespace

HostFixture::HostFixture() { dir_.MakeDir("www"); }

HostFixture::~HostFixture() { Stop(); }

::host::isapi::HostModules HostFixture::AnonymousModules() {
  ::host::isapi::HostModules modules;
  modules.makeLogin = [](std::shared_ptr<const ::host::config::HostConfig>, std::string&) {
    return std::unique_ptr<::host::auth::BasicLogin>(new AnonymousLogin());
  };
  return modules;
}

bool HostFixture::Start(const std::string& elements, std::string& error, ::host::isapi::HostModules modules) {
  // The defaults replace the whole structure, so a caller's other modules count only together with
  // a makeLogin.
  if (!modules.makeLogin) modules = AnonymousModules();
  // Port 0 asks the system for a free port; Port() tells which one it chose.
  std::string xml = "<isapiHost><listen address='" + listenAddress_ +
                    "' port='0'/><installRoot path='.'/><siteRoot path='www'/>" +
                    elements + "</isapiHost>";
  std::shared_ptr<const ::host::config::HostConfig> config = ::host::config::ParseHostConfig(xml, dir_.path(), error);
  if (!config) return false;
  host_ = std::make_unique<::host::isapi::IsapiHost>(config, std::move(modules));
  if (host_->Start(error)) return true;
  // Without the host object Port() answers 0 again.
  host_.reset();
  return false;
}

void HostFixture::Stop() {
  if (host_) host_->Stop();
}

}  // namespace quodeck::test::host
