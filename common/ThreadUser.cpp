#include "common/ThreadUser.h"

#include <memory>
#include <utility>

#include "common/Log.h"
#include "platform/security/Accounts.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/LastError.h"

namespace {

// The account lookup reports names of up to this many characters, as a 260-character buffer
// with its terminator holds them.
constexpr std::size_t kLongestName = 258;

// The user of `token` as GetTokenInformation and LookupAccountSid give it, read from the token
// object: no handle is opened for it.
DWORD TokenUserOf(const platform::security::Token& token, std::string& user, std::string& domain, std::string& sid) {
  const platform::security::Sid& userSid = token.Info().userSid;
  sid = userSid.ToString();
  std::string name;
  std::string domainName;
  SID_NAME_USE use{};
  if (!platform::security::LookupAccount(userSid, name, domainName, use)) return ERROR_NONE_MAPPED;
  if (name.size() > kLongestName || domainName.size() > kLongestName) return ERROR_INSUFFICIENT_BUFFER;
  user = std::move(name);
  domain = std::move(domainName);
  return 0;
}

}  // namespace

DWORD GetThreadUser(std::string& user, std::string& domain, std::string& sid) {
  user.clear();
  domain.clear();
  sid.clear();
  DWORD error = 0;
  const std::shared_ptr<platform::security::Token> token = platform::security::CurrentThreadToken();
  if (!token) {
    error = ERROR_NO_TOKEN;
    SetLastError(error);
  } else {
    error = TokenUserOf(*token, user, domain, sid);
    if (error != 0) {
      SetLastError(error);
      user.clear();
      domain.clear();
      sid.clear();
    }
  }
  if (LogPrintOn()) {  // the error's text is made for the log line only
    std::string text;
    platform::win32::FormatMessageText(error, text);
    LogPrint("GetThreadUser Domain/User/Sid %s/%s/%s %s", domain.c_str(), user.c_str(), sid.c_str(), text.c_str());
  }
  return error;
}

std::string ComposeLogonUser(const std::string& domain, const std::string& user) {
  if (user.empty() || domain.empty()) return user;
  return domain + "\\" + user;
}
