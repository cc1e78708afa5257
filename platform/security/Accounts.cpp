/*
 * Answers name lookups for accounts and privileges from tables built into the program, with
 * accounts named at run time kept in the process state. An account lookup turns the SID into text,
 * asks the process state first and falls back to the fixed map. Privilege lookups scan one
 * constant array, by name without regard to case or by the low half of the id. Nothing here
 * changes after it is built; the only writes go through RegisterAccount to the process state.
 */
#include "platform/security/Accounts.h"

#include <map>

#include "platform/process/ProcessState.h"
#include "platform/text/ci_string.h"

namespace platform::security {
namespace {

struct Account {
  std::string name;
  std::string domain;
  SID_NAME_USE use;
};

// The well-known SIDs every machine names. Accounts named at run time are process-wide
// (platform/process/ProcessState.h) and take precedence, so registering a well-known SID again
// renames it.
struct WellKnown {
  // Lookups need exactly the text Sid::ToString produces, so a key added here has to be spelled in
  // that form.
  std::map<std::string, Account> bySid;  // key: SID text
  WellKnown() {
    const struct {
      const char* sid;
      const char* name;
      const char* domain;
      SID_NAME_USE use;
    } wellKnown[] = {
        {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
        {"S-1-2-0", "LOCAL", "", SidTypeWellKnownGroup},
        {"S-1-3-0", "CREATOR OWNER", "", SidTypeWellKnownGroup},
        {"S-1-5-2", "NETWORK", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-4", "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-6", "SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-7", "ANONYMOUS LOGON", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-17", "IUSR", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
        {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
        {"S-1-5-32-546", "Guests", "BUILTIN", SidTypeAlias},
        {"S-1-5-32-568", "IIS_IUSRS", "BUILTIN", SidTypeAlias},
    };
    // The rows only point at literals; the map keeps its own string copies. If a SID stood in two
    // rows, the later row would win.
    for (const auto& entry : wellKnown) bySid[entry.sid] = Account{entry.name, entry.domain, entry.use};
  }
};

// The map is built on the first call, and C++ guarantees that this happens once even when threads
// race. It is const afterwards, so readers need no lock.
const WellKnown& WellKnownAccounts() {
  static const WellKnown wellKnown;
  return wellKnown;
}

// `luid` holds only the low half of the id, because the high half is zero for every privilege in
// the table.
struct PrivilegeEntry {
  const char* name;
  DWORD luid;
  const char* display;
};

// The system's privileges with their well-known locally unique ids.
const PrivilegeEntry kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2, "Create a token object"},
    {"SeAssignPrimaryTokenPrivilege", 3, "Replace a process level token"},
    {"SeLockMemoryPrivilege", 4, "Lock pages in memory"},
    {"SeIncreaseQuotaPrivilege", 5, "Adjust memory quotas for a process"},
    {"SeMachineAccountPrivilege", 6, "Add workstations to domain"},
    {"SeTcbPrivilege", 7, "Act as part of the operating system"},
    {"SeSecurityPrivilege", 8, "Manage auditing and security log"},
    {"SeTakeOwnershipPrivilege", 9, "Take ownership of files or other objects"},
    {"SeLoadDriverPrivilege", 10, "Load and unload device drivers"},
    {"SeSystemProfilePrivilege", 11, "Profile system performance"},
    {"SeSystemtimePrivilege", 12, "Change the system time"},
    {"SeProfileSingleProcessPrivilege", 13, "Profile single process"},
    {"SeIncreaseBasePriorityPrivilege", 14, "Increase scheduling priority"},
    {"SeCreatePagefilePrivilege", 15, "Create a pagefile"},
    {"SeCreatePermanentPrivilege", 16, "Create permanent shared objects"},
    {"SeBackupPrivilege", 17, "Back up files and directories"},
    {"SeRestorePrivilege", 18, "Restore files and directories"},
    {"SeShutdownPrivilege", 19, "Shut down the system"},
    {"SeDebugPrivilege", 20, "Debug programs"},
    {"SeAuditPrivilege", 21, "Generate security audits"},
    {"SeSystemEnvironmentPrivilege", 22, "Modify firmware environment values"},
    {"SeChangeNotifyPrivilege", 23, "Bypass traverse checking"},
    {"SeRemoteShutdownPrivilege", 24, "Force shutdown from a remote system"},
    {"SeUndockPrivilege", 25, "Remove computer from docking station"},
    {"SeSyncAgentPrivilege", 26, "Synchronize directory service data"},
    {"SeEnableDelegationPrivilege", 27, "Enable computer and user accounts to be trusted for delegation"},
    {"SeManageVolumePrivilege", 28, "Perform volume maintenance tasks"},
    {"SeImpersonatePrivilege", 29, "Impersonate a client after authentication"},
    {"SeCreateGlobalPrivilege", 30, "Create global objects"},
    {"SeTrustedCredManAccessPrivilege", 31, "Access Credential Manager as a trusted caller"},
    {"SeRelabelPrivilege", 32, "Modify an object label"},
    {"SeIncreaseWorkingSetPrivilege", 33, "Increase a process working set"},
    {"SeTimeZonePrivilege", 34, "Change the time zone"},
    {"SeCreateSymbolicLinkPrivilege", 35, "Create symbolic links"},
};

// Returns a pointer into the constant array, which stays valid for the life of the program, or
// null for an unknown name. The scan does not depend on the order of the rows.
const PrivilegeEntry* FindPrivilege(const std::string& name) {
  for (const PrivilegeEntry& entry : kPrivileges) {
    if (quodeck::EqualsNoCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

}  // namespace

// The SID is stored under its text, the same key LookupAccount asks with.
void RegisterAccount(const Sid& sid, const std::string& name, const std::string& domain, SID_NAME_USE use) {
  platform::process::RegisterAccount(sid.ToString(), name, domain, use);
}

// A run-time entry hides a fixed one: once S-1-5-18 is registered under another name, that name
// comes back instead of "SYSTEM". `use` is assigned only when a name was found.
bool LookupAccount(const Sid& sid, std::string& name, std::string& domain, SID_NAME_USE& use) {
  const std::string text = sid.ToString();
  // The process state hands the account kind back as a plain int, so it is cast to the enum after
  // a hit.
  int registered = 0;
  if (platform::process::FindAccount(text, name, domain, registered)) {
    use = static_cast<SID_NAME_USE>(registered);
    return true;
  }
  const WellKnown& wellKnown = WellKnownAccounts();
  auto it = wellKnown.bySid.find(text);
  if (it == wellKnown.bySid.end()) return false;
  name = it->second.name;
  domain = it->second.domain;
  use = it->second.use;
  return true;
}

// "setcbprivilege" finds SeTcbPrivilege and gives {7, 0}. On false `luid` keeps its old value.
bool LookupPrivilegeLuid(const std::string& name, LUID& luid) {
  const PrivilegeEntry* entry = FindPrivilege(name);
  if (entry == nullptr) return false;
  luid = LUID{entry->luid, 0};
  return true;
}

bool LookupPrivilegeNameOf(const LUID& luid, std::string& name) {
  // Without this test {7, 1} would pass for SeTcbPrivilege, since the loop compares the low half
  // alone.
  if (luid.HighPart != 0) return false;
  for (const PrivilegeEntry& entry : kPrivileges) {
    if (entry.luid == luid.LowPart) {
      // The caller gets the table's spelling, which AdjustTokenPrivileges then matches against the
      // names held by a token.
      name = entry.name;
      return true;
    }
  }
  return false;
}

bool LookupPrivilegeDisplay(const std::string& name, std::string& display) {
  const PrivilegeEntry* entry = FindPrivilege(name);
  if (entry == nullptr) return false;
  display = entry->display;
  return true;
}

}  // namespace platform::security
