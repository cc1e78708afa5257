/*
 * Answers the Windows domain-information calls from the directory configuration instead of asking
 * a domain. ReadDomain derives the names and at most two controllers, and the role, lookup and
 * enumeration calls each run it anew, so they follow the configuration as it is then. Records go
 * out as single heap blocks that the caller releases with DsRoleFreeMemory or NetApiBufferFree. An
 * enumeration copies its hosts when opened, and its handle stays in a locked set until
 * DsGetDcCloseW.
 */
#include "platform/directory/DomainInfo.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/config/PlatformConfig.h"
#include "platform/directory/DirectoryConfig.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace {

constexpr char kDefaultSite[] = "Default-First-Site-Name";

struct Controller {
  std::string host;
  bool globalCatalog = false;
};

struct Domain {
  std::string dns;
  std::string flat;
  std::string forest;
  std::string site;
  std::vector<Controller> controllers;
};

// "DC=example,DC=com" (any case, blanks around parts ignored) gives "example.com".
std::string DnsNameOfBase(const std::string& base) {
  // Parts that are not "DC=" are skipped, so "CN=Users,DC=example,DC=com" also gives
  // "example.com". An empty base gives an empty name, which ReadDomain takes as not configured.
  std::string name;
  std::size_t start = 0;
  while (start <= base.size()) {
    std::size_t end = base.find(',', start);
    if (end == std::string::npos) end = base.size();
    std::string part = base.substr(start, end - start);
    const std::size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first, part.find_last_not_of(' ') - first + 1);
    if (part.size() > 3 && quodeck::EqualsNoCase(part.substr(0, 3), "DC=")) {
      if (!name.empty()) name += '.';
      name += part.substr(3);
    }
    start = end + 1;
  }
  return name;
}

