// A server of platform.xml as the ADSI-shaped objects of Adsi.h use it: its configuration, its
// attribute types, and searches on the bound connections the layer keeps (ConnectionPool.h).
// Every failure is also recorded as the thread's last directory error.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory/AdsValue.h"
#include "platform/directory/ConnectionPool.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/directory/DirectoryError.h"

namespace platform::directory {

struct SchemaTypes;

class LdapConnection {
 public:
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Reads the configuration and makes sure a bound connection to `server` can be had: a kept
  // one of the pool (ConnectionPool.h) that still looks open, or a new one (connect, read the
  // password file, bind as the configured account). ERROR_BAD_CONFIGURATION (as an HRESULT)
  // when the server is not configured or the password file is refused; the bind's failure when
  // it fails. The object holds no connection itself: each Search takes one and gives it back.
  static HRESULT Open(Server server, std::unique_ptr<LdapConnection>& out);

  // Whether the directory accepts `password` for the entry `dn`: connects to `server` on a
  // connection of its own, binds as `dn` (simple bind) and closes again. S_OK when the bind
  // succeeds; HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE) when the server refuses the credentials,
  // the other LdapFailure codes when it cannot be asked. An empty `dn` or `password` is
  // E_INVALIDARG and never sent: a simple bind without a password is an unauthenticated bind,
  // which a server may answer with success as an anonymous session. Never pooled: every check
  // is a bind of its own.
  static HRESULT CheckBind(Server server, const std::string& dn, const std::string& password);

  const DirectoryConfig& Config() const { return config_; }
  const ServerConfig& ServerSettings() const { return server_ == Server::Ldap ? config_.ldap : config_.globalCatalog; }

  // scope: 0 base, 1 one level, 2 subtree. Empty `attributes` asks for all user attributes.
  // sizeLimit 0 means none. Runs on a connection of the pool; when a kept connection turns out
  // lost (the server went away since it was last used) it is closed and the search is tried
  // once more on a new connection.
  HRESULT Search(const std::string& base, int scope, const std::string& filter,
                 const std::vector<std::string>& attributes, int sizeLimit, std::vector<LdapEntry>& entries) const;

  // The ADSI type of an attribute (from the server's subschema and the large-integer names).
  ADSTYPE TypeOf(const std::string& attribute) const;

 private:
  LdapConnection() = default;
  // Reads the configuration; fails when `server` is not configured.
  static HRESULT ReadConfig(Server server, std::unique_ptr<LdapConnection>& out);
  // Makes a new connection bound as the configured account, reading the password file now.
  HRESULT Connect(std::unique_ptr<BoundConnection>& out) const;
  // Reads the server's attribute types on `connection` (once per server and module).
  void LoadSchema(BoundConnection& connection);

  Server server_ = Server::Ldap;
  DirectoryConfig config_;
  PoolTarget target_;  // the pool's target: this server and the configuration's bind account
  std::shared_ptr<const SchemaTypes> schema_;
};

// Lowers, for the thread that makes it and while it lives, the network and operation time limit
// of every directory call (connect, bind, search) to at most `seconds`, whatever platform.xml's
// timeoutSeconds says: for work that must not be held long by a server that takes a connection
// and answers nothing. Connections made under a lower limit are kept apart from the others
// (PoolTarget's key holds the limit). Scopes nest; the lowest limit in force wins. `seconds`
// below 1 counts as 1.
class ScopedCallTimeLimit {
 public:
  explicit ScopedCallTimeLimit(int seconds);
  ~ScopedCallTimeLimit();
  ScopedCallTimeLimit(const ScopedCallTimeLimit&) = delete;
  ScopedCallTimeLimit& operator=(const ScopedCallTimeLimit&) = delete;

 private:
  int previous_;
};

// Converts one raw value to an ADSVALUE of `type`; false when it does not parse.
bool DecodeValue(ADSTYPE type, const std::string& raw, ADSVALUE& value);

}  // namespace platform::directory
