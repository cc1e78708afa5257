// The local machine's names: accounts by SID (what LookupAccountSid answers) and privileges
// by name and locally unique id (LookupPrivilegeValue / LookupPrivilegeName).
//
// Account names come from a fixed table of well-known SIDs plus every account a token has
// been made for in this process, by any module (the host registers the users it authenticates;
// the directory layer may register more). A SID nobody registered has no name (ERROR_NONE_MAPPED).
#pragma once

#include <string>

#include "platform/security/Sid.h"
#include "platform/win32/Types.h"

// A locally unique id (privileges, logon sessions, tokens).
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
};

namespace platform::security {

// Enters (or replaces) the name of `sid`. Thread-safe.
void RegisterAccount(const Sid& sid, const std::string& name, const std::string& domain, SID_NAME_USE use);
// The name of `sid`; false when the machine has none.
bool LookupAccount(const Sid& sid, std::string& name, std::string& domain, SID_NAME_USE& use);

// Privilege names as the system spells them ("SeTcbPrivilege"); names compare without case.
bool LookupPrivilegeLuid(const std::string& name, LUID& luid);
bool LookupPrivilegeNameOf(const LUID& luid, std::string& name);
// "Act as part of the operating system" for "SeTcbPrivilege".
bool LookupPrivilegeDisplay(const std::string& name, std::string& display);

}  // namespace platform::security
