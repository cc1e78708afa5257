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
