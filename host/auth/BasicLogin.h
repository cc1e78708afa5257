// Basic logins of the host: the Authorization header of a request below a path whose rule asks
// for Basic is checked against the users file or the directory, and a good login gives a token
// (platform/security) that names the user as "DOMAIN\user". The token is the host's: cached per
// login and closed only by this object; callers (the filter, the extension) never close it.
//
// Users file (mode 0600, refused when anyone else may read or write it): one line per user,
//   user:pbkdf2-sha256:<iterations>:<salt base64>:<key base64>
// comparisons in constant time. When the file named by the configuration does not exist, the host
// creates it with one user "quodeck" and a random password, which it prints once on standard output.
// The domain of a users-file login is the host configuration's domain (the platform's domain, the
// one its tokens name).
//
// Directory logins bind as the user (platform/directory); an empty password is refused before any
// bind.
#pragma once

#include <memory>
#include <string>

#include "host/config/HostConfig.h"
#include "platform/win32/Types.h"

namespace host::auth {

struct LoginResult {
  enum class Kind {
    Anonymous,  // the rule asks nobody: the token is the anonymous user's ("IUSR")
    Accepted,   // a good Basic login
    Refused,    // missing, malformed (no colon, bad Base64, not "Basic") or wrong: answer 401
    Failed,     // the check itself failed (directory down, users file unreadable): answer 500
  };
  Kind kind = Kind::Refused;
  HANDLE token = nullptr;  // Anonymous and Accepted: the host's token, valid while this object lives
  std::string logonUser;   // "DOMAIN\user"; "" when anonymous
  std::string authType;    // "Basic", or "" when anonymous (AUTH_TYPE)
  std::string realm;       // Refused: the realm for WWW-Authenticate
};

class BasicLogin {
 public:
  virtual ~BasicLogin() = default;
  // Checks a request for `rule` (nullptr: anonymous) with the Authorization header's value
  // (nullptr when the request has none). Thread-safe.
  virtual LoginResult Authenticate(const config::AuthRule* rule, const std::string* authorization) = 0;
};

// The logins of one configuration. Creates a missing users file (see above); null, with `error`,
// when a users file cannot be read or made.
std::unique_ptr<BasicLogin> MakeBasicLogin(std::shared_ptr<const config::HostConfig> config, std::string& error);

}  // namespace host::auth
