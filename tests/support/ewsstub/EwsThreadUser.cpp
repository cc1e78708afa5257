#include "tests/support/ewsstub/EwsThreadUser.h"

#include "platform/security/Token.h"
#include "platform/win32/Handle.h"

namespace quodeck::test {

EwsThreadUser::EwsThreadUser(const std::string& user, const std::string& sid) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = "QUODECK";
  platform::security::Sid::Parse(sid, info.userSid);
  token_ = platform::security::CreateToken(info);
  impersonating_ = SetThreadToken(nullptr, token_) != FALSE;
}

EwsThreadUser::~EwsThreadUser() {
  RevertToSelf();
  CloseHandle(token_);
}

}  // namespace quodeck::test
