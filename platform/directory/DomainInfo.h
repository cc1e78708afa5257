// The machine's domain and its domain controllers (DsRoleGetPrimaryDomainInformation,
// DsGetDcNameA, DsGetDcOpenA / DsGetDcNextA / DsGetDcCloseW) over the <directory> element of
// platform.xml (platform/directory/DirectoryConfig.h). Nothing here asks the network except
// the resolver, for a controller's address.
//
// What the element gives:
// - The primary DNS domain: the DC= parts of the <ldap> base joined by "." (else those of the
//   <globalCatalog> base); the forest: those of the <globalCatalog> base (else the domain);
//   the flat (NetBIOS) name: the domain's first label in capitals.
// - The domain controllers: the host names of the configured server URIs, the global catalog
//   first, then the LDAP server when it is another host. Only the global catalog's host is a
//   global-catalog server.
// - The site of every controller and of this machine: the attribute <directory site="...">,
//   "Default-First-Site-Name" when it is missing.
// Without a <directory> element the machine is in no domain: the role information has no DNS
// domain, and every controller look-up fails with ERROR_NO_SUCH_DOMAIN.
//
// Buffers are the caller's to free: DsRoleFreeMemory for the role record, NetApiBufferFree for
// a controller record and a host name from DsGetDcNextA.
#pragma once

#include <cstdint>

#include "platform/win32/Types.h"

struct DS_GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
};

enum DSROLE_PRIMARY_DOMAIN_INFO_LEVEL { DsRolePrimaryDomainInfoBasic = 1 };
enum DSROLE_MACHINE_ROLE {
  DsRole_RoleStandaloneWorkstation,
  DsRole_RoleMemberWorkstation,
  DsRole_RoleStandaloneServer,
  DsRole_RoleMemberServer,
  DsRole_RoleBackupDomainController,
  DsRole_RolePrimaryDomainController
};

struct DSROLE_PRIMARY_DOMAIN_INFO_BASIC {
  DSROLE_MACHINE_ROLE MachineRole;
  ULONG Flags;
  WCHAR* DomainNameFlat;    // null when the machine is in no domain
  WCHAR* DomainNameDns;     // null when the machine is in no domain
  WCHAR* DomainForestName;  // null when the machine is in no domain
  DS_GUID DomainGuid;       // zero: the stand-in knows no domain GUID
};

inline constexpr ULONG DS_INET_ADDRESS = 1;
// Flags asked of DsGetDcNameA and DsGetDcOpenA's controller flags.
inline constexpr ULONG DS_GC_SERVER_REQUIRED = 0x00000040;
// Flags of a controller record.
inline constexpr ULONG DS_GC_FLAG = 0x00000004;
inline constexpr ULONG DS_LDAP_FLAG = 0x00000008;
inline constexpr ULONG DS_DS_FLAG = 0x00000010;
inline constexpr ULONG DS_DNS_CONTROLLER_FLAG = 0x20000000;
inline constexpr ULONG DS_DNS_DOMAIN_FLAG = 0x40000000;
inline constexpr ULONG DS_DNS_FOREST_FLAG = 0x80000000;
// DsGetDcOpenA's options: ERROR_FILEMARK_DETECTED once after the controllers of the site.
inline constexpr ULONG DS_NOTIFY_AFTER_SITE_RECORDS = 0x00000002;

struct DOMAIN_CONTROLLER_INFOA {
  char* DomainControllerName;     // "\\" + host name
  char* DomainControllerAddress;  // "\\" + numeric address (the host name when it does not resolve)
  ULONG DomainControllerAddressType;  // DS_INET_ADDRESS
  DS_GUID DomainGuid;
  char* DomainName;     // the DNS domain
  char* DnsForestName;
  ULONG Flags;          // DS_*_FLAG
  char* DcSiteName;
  char* ClientSiteName;
};

// `server` must be null (this machine) and `level` DsRolePrimaryDomainInfoBasic, else
// ERROR_INVALID_PARAMETER; null `buffer`: ERROR_INVALID_PARAMETER. 0 and a new record.
DWORD DsRoleGetPrimaryDomainInformation(const WCHAR* server, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL level, BYTE** buffer);
void DsRoleFreeMemory(void* buffer);

// A controller of `domainName` (null: the primary domain; the DNS, flat or forest name, in
// any case), or, with `computerName`, the controller of that host name (with or without a
// leading "\\"; it must be one of the controllers). DS_GC_SERVER_REQUIRED in `flags` takes
// only a global-catalog server. The GUID and site arguments are accepted and not used.
// 0 and a new record; ERROR_NO_SUCH_DOMAIN when nothing fits; ERROR_INVALID_PARAMETER for a
// null `info`.
DWORD DsGetDcNameA(const char* computerName, const char* domainName, const DS_GUID* domainGuid, const char* siteName,
                   ULONG flags, DOMAIN_CONTROLLER_INFOA** info);
DWORD NetApiBufferFree(void* buffer);

// The controllers of `dnsName` (the DNS domain, any case; ERROR_NO_SUCH_DOMAIN otherwise),
// only global-catalog servers when `dcFlags` holds DS_GC_SERVER_REQUIRED. Every controller is
// in the site, so they all come before the file mark.
DWORD DsGetDcOpenA(const char* dnsName, ULONG optionFlags, const char* siteName, const DS_GUID* domainGuid,
                   const char* dnsForestName, ULONG dcFlags, HANDLE* context);
// The next controller's host name (a new text); `sockAddressCount` 0 and `sockAddresses` null.
// ERROR_FILEMARK_DETECTED once after the site's controllers (with DS_NOTIFY_AFTER_SITE_RECORDS),
// ERROR_NO_MORE_ITEMS at the end, ERROR_INVALID_HANDLE for a handle not from DsGetDcOpenA.
DWORD DsGetDcNextA(HANDLE context, ULONG* sockAddressCount, void** sockAddresses, char** dnsHostName);
// Ends the enumeration; an unknown handle is ignored.
void DsGetDcCloseW(HANDLE context);
