#include "common/ThreadUser.h"

#include "common/CSecurityAccess.h"
#include "common/Log.h"
#include "platform/security/Token.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/LastError.h"

DWORD GetThreadUser(std::string& user, std::string& domain, std::string& sid) {
  user.clear();
  domain.clear();
  sid.clear();
  HANDLE token = nullptr;
  DWORD error = 0;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    error = GetLastError();
  } else {
    CSecurityAccess access;
    error = access.GetTokenUserAndClose(user, domain, sid, token);
    if (error != 0) {
      user.clear();
      domain.clear();
      sid.clear();
    }
  }
  std::string text;
  platform::win32::FormatMessageText(error, text);
  LogPrint("GetThreadUser Domain/User/Sid %s/%s/%s %s", domain.c_str(), user.c_str(), sid.c_str(), text.c_str());
  return error;
}

std::string ComposeLogonUser(const std::string& domain, const std::string& user) {
  if (user.empty() || domain.empty()) return user;
  return domain + "\\" + user;
}
