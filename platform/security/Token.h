// Access tokens and the calling thread's impersonation. A token is a kernel object (see
// platform/win32/Handle.h) describing one identity: user, domain, SID, group SIDs and
// privileges. The host makes a token when it authenticates a request; a thread that
// impersonates holds a token of its own in a per-thread slot; a thread without one runs as
// the process identity, whose token the host (or a test) installs with SetProcessToken. Both
// are process-wide (platform/process/ProcessState.h): a token the host sets is the one every
// module sees.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security/Sid.h"
#include "platform/win32/Handle.h"
#include "platform/win32/Types.h"

// Access rights for token handles (checked only for being non-zero).
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

namespace platform::security {

struct Privilege {
  std::string name;  // "SeTcbPrivilege"
  bool enabled = false;
  bool enabledByDefault = false;
};

// Group attribute bits (SE_GROUP_*), as the token reports them.
inline constexpr DWORD kGroupMandatory = 0x00000001;
inline constexpr DWORD kGroupEnabledByDefault = 0x00000002;
inline constexpr DWORD kGroupEnabled = 0x00000004;
inline constexpr DWORD kGroupOwner = 0x00000008;
inline constexpr DWORD kGroupUseForDenyOnly = 0x00000010;
inline constexpr DWORD kGroupResource = 0x20000000;
inline constexpr DWORD kGroupLogonId = 0xC0000000;
inline constexpr DWORD kGroupDefault = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;

struct TokenInfo {
  std::string user;    // account name, "jsmith"
  std::string domain;  // "QUODECK"
  Sid userSid;
  std::vector<Sid> groups;
  // Privileges the token holds. Change them only through AdjustTokenPrivileges (or
  // Token::SetPrivileges): a token is shared by every handle opened to it.
  std::vector<Privilege> privileges;
  // Attributes of groups[i]; a group without an entry here has kGroupDefault. Only an
  // enabled group that is not deny-only counts for CheckTokenMembership.
  std::vector<DWORD> groupAttributes{};

  DWORD GroupAttributes(std::size_t index) const {
    return index < groupAttributes.size() ? groupAttributes[index] : kGroupDefault;
  }
};

class Token : public platform::win32::KernelObject {
 public:
  explicit Token(TokenInfo info, bool impersonation = true,
                 SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation);

  // User, domain, SIDs and groups never change after construction; read them here. The
  // privileges in Info() are those the token was made with: read the current ones through
  // Privileges(), which AdjustTokenPrivileges keeps up to date under the token's lock.
  const TokenInfo& Info() const { return info_; }
  TokenInfo& MutableInfo() { return info_; }
  bool IsImpersonation() const { return impersonation_; }
  SECURITY_IMPERSONATION_LEVEL Level() const { return level_; }

  std::vector<Privilege> Privileges() const;
  void SetPrivileges(std::vector<Privilege> privileges);

  // Unique per token object (TokenStatistics' TokenId) and the logon session it belongs to
  // (AuthenticationId; a duplicate keeps its original's).
  std::uint64_t TokenId() const { return tokenId_; }
  std::uint64_t LogonId() const { return logonId_; }
  void SetLogonId(std::uint64_t id) { logonId_ = id; }

  // True when the token's user is `sid`, or one of its groups is `sid` and is enabled and not
  // deny-only.
  bool IsMember(const Sid& sid) const;

 private:
  TokenInfo info_;
  bool impersonation_;
  SECURITY_IMPERSONATION_LEVEL level_;
  std::uint64_t tokenId_;
  std::uint64_t logonId_;
  mutable std::mutex privilegesMutex_;
  std::vector<Privilege> privileges_;
};

// The process identity platform.xml names (the built-in process token is made from it):
//   <process user="svc-quodeck" domain="QUODECK" sid="S-1-5-21-...-1105">
//     <group sid="S-1-5-11"/>                               (any number)
//     <privilege name="SeTcbPrivilege" enabled="false"/>    (held; enabled="true" to start enabled)
//   </process>
// Without a valid element: NT AUTHORITY\NETWORK SERVICE (S-1-5-20) in Everyone and
// Authenticated Users, holding SeChangeNotify, SeImpersonate and SeCreateGlobal (enabled),
// and not SeTcbPrivilege.
TokenInfo ProcessIdentityFromConfig();

// Makes a token and returns a new handle to it; the caller closes it with CloseHandle.
HANDLE CreateToken(const TokenInfo& info);

// The token object behind a handle, or null.
std::shared_ptr<Token> TokenFromHandle(HANDLE token);

// The calling thread's impersonation token object (null when the thread runs as itself).
std::shared_ptr<Token> CurrentThreadToken();

// SetThreadToken for a token object the caller already holds (a CurrentThreadToken() it saved):
// the same checks, the same injected failures and the same last error, but no handle is opened
// or closed through the process-wide handle table. Null ends impersonation.
BOOL SetCurrentThreadToken(std::shared_ptr<Token> token);

// Installs the process identity's token (the host does this at start; tests may too).
// A null token restores the built-in process identity, which is read again on next use from
// the <process> element of platform.xml (see ProcessIdentityFromConfig).
void SetProcessToken(std::shared_ptr<Token> token);
std::shared_ptr<Token> ProcessToken();

// The token in effect on this thread: its impersonation token, else the process token.
std::shared_ptr<Token> EffectiveToken();

// Fault injection for tests: make the next RevertToSelf / SetThreadToken calls on any thread
// fail with the given Win32 error (0 clears it). Production code never sets these.
namespace testing {
void FailRevertToSelf(DWORD error);
void FailSetThreadToken(DWORD error);
}  // namespace testing

}  // namespace platform::security

HANDLE GetCurrentThread();   // pseudo handle of the calling thread
HANDLE GetCurrentProcess();  // pseudo handle of the process

// OpenThreadToken: a new handle to the calling thread's impersonation token. FALSE with
// ERROR_NO_TOKEN when the thread is not impersonating, ERROR_INVALID_PARAMETER for another
// thread than the caller's or for no out pointer.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE* token);
// OpenProcessToken: a new handle to the process identity's token.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// SetThreadToken: the calling thread impersonates `token`; a null token ends impersonation.
// `thread` must be null or point to the current thread's pseudo handle.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
// RevertToSelf: the calling thread stops impersonating.
BOOL RevertToSelf();
// DuplicateToken: a new impersonation token with the same identity, as a new handle.
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, HANDLE* duplicate);
