// Basic logins of the host: the Authorization header of a request below a path whose rule asks
// for Basic is checked against the users file or the directory, and a good login gives a token
// (platform/security) that names the user as "DOMAIN\user". The token is the host's: one per
// identity (account and groups), made at its first good login and kept, open, for as long as
// this object lives, so a request that holds it (pending included) never outlives it; callers
// (the filter, the extension) never close it.
//
// Users file (UsersFile.h; mode 0600, refused when anyone else may read or write it): one line
// per user,
//   user:pbkdf2-sha256:<iterations>:<salt base64>:<key base64>
// comparisons in constant time. When the file named by the configuration does not exist, the host
// creates it with one user "quodeck" and a random password, which it prints once on standard output.
// The file is read once, when the logins are made; a changed file takes effect at the next start.
//
// Domain: every token names the platform's logon domain (platform::lsa::LogonDomain:
// platform.xml's <kerberos domain>, else its realm's first label, else the host name), the
// one Kerberos logons name too. A user may type "DOMAIN\user" with that domain, or "user".
// Users-file accounts get a SID derived from the domain and the name (UsersFileSid); directory
// accounts their objectSid and the objectSid of every group they are a member of. Both also
// carry Everyone, NETWORK and Authenticated Users (and users-file accounts BUILTIN\Users), as
// a network logon does.
//
// Directory logins (platform::lsa::DirectoryPasswordLogon) look the user up by sAMAccountName
// (userPrincipalName when the name holds "@") and bind as the user's entry; an empty password
// is refused before any bind.
//
// Cache: a good login is kept for a short time (60 s by default) under an HMAC, with a key
// random per process, of the rule's source, the user and the password: a keep-alive client
// that sends the same header on every request is checked once, and the cache never holds a
// clear password. A wrong login is never cached.
//
// The anonymous token is "NT AUTHORITY\IUSR" (S-1-5-17) in Everyone, BUILTIN\Users and NETWORK.
//
// The host calls this through LoginGate (LoginGate.h): what TryQuick answers is answered on the
// request's thread, every check that costs a derivation or a bind runs on the gate's pool, and
// wrong logins are slowed there.
//
// Nothing here logs a password or an Authorization header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
    Busy,       // too many checks are waiting (LoginGate): answer 503, nothing was checked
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

  // The result of Authenticate when it needs no check (no password derivation, no directory):
  // anonymous, a missing or malformed header (Refused), a good login still in the cache;
  // nullopt when a check is needed. Never blocks. The default knows of no such case.
  virtual std::optional<LoginResult> TryQuick(const config::AuthRule* rule, const std::string* authorization) {
    (void)rule;
    (void)authorization;
    return std::nullopt;
  }
};

// The realm of a rule that names none.
inline constexpr const char* kDefaultRealm = "isapi-host";

struct BasicLoginOptions {
  // Diagnostics (one line each, no line end); default: standard error, "isapi-host: " first.
  std::function<void(const std::string&)> log;
  // The line that announces a created users file and its password; default: standard output.
  std::function<void(const std::string&)> announce;
  std::chrono::seconds cacheLifetime{60};
  // The clock of the cache; default: steady_clock. Tests advance their own.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The logins of one configuration. Creates a missing users file (see above); null, with `error`,
// when a users file cannot be read or made, or is not private.
std::unique_ptr<BasicLogin> MakeBasicLogin(std::shared_ptr<const config::HostConfig> config, std::string& error,
                                           BasicLoginOptions options = {});

}  // namespace host::auth
