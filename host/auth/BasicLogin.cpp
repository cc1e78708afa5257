/*
 * Answers a login by its cheapest steps first: no rule means anonymous, a bad header is refused, a
 * cached success is returned, and only then is the password checked against a users file or the
 * directory. An accepted account is reduced to an identity text, which selects the token shared by
 * logins with the same user and groups. Start must succeed before the object is used, since it
 * loads the users files and makes the digest key and the anonymous token. After that only the
 * tokens and the cache change, each under its own mutex.
 */
#include "host/auth/BasicLogin.h"

#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/auth/BasicCredentials.h"
#include "host/auth/KeyedDigest.h"
#include "host/auth/UsersFile.h"
#include "host/net/HttpMessage.h"
#include "platform/directory/Adsi.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/security/Accounts.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/WholeFile.h"

namespace host::auth {
namespace {

namespace fs = std::filesystem;
using platform::security::Sid;
using platform::security::TokenInfo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxUsersFileBytes = 1024 * 1024;
constexpr std::size_t kMaxCachedLogins = 4096;
constexpr const char* kDefaultUser = "quodeck";

// The identity a token stands for: two logins with the same one share a token.
std::string IdentityOf(const TokenInfo& info) {
  // Groups enter in the order given, so the same groups in another order make another identity and
  // a second token.
  std::string identity = info.domain + "\\" + info.user + "\n" + info.userSid.ToString();
  for (const Sid& group : info.groups) identity += "\n" + group.ToString();
  return identity;
}

// The result of Parse is not looked at, so pass only literals known to be well-formed SIDs.
Sid WellKnown(const char* text) {
  Sid sid;
  Sid::Parse(text, sid);
  return sid;
}

// What every network logon carries besides the account's own groups.
void AddNetworkGroups(TokenInfo& info) {
  for (const char* text : {"S-1-1-0", "S-1-5-2", "S-1-5-11"}) {
    Sid sid = WellKnown(text);
    // A directory account may already list one of these among its groups; the search keeps it from
    // standing twice in the token and in the identity text.
    bool known = false;
    for (const Sid& group : info.groups) known = known || group == sid;
    if (!known) info.groups.push_back(std::move(sid));
  }
  info.privileges.push_back({"SeChangeNotifyPrivilege", true, true});
}

LoginResult FailedLogin() {
  LoginResult failed;
  failed.kind = LoginResult::Kind::Failed;
  return failed;
}

class Logins : public BasicLogin {
 public:
  Logins(std::shared_ptr<const config::HostConfig> config, BasicLoginOptions options)
      : config_(std::move(config)), options_(std::move(options)), domain_(platform::lsa::LogonDomain()) {}
  ~Logins() override {
    // Closes the anonymous token too, which Start puts in the same map. Any LoginResult still held
    // elsewhere has a dead handle from here on.
    for (const auto& [identity, token] : tokens_) CloseHandle(token);
  }

  // Reads (or creates) the users files and makes the anonymous token; false with `error`.
  bool Start(std::string& error) {
    if (!cacheKey_.Start()) {
      error = "no random bytes for the login cache";
      return false;
    }
    for (const config::AuthRule& rule : config_->authentication) {
      // Several rules may name one users file: the first loads it and the later ones share it, so
      // its problems are logged once.
      if (rule.scheme != config::AuthScheme::BasicUsers || usersFiles_.count(rule.usersFile) != 0) continue;
      UsersFile file;
      if (!LoadUsersFile(rule.usersFile, file, error)) return false;
      // The decoy must be taken before the next line moves `file` away, and after loading, when
      // entries with a clashing id are already gone.
      decoys_.emplace(rule.usersFile, file.Decoy());
      usersFiles_.emplace(rule.usersFile, std::move(file));
    }
    TokenInfo anonymous;
    anonymous.user = "IUSR";
    anonymous.domain = "NT AUTHORITY";
    anonymous.userSid = WellKnown("S-1-5-17");
    anonymous.groups = {WellKnown("S-1-1-0"), WellKnown("S-1-5-32-545"), WellKnown("S-1-5-2")};
    anonymous.privileges.push_back({"SeChangeNotifyPrivilege", true, true});
    HANDLE token = platform::security::CreateToken(anonymous);
    if (token == nullptr) {
      error = "cannot make the anonymous token";
      return false;
    }
    // The map owns the handle from here; `anonymous_` below only borrows it.
    tokens_.emplace(IdentityOf(anonymous), token);
    anonymous_.kind = LoginResult::Kind::Anonymous;
    anonymous_.token = token;
    return true;
  }

