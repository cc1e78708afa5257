/*
 * Answers the host's login calls from fixed header values. Quick decides what needs no check and
 * serves both TryQuick and Authenticate; the remaining headers are compared in Authenticate, where
 * a wrong one can be held back. The mutex guards holding_ and checking_, and one condition
 * variable signals changes of both. The two tokens are made once and shared by the results, so the
 * login must outlive their use.
 */
#include "tests/support/host/TestLogin.h"

#include <chrono>

#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

namespace quodeck::test::host {

namespace {

HANDLE MakeToken(const char* user, const char* domain) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = domain;
  return platform::security::CreateToken(info);
}

bool AsksNobody(const ::host::config::AuthRule* rule) {
  return rule == nullptr || rule->scheme == ::host::config::AuthScheme::Anonymous;
}

}  // namespace

TestLogin::TestLogin(TestLoginOptions options)
    : options_(options), user_(MakeToken("tester", "TESTDOM")), anonymous_(MakeToken("IUSR", "NT AUTHORITY")) {}

TestLogin::~TestLogin() {
  CloseHandle(user_);
  CloseHandle(anonymous_);
}

std::optional<::host::auth::LoginResult> TestLogin::Quick(const ::host::config::AuthRule* rule,
                                                          const std::string* authorization) const {
  // With checkWhereAnonymous set, a missing header still gives the anonymous user here, but "Basic
  // good" falls through to the check.
  if (AsksNobody(rule) && (authorization == nullptr || !options_.checkWhereAnonymous)) {
    ::host::auth::LoginResult anonymous;
    anonymous.kind = ::host::auth::LoginResult::Kind::Anonymous;
    anonymous.token = anonymous_;
    return anonymous;
  }
  if (authorization == nullptr) return Refused(rule);
  if (*authorization == "Basic cached") return Accepted();
  return std::nullopt;
}

std::optional<::host::auth::LoginResult> TestLogin::TryQuick(const ::host::config::AuthRule* rule,
                                                             const std::string* authorization) {
  if (!options_.quick) return std::nullopt;
  return Quick(rule, authorization);
}

::host::auth::LoginResult TestLogin::Authenticate(const ::host::config::AuthRule* rule,
                                                  const std::string* authorization) {
  // Quick answers each call without a header, so `authorization` is not null below this line.
  if (std::optional<::host::auth::LoginResult> quick = Quick(rule, authorization)) return *quick;
  if (*authorization == "Basic good") return Accepted();
  std::unique_lock<std::mutex> lock(mutex_);
  ++checking_;
  // Wakes WaitChecking, which waits on the same condition variable as the held checks; hence
  // notify_all and not notify_one.
  changed_.notify_all();
  // Waiting gives up the mutex, so further wrong checks can enter and be counted. When nothing is
  // held, this returns at once.
  changed_.wait(lock, [this] { return !holding_; });
  --checking_;
  return Refused(rule);
}

void TestLogin::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

void TestLogin::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

bool TestLogin::WaitChecking(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return checking_ >= count; });
}

decltype(::host::isapi::HostModules::makeLogin) TestLogin::Maker(TestLoginOptions options, TestLogin** made) {
  return [options, made](std::shared_ptr<const ::host::config::HostConfig>, std::string&) {
    auto login = std::make_unique<TestLogin>(options);
    // Written when the host calls the factory, not when Maker returns, so the variable behind
    // `made` must still exist then.
    if (made != nullptr) *made = login.get();
    return std::unique_ptr<::host::auth::BasicLogin>(std::move(login));
  };
}

::host::auth::LoginResult TestLogin::Accepted() const {
  ::host::auth::LoginResult result;
  result.kind = ::host::auth::LoginResult::Kind::Accepted;
  result.token = user_;
  result.logonUser = "TESTDOM\\tester";
  result.authType = "Basic";
  return result;
}

::host::auth::LoginResult TestLogin::Refused(const ::host::config::AuthRule* rule) {
  ::host::auth::LoginResult result;
  result.kind = ::host::auth::LoginResult::Kind::Refused;
  result.realm = rule != nullptr ? rule->realm : "Test";
  return result;
}

}  // namespace quodeck::test::host
