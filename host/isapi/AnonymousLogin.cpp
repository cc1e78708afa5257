/*
 * Builds one token for the fixed anonymous user when the login is created and hands that same
 * token to every request, ignoring both the rule and the credentials passed in.
 */
#include "host/isapi/AnonymousLogin.h"

#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

namespace host::isapi {

namespace {

class AnonymousLogin final : public auth::BasicLogin {
 public:
  AnonymousLogin() {
    platform::security::TokenInfo info;
    info.user = "IUSR";
    info.domain = "NT AUTHORITY";
    platform::security::Sid::Parse("S-1-5-17", info.userSid);
    token_ = platform::security::CreateToken(info);
  }
  // Results carry this handle without a duplicate being made here, so it is closed once, with the
  // login.
  ~AnonymousLogin() override { CloseHandle(token_); }

  auth::LoginResult Authenticate(const config::AuthRule*, const std::string*) override {
    auth::LoginResult result;
    result.kind = auth::LoginResult::Kind::Anonymous;
    result.token = token_;
    return result;
  }

 private:
  HANDLE token_ = nullptr;
};

}  // namespace

std::unique_ptr<auth::BasicLogin> MakeAnonymousLogin() { return std::make_unique<AnonymousLogin>(); }

}  // namespace host::isapi