  LoginResult Authenticate(const config::AuthRule* rule, const std::string* authorization) override {
    BasicCredentials credentials;
    std::string account, key;
    // Past this line `rule` is not null and asks for a Basic login, and `credentials`, `account`
    // and `key` are filled: Quick has answered every other case itself.
    if (std::optional<LoginResult> quick = Quick(rule, authorization, credentials, account, key)) return *quick;
    const bool directory = rule->scheme == config::AuthScheme::BasicDirectory;
    LoginResult refused;
    refused.kind = LoginResult::Kind::Refused;
    refused.realm = rule->realm.empty() ? kDefaultRealm : rule->realm;

    TokenInfo info;
    // No mutex is held during the check, so a slow derivation or bind does not hold up cache hits
    // on other threads. Two requests with the same new login may therefore both be checked.
    LoginResult::Kind kind = directory ? CheckDirectory(account, credentials.password, info)
                                       : CheckUsersFile(rule->usersFile, account, credentials.password, info);
    if (kind == LoginResult::Kind::Refused) return refused;
    if (kind != LoginResult::Kind::Accepted) return FailedLogin();

    // Neither check sets the domain. It and the network groups must be in place before TokenFor,
    // because they are part of the identity by which the token is found.
    info.domain = domain_;
    AddNetworkGroups(info);
    HANDLE token = TokenFor(info);
    if (token == nullptr) {
      Log("Basic login of \"" + account + "\": cannot make its token");
      return FailedLogin();
    }
    LoginResult accepted;
    accepted.kind = LoginResult::Kind::Accepted;
    accepted.token = token;
    // Uses the name the users file or the directory gave, not what the client typed.
    accepted.logonUser = info.domain + "\\" + info.user;
    accepted.authType = "Basic";
    // Refused and failed checks have returned above, so only good logins are stored. Storing under
    // an empty key would make unrelated logins share one entry.
    if (!key.empty()) Remember(key, accepted);
    return accepted;
  }

  std::optional<LoginResult> TryQuick(const config::AuthRule* rule, const std::string* authorization) override {
    BasicCredentials credentials;
    std::string account, key;
    return Quick(rule, authorization, credentials, account, key);
  }

 private:
  // An entry borrows its token from `tokens_`, so dropping it closes nothing, and requests that
  // copied the result keep a valid handle.
  struct Cached {
    LoginResult result;
    Clock::time_point expires;
  };

  // The result when no check is needed (see TryQuick); else nullopt with the parsed
  // `credentials`, the `account` and the cache `key` ("" when none could be made).
  std::optional<LoginResult> Quick(const config::AuthRule* rule, const std::string* authorization,
                                   BasicCredentials& credentials, std::string& account, std::string& key) {
    if (rule == nullptr || rule->scheme == config::AuthScheme::Anonymous) return anonymous_;
    LoginResult refused;
    refused.kind = LoginResult::Kind::Refused;
    refused.realm = rule->realm.empty() ? kDefaultRealm : rule->realm;
    if (authorization == nullptr) return refused;
    if (ParseBasicAuthorization(*authorization, credentials) != BasicParse::Ok) return refused;
    if (!AccountName(credentials.user, account)) {
      Log("Basic login refused: \"" + credentials.user + "\" names another domain than " + domain_);
      return refused;
    }
    const bool directory = rule->scheme == config::AuthScheme::BasicDirectory;
    // The source is part of the key so that a login accepted for one users file is not taken as
    // good for another file or for the directory.
    const std::string source = directory ? std::string("directory") : "file:" + rule->usersFile.string();
    key = CacheKey(source, account, credentials.password);
    if (LoginResult cached; !key.empty() && FindCached(key, cached)) return cached;
    return std::nullopt;
  }

  // The token of the identity `info` names: the one made before, else a new one.
  HANDLE TokenFor(const TokenInfo& info) {
    const std::string identity = IdentityOf(info);
    // Held across both the search and the creation: otherwise two threads with the same new
    // identity could each make a token, and the one that lost the insert would never be closed.
    std::lock_guard<std::mutex> lock(tokensMutex_);
    auto it = tokens_.find(identity);
    if (it != tokens_.end()) return it->second;
    platform::security::RegisterAccount(info.userSid, info.user, info.domain, SidTypeUser);
    HANDLE token = platform::security::CreateToken(info);
    // A failed creation is not stored, so the next login with this identity tries again.
    if (token != nullptr) tokens_.emplace(identity, token);
    return token;
  }

  // The default clock is monotonic, so a change of the system time neither lengthens nor shortens
  // a cached login.
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  void Log(const std::string& text) const {
    if (options_.log) {
      options_.log(text);
    } else {
      std::cerr << "isapi-host: " << text << std::endl;
    }
  }

