// The <directory> element of <root>/platform.xml: which servers the directory layer binds to
// and as whom.
//
//   <directory timeoutSeconds="30" maxConnections="8" idleSeconds="120">
//     <globalCatalog uri="ldap://dc1.example.com:3268/" base="DC=example,DC=com"/>
//     <ldap uri="ldaps://dc1.example.com/" base="DC=example,DC=com"
//           configurationNamingContext="CN=Configuration,DC=example,DC=com"/>
//     <bind dn="CN=svc-quodeck,CN=Users,DC=example,DC=com" passwordFile="var/directory.secret"/>
//   </directory>
//
// - globalCatalog: the server behind the "GC:" namespace; its base is the forest root searched.
// - ldap: the server behind "LDAP:" paths and the rootDSE; its base is the default naming
//   context, configurationNamingContext the configuration partition (both used when the
//   server's rootDSE does not publish them). Either server may be left out; a path to a
//   missing one fails.
// - bind: the account both servers are bound as (simple bind). passwordFile is absolute or
//   relative to the install root, holds the password (one trailing line end is ignored), and
//   must be a regular file of the service's own user that neither its group nor others can
//   read or write (mode 0600 or stricter): any other file is refused. Without a bind element
//   the binds are anonymous.
// - timeoutSeconds: network and operation time limit of every call (default 30); also how long
//   a search waits for a bound connection when all of them are in use.
// - maxConnections: bound connections to one server (per namespace) open at once, in use and
//   kept between searches (default 8, at least 1). A search takes one and gives it back.
// - idleSeconds: a kept connection unused this long is closed (default 120). The bind password
//   is read whenever a connection is made, so a changed password file counts from the next one.
// - site (optional): the site of the servers and of this machine as the domain-information
//   layer answers it (platform/directory/DomainInfo.h); "Default-First-Site-Name" when absent.
#pragma once

#include <filesystem>
#include <string>

namespace platform::directory {

struct ServerConfig {
  std::string uri;   // empty when the server is not configured
  std::string base;  // UTF-8 DN
};

struct DirectoryConfig {
  ServerConfig globalCatalog;
  ServerConfig ldap;
  std::string configurationNamingContext;
  std::string bindDn;
  std::filesystem::path passwordFile;  // resolved against the install root; empty: anonymous
  int timeoutSeconds = 30;
  int maxConnections = 8;
  int idleSeconds = 120;
};

// Reads the element from platform.xml. False with `error` set when the element is missing.
bool LoadDirectoryConfig(DirectoryConfig& config, std::string& error);

// Reads the bind password (one trailing line break dropped); false with `error` (never
// holding the password) when the file is missing, not a regular file, not owned by this
// service's user, readable or writable by group or others, or over 4 KiB.
bool ReadPasswordFile(const std::filesystem::path& file, std::string& password, std::string& error);

}  // namespace platform::directory