// The host of "scheme://host:port/...", "[v6]" brackets removed; empty when there is none.
std::string HostOfUri(const std::string& uri) {
  std::size_t start = uri.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  if (start < uri.size() && uri[start] == '[') {
    const std::size_t close = uri.find(']', start);
    return close == std::string::npos ? "" : uri.substr(start + 1, close - start - 1);
  }
  const std::size_t end = uri.find_first_of(":/", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// False when there is no `<directory>` element or neither base has a "DC=" part. The ldap base
// names the domain, the global catalog base the forest, and each stands in for the other when it
// gives no name.
bool ReadDomain(Domain& domain) {
  platform::directory::DirectoryConfig config;
  std::string error;
  if (!platform::directory::LoadDirectoryConfig(config, error)) return false;
  domain.dns = DnsNameOfBase(config.ldap.base);
  if (domain.dns.empty()) domain.dns = DnsNameOfBase(config.globalCatalog.base);
  if (domain.dns.empty()) return false;
  domain.forest = DnsNameOfBase(config.globalCatalog.base);
  if (domain.forest.empty()) domain.forest = domain.dns;
  // The flat name is the first label in capitals: "example.com" gives "EXAMPLE". Without a dot,
  // find returns npos and the whole name is taken.
  domain.flat = quodeck::ToUpperAscii(std::string_view(domain.dns).substr(0, domain.dns.find('.')));
  domain.site = platform::config::Text("/platform/directory/@site", kDefaultSite);
  // Covers an attribute that is present but empty, should the lookup return it as such.
  if (domain.site.empty()) domain.site = kDefaultSite;
  const std::string gc = HostOfUri(config.globalCatalog.uri);
  const std::string ldap = HostOfUri(config.ldap.uri);
  // The global catalog goes first, so a lookup without other conditions finds it. An ldap server
  // on the same host adds no second entry; the one entry keeps the global catalog mark.
  if (!gc.empty()) domain.controllers.push_back({gc, true});
  if (!ldap.empty() && !quodeck::EqualsNoCase(ldap, gc)) domain.controllers.push_back({ldap, false});
  return true;
}

// Copies the text with its terminator and moves the caller's cursor past it. Nothing is checked
// here, so the caller must have counted size() + 1 bytes for each text.
char* CopyText(const std::string& text, char*& cursor) {
  std::memcpy(cursor, text.c_str(), text.size() + 1);
  char* copied = cursor;
  cursor += text.size() + 1;
  return copied;
}

// Gives the first address the resolver returns, in numeric form, or the host as it came when
// resolving fails. The call can block on name resolution.
std::string AddressOf(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
  char text[NI_MAXHOST] = {};
  const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  return rc == 0 ? text : host;
}

DOMAIN_CONTROLLER_INFOA* MakeControllerInfo(const Domain& domain, const Controller& controller) {
  const std::string name = "\\\\" + controller.host;
  const std::string address = "\\\\" + AddressOf(controller.host);
  // The 6 is one terminator for each text copied below; the site counts twice because it is stored
  // as both the controller's and the client's. A text added to the record must be added here too.
  const std::size_t texts = name.size() + address.size() + domain.dns.size() + domain.forest.size() +
                            2 * domain.site.size() + 6;
  // One block holds the record and its texts, so one free() releases it.
  auto* info = static_cast<DOMAIN_CONTROLLER_INFOA*>(std::calloc(1, sizeof(DOMAIN_CONTROLLER_INFOA) + texts));
  if (info == nullptr) return nullptr;
  char* cursor = reinterpret_cast<char*>(info + 1);
  info->DomainControllerName = CopyText(name, cursor);
  info->DomainControllerAddress = CopyText(address, cursor);
  info->DomainControllerAddressType = DS_INET_ADDRESS;
  info->DomainName = CopyText(domain.dns, cursor);
  info->DnsForestName = CopyText(domain.forest, cursor);
  info->DcSiteName = CopyText(domain.site, cursor);
  info->ClientSiteName = CopyText(domain.site, cursor);
  info->Flags = DS_DS_FLAG | DS_LDAP_FLAG | DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG |
                (controller.globalCatalog ? DS_GC_FLAG : 0);
  return info;
}

// A null name means the configured domain. Otherwise the DNS, flat or forest name matches in any
// case.
bool NamesDomain(const Domain& domain, const char* name) {
  return name == nullptr || quodeck::EqualsNoCase(name, domain.dns) || quodeck::EqualsNoCase(name, domain.flat) ||
         quodeck::EqualsNoCase(name, domain.forest);
}

struct Enumeration {
  std::vector<std::string> hosts;
  std::size_t next = 0;
  bool fileMark = false;  // still to be reported after the site's controllers
};

// Guards the set and the state of the enumerations in it. A handle is looked up here before it is
// dereferenced, so one that was closed or never issued is turned away without touching its memory.
std::mutex g_enumerationsLock;
std::set<Enumeration*> g_enumerations;

// Widens each char to one UTF-16 unit, which is right for ASCII only.
std::u16string Utf16OfAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

// A machine without a configured domain is still a success: the role is standalone and the name
// pointers stay null from calloc. On success the caller owns the buffer.
DWORD DsRoleGetPrimaryDomainInformation(const WCHAR* server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer) {
  if (server != nullptr || level != DsRolePrimaryDomainInfoBasic || buffer == nullptr) return ERROR_INVALID_PARAMETER;
  Domain domain;
  const bool inDomain = ReadDomain(domain);
  // DNS names are ASCII; the record's texts are UTF-16.
  const std::u16string names[] = {Utf16OfAscii(domain.flat), Utf16OfAscii(domain.dns), Utf16OfAscii(domain.forest)};
  // Record and texts share one block. For "EXAMPLE", "example.com" and "example.com" the texts
  // take (8 + 12 + 12) * 2 = 64 bytes after the record.
  std::size_t room = sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC);
  for (const auto& n : names) room += (n.size() + 1) * sizeof(WCHAR);
  auto* info = static_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(std::calloc(1, room));
  if (info == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  info->MachineRole = inDomain ? DsRole_RoleMemberServer : DsRole_RoleStandaloneServer;
  if (inDomain) {
    auto* cursor = reinterpret_cast<WCHAR*>(info + 1);
    // Must stay in the order of `names`: flat, DNS, forest.
    WCHAR** fields[] = {&info->DomainNameFlat, &info->DomainNameDns, &info->DomainForestName};
    for (std::size_t i = 0; i < 3; ++i) {
      std::memcpy(cursor, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
      *fields[i] = cursor;
      cursor += names[i].size() + 1;
    }
  }
  *buffer = reinterpret_cast<BYTE*>(info);
  return ERROR_SUCCESS;
}

void DsRoleFreeMemory(void* buffer) { std::free(buffer); }

// Returns the first configured controller that fits. Of the flags only DS_GC_SERVER_REQUIRED is
// looked at, and the GUID and site arguments are ignored. `*info` is null on every failure past
// the argument check.
DWORD DsGetDcNameA(const char* computerName, const char* domainName, const DS_GUID*, const char*, ULONG flags,
                   DOMAIN_CONTROLLER_INFOA** info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  *info = nullptr;
  Domain domain;
  if (!ReadDomain(domain) || !NamesDomain(domain, domainName)) return ERROR_NO_SUCH_DOMAIN;
  std::string wanted = computerName != nullptr ? computerName : "";
  // Callers may pass the name as "\\\\host", the form this call returns. The rest must equal the
  // configured host in full, so "dc1" does not find "dc1.example.com".
  if (wanted.rfind("\\\\", 0) == 0) wanted.erase(0, 2);
  for (const Controller& controller : domain.controllers) {
    if ((flags & DS_GC_SERVER_REQUIRED) != 0 && !controller.globalCatalog) continue;
    if (!wanted.empty() && !quodeck::EqualsNoCase(wanted, controller.host)) continue;
    *info = MakeControllerInfo(domain, controller);
    return *info != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_NO_SUCH_DOMAIN;
}

DWORD NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return ERROR_SUCCESS;
}

// Accepts the domain's DNS name only, not the flat or forest name as DsGetDcNameA does. When no
// controller passes the filter the open still succeeds, and the enumeration simply has no hosts.
DWORD DsGetDcOpenA(const char* dnsName, ULONG optionFlags, const char*, const DS_GUID*, const char*, ULONG dcFlags,
                   HANDLE* context) {
  if (dnsName == nullptr || context == nullptr) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  Domain domain;
  if (!ReadDomain(domain) || !quodeck::EqualsNoCase(dnsName, domain.dns)) return ERROR_NO_SUCH_DOMAIN;
  auto* enumeration = new Enumeration;
  for (const Controller& controller : domain.controllers) {
    if ((dcFlags & DS_GC_SERVER_REQUIRED) == 0 || controller.globalCatalog) enumeration->hosts.push_back(controller.host);
  }
  enumeration->fileMark = (optionFlags & DS_NOTIFY_AFTER_SITE_RECORDS) != 0;
  std::lock_guard<std::mutex> lock(g_enumerationsLock);
  g_enumerations.insert(enumeration);
  *context = enumeration;
  return ERROR_SUCCESS;
}

// With two hosts and the file mark asked for, successive calls give success, success,
// ERROR_FILEMARK_DETECTED once, then ERROR_NO_MORE_ITEMS from there on. Socket addresses are not
// supplied: the count is 0 and the pointer null. The host name is a malloc copy that the caller
// frees with NetApiBufferFree.
DWORD DsGetDcNextA(HANDLE context, ULONG* sockAddressCount, void** sockAddresses, char** dnsHostName) {
  // Held for the whole call, so a close on another thread cannot delete the enumeration while it
  // is being read, and two callers cannot get the same host.
  std::lock_guard<std::mutex> lock(g_enumerationsLock);
  auto it = g_enumerations.find(static_cast<Enumeration*>(context));
  if (it == g_enumerations.end()) return ERROR_INVALID_HANDLE;
  Enumeration& enumeration = **it;
  if (sockAddressCount != nullptr) *sockAddressCount = 0;
  if (sockAddresses != nullptr) *sockAddresses = nullptr;
  if (dnsHostName != nullptr) *dnsHostName = nullptr;
  if (enumeration.next < enumeration.hosts.size()) {
    const std::string& host = enumeration.hosts[enumeration.next++];
    if (dnsHostName != nullptr) {
      char* copy = static_cast<char*>(std::malloc(host.size() + 1));
      if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
      std::memcpy(copy, host.c_str(), host.size() + 1);
      *dnsHostName = copy;
    }
    return ERROR_SUCCESS;
  }
  if (enumeration.fileMark) {
    enumeration.fileMark = false;
    return ERROR_FILEMARK_DETECTED;
  }
  return ERROR_NO_MORE_ITEMS;
}

// An unknown or already closed handle is ignored. Host names handed out earlier are separate
// copies and outlive the enumeration.
void DsGetDcCloseW(HANDLE context) {
  std::lock_guard<std::mutex> lock(g_enumerationsLock);
  auto it = g_enumerations.find(static_cast<Enumeration*>(context));
  if (it == g_enumerations.end()) return;
  delete *it;
  g_enumerations.erase(it);
}