  void Announce(const std::string& text) const {
    if (options_.announce) {
      options_.announce(text);
    } else {
      std::cout << text << std::endl;
    }
  }

  // "DOMAIN\user" with this machine's domain, or "user": the account name alone.
  bool AccountName(const std::string& typed, std::string& account) const {
    // With the domain "CORP", "corp\ann" gives "ann", while "corp\", "corp\a\b" and "other\ann"
    // are refused. A name without a backslash, "ann@corp" included, passes unchanged.
    const std::size_t backslash = typed.find('\\');
    if (backslash == std::string::npos) {
      account = typed;
      return true;
    }
    if (!net::EqualsNoCase(typed.substr(0, backslash), domain_)) return false;
    account = typed.substr(backslash + 1);
    return !account.empty() && account.find('\\') == std::string::npos;
  }

  // HMAC-SHA256 under the per-process key of source, user and password (NUL-separated, so
  // no two triples give one text); "" when it cannot be computed (then nothing is cached).
  std::string CacheKey(const std::string& source, const std::string& user, const std::string& password) const {
    // The parser refuses control bytes, so neither user nor password can hold the NUL used as
    // separator: "ab" with "c" and "a" with "bc" stay different texts.
    std::string text = source;
    text.push_back('\0');
    text += user;
    text.push_back('\0');
    text += password;
    std::string digest = cacheKey_.Digest(text);
    WipeText(text);
    return digest;
  }

  bool FindCached(const std::string& key, LoginResult& result) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return false;
    // A hit does not extend the entry: with a lifetime of 60 s, a login stored at second 100 must
    // be checked again from second 160 on, however often it was used.
    if (Now() >= it->second.expires) {
      cache_.erase(it);
      return false;
    }
    result = it->second.result;
    return true;
  }

  void Remember(const std::string& key, const LoginResult& result) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const Clock::time_point now = Now();
    // At 4096 entries the expired ones go first. If none has expired the whole cache is dropped,
    // which costs those clients a new check but takes no token away.
    if (cache_.size() >= kMaxCachedLogins) {
      for (auto it = cache_.begin(); it != cache_.end();) it = now >= it->second.expires ? cache_.erase(it) : ++it;
      if (cache_.size() >= kMaxCachedLogins) cache_.clear();  // still full: start again
    }
    // Assignment rather than emplace: when two threads have checked the same login, the later one
    // renews the expiry.
    cache_[key] = Cached{result, now + options_.cacheLifetime};
  }

  LoginResult::Kind CheckUsersFile(const fs::path& path, const std::string& account, const std::string& password,
                                   TokenInfo& info) const {
    auto file = usersFiles_.find(path);
    if (file == usersFiles_.end()) {
      Log("Basic login: no users file " + path.string() + " was read");
      return LoginResult::Kind::Failed;
    }
    const UserEntry* entry = file->second.Find(account);
    if (entry == nullptr) {
      // Costs what this file's known users cost (not a fixed count, which may cost far more
      // or less), so the answer's time does not tell who exists.
      if (auto decoy = decoys_.find(path); decoy != decoys_.end()) VerifyPassword(decoy->second, password);
      Log("Basic login refused: no user \"" + account + "\" in " + path.string());
      return LoginResult::Kind::Refused;
    }
    if (!VerifyPassword(*entry, password)) {
      Log("Basic login refused: wrong password for \"" + entry->name + "\"");
      return LoginResult::Kind::Refused;
    }
    info.user = entry->name;
    // The SID comes from the domain and the name alone, so renaming a user in the file, or
    // changing the domain, makes a different account to access checks.
    info.userSid = UsersFileSid(domain_, entry->name);
    info.groups.push_back(WellKnown("S-1-5-32-545"));
    return LoginResult::Kind::Accepted;
  }

  LoginResult::Kind CheckDirectory(const std::string& account, const std::string& password, TokenInfo& info) const {
    platform::lsa::Account found;
    const NTSTATUS status = platform::lsa::DirectoryPasswordLogon(account, password, found);
    // Only these two statuses say that the login itself was wrong. Other errors tell nothing about
    // the password, so they become Failed and the client is not told that its credentials are bad.
    if (status == STATUS_WRONG_PASSWORD || status == STATUS_NO_SUCH_USER) {
      Log("Basic login refused: " + std::string(status == STATUS_NO_SUCH_USER ? "no directory user \"" + account + "\""
                                                                               : "wrong password for \"" + account + "\""));
      return LoginResult::Kind::Refused;
    }
    if (!NT_SUCCESS(status)) {
      Log("Basic login of \"" + account + "\": the directory cannot be read (" +
          platform::directory::LastDirectoryErrorText() + ")");
      return LoginResult::Kind::Failed;
    }
    info.user = found.user;
    info.userSid = found.sid;
    info.groups = found.groups;
    return LoginResult::Kind::Accepted;
  }

