// One bound LDAP connection to a server of platform.xml, and the server's attribute types.
// Used by the ADSI-shaped objects of Adsi.h; every failure is also recorded as the thread's
// last directory error.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory/Adsi.h"
#include "platform/directory/DirectoryConfig.h"

typedef struct ldap LDAP;

namespace platform::directory {

enum class Server { GlobalCatalog, Ldap };

struct LdapEntry {
  std::string dn;
  // Attribute names as the server spells them, with their raw values.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class LdapConnection {
 public:
  ~LdapConnection();
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  // Reads the configuration, connects and binds. ERROR_BAD_CONFIGURATION (as an HRESULT) when
  // the server is not configured or the password file is refused.
  static HRESULT Open(Server server, std::unique_ptr<LdapConnection>& out);

  // Whether the directory accepts `password` for the entry `dn`: connects to `server` on a
  // connection of its own, binds as `dn` (simple bind) and closes again. S_OK when the bind
  // succeeds; HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE) when the server refuses the credentials,
  // the other LdapFailure codes when it cannot be asked. An empty `dn` or `password` is
  // E_INVALIDARG and never sent: a simple bind without a password is an unauthenticated bind,
  // which a server may answer with success as an anonymous session.
  static HRESULT CheckBind(Server server, const std::string& dn, const std::string& password);

  const DirectoryConfig& Config() const { return config_; }
  const ServerConfig& ServerSettings() const { return server_ == Server::Ldap ? config_.ldap : config_.globalCatalog; }

  // scope: 0 base, 1 one level, 2 subtree. Empty `attributes` asks for all user attributes.
  // sizeLimit 0 means none.
  HRESULT Search(const std::string& base, int scope, const std::string& filter,
                 const std::vector<std::string>& attributes, int sizeLimit, std::vector<LdapEntry>& entries);

  // The ADSI type of an attribute (from the server's subschema and the large-integer names).
  ADSTYPE TypeOf(const std::string& attribute) const;

 private:
  LdapConnection() = default;
  // Reads the configuration and connects to `server`; binds as `dn` with `password`, or as the
  // configuration's bind account when `asConfigured`.
  static HRESULT Connect(Server server, bool asConfigured, const std::string& dn, std::string password,
                         std::unique_ptr<LdapConnection>& out);
  HRESULT LoadSchema();

  LDAP* ld_ = nullptr;
  Server server_ = Server::Ldap;
  DirectoryConfig config_;
  std::shared_ptr<const struct SchemaTypes> schema_;
};

// HRESULT for an LDAP result code, recording the thread's last error with `what`.
HRESULT LdapFailure(int code, const std::string& what, const std::string& diagnostic = std::string());

// Converts one raw value to an ADSVALUE of `type`; false when it does not parse.
bool DecodeValue(ADSTYPE type, const std::string& raw, ADSVALUE& value);

}  // namespace platform::directory
