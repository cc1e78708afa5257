// The login of the host's tests, checked against fixed Authorization headers instead of a users
// file or a directory:
//   - "Basic good" is TESTDOM\tester after a check (Authenticate);
//   - "Basic cached" is the same user as a login the cache holds: no check needed;
//   - any other header is wrong: Refused with the rule's realm ("Test" without a rule);
//   - no header: anonymous (NT AUTHORITY\IUSR) where the rule asks nobody (no rule, or the
//     anonymous scheme), Refused with the rule's realm where it asks for a login.
// Where the rule asks nobody a header is ignored (anonymous whatever is sent) unless
// TestLoginOptions::checkWhereAnonymous: then a header sent there is checked as on a guarded path.
// With TestLoginOptions::quick, what needs no check (anonymous, no header, "Basic cached") is
// answered by TryQuick on the request's thread and only the rest goes to the host's login pool;
// without it TryQuick answers nothing and every login goes through Authenticate.
// Hold() makes each wrong check wait in Authenticate until Release(), as many slow password
// derivations would; WaitChecking counts those waiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/auth/BasicLogin.h"
#include "host/isapi/IsapiHost.h"
#include "platform/win32/Types.h"

namespace quodeck::test::host {

struct TestLoginOptions {
  bool checkWhereAnonymous = false;  // a header sent where the rule asks nobody is checked
  bool quick = false;                // TryQuick answers what needs no check
};

class TestLogin final : public ::host::auth::BasicLogin {
 public:
  explicit TestLogin(TestLoginOptions options = {});
  ~TestLogin() override;
  TestLogin(const TestLogin&) = delete;
  TestLogin& operator=(const TestLogin&) = delete;

  ::host::auth::LoginResult Authenticate(const ::host::config::AuthRule* rule,
                                         const std::string* authorization) override;
  std::optional<::host::auth::LoginResult> TryQuick(const ::host::config::AuthRule* rule,
                                                    const std::string* authorization) override;

  // Wrong checks wait from now until Release.
  void Hold();
  void Release();
  // Waits (bounded, 20 s) until `count` wrong checks are waiting at once; false if they never are.
  bool WaitChecking(int count);

  // HostModules::makeLogin for a host that logs on with a new TestLogin; `made`, when given, is
  // set to the login the host made (owned by the host).
  static decltype(::host::isapi::HostModules::makeLogin) Maker(TestLoginOptions options = {},
                                                               TestLogin** made = nullptr);

 private:
  // The answer that needs no check; none for a header that must be checked.
  std::optional<::host::auth::LoginResult> Quick(const ::host::config::AuthRule* rule,
                                                 const std::string* authorization) const;
  ::host::auth::LoginResult Accepted() const;
  static ::host::auth::LoginResult Refused(const ::host::config::AuthRule* rule);

  TestLoginOptions options_;
  HANDLE user_ = nullptr;
  HANDLE anonymous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int checking_ = 0;
};

}  // namespace quodeck::test::host