  // Reads the users file at `path` into `file`, creating it first when it is missing.
  bool LoadUsersFile(const fs::path& path, UsersFile& file, std::string& error) {
    std::string text;
    DWORD rc = platform::win32::ReadPrivateFile(path.string(), kMaxUsersFileBytes, text);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
      if (!CreateUsersFile(path, error)) return false;
      // Reads from disk even after a successful creation, because CreateUsersFile also succeeds
      // when another process made the file first, with other contents.
      rc = platform::win32::ReadPrivateFile(path.string(), kMaxUsersFileBytes, text);
    }
    // Covers both reads: the first when the file was there, the second when it had to be created.
    if (rc != ERROR_SUCCESS) {
      error = "the users file " + path.string() + " " + platform::win32::PrivateFileProblem(rc) + "; refused";
      return false;
    }
    file = ParseUsersFile(text);
    WipeText(text);
    for (const std::string& problem : file.problems)
      Log("users file " + path.string() + ": " + problem + "; the line is skipped");
    // Two names whose derived SIDs meet would be one account to every access check.
    std::map<std::uint32_t, std::size_t> lineOfRid;
    for (auto it = file.users.begin(); it != file.users.end();) {
      const std::uint32_t rid = UsersFileSid(domain_, it->name).subAuthorities.back();
      auto [earlier, added] = lineOfRid.emplace(rid, it->line);
      if (added) {
        ++it;
        continue;
      }
      Log("users file " + path.string() + ": line " + std::to_string(it->line) + ": the user \"" + it->name +
          "\" would have the account id of line " + std::to_string(earlier->second) + "; the line is skipped");
      it = file.users.erase(it);
    }
    // Not an error: the host still starts, and other rules keep working.
    if (file.users.empty()) Log("users file " + path.string() + " names no user: every login there is refused");
    return true;
  }

  bool CreateUsersFile(const fs::path& path, std::string& error) {
    std::string password = RandomPassword();
    // An empty string is the failure sign of both steps, so one test below covers them.
    std::string line = password.empty() ? std::string() : MakeUsersLine(kDefaultUser, password);
    if (line.empty()) {
      error = "cannot make a password for the users file " + path.string();
      return false;
    }
    line.push_back('\n');
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // The file must be private from the start: LoadUsersFile reads it back at once through
    // ReadPrivateFile, which refuses one that others may read.
    const DWORD rc = platform::win32::CreateFileWhole(
        path.string(), 0600, [&line](platform::win32::WholeFileWriter& writer) { return writer.Write(line); });
    WipeText(line);
    // Another process made it meanwhile: its file (and its password) stands.
    if (rc == ERROR_FILE_EXISTS) {
      WipeText(password);
      return true;
    }
    if (rc != ERROR_SUCCESS) {
      WipeText(password);
      error = "cannot create the users file " + path.string() + " (error " + std::to_string(rc) + ")";
      return false;
    }
    // Comes after the write has succeeded, so the printed password is one the file accepts. The
    // file keeps only a derived key, so the clear password cannot be read from it later.
    Announce("isapi-host: created users file " + path.string() + "; user " + kDefaultUser + ", password " + password);
    WipeText(password);
    return true;
  }

  const std::shared_ptr<const config::HostConfig> config_;
  const BasicLoginOptions options_;
  const std::string domain_;
  KeyedDigest cacheKey_;
  // Start fills this map, `decoys_` and `anonymous_` before the object is handed out. Later calls
  // only read them, which is why no mutex guards them; code that reloads a file while requests run
  // would need one.
  std::map<fs::path, UsersFile> usersFiles_;
  std::map<fs::path, UserEntry> decoys_;  // by users file: what an unknown name is checked against
  LoginResult anonymous_;
  // Every token handed out, by identity; closed when this object goes.
  std::mutex tokensMutex_;
  std::map<std::string, HANDLE> tokens_;
  // Not held together with `tokensMutex_`, so the two have no locking order. `options_.now` is
  // called while this one is held: a supplied clock must not call back into the logins.
  std::mutex cacheMutex_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace

std::unique_ptr<BasicLogin> MakeBasicLogin(std::shared_ptr<const config::HostConfig> config, std::string& error,
                                           BasicLoginOptions options) {
  if (!config) {
    error = "no host configuration";
    return nullptr;
  }
  auto logins = std::make_unique<Logins>(std::move(config), std::move(options));
  // On failure the object is destroyed here, which closes any token already made, so the caller
  // never sees partly started logins.
  if (!logins->Start(error)) return nullptr;
  return logins;
}

}  // namespace host::auth
