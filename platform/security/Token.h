// Access tokens and the calling thread's impersonation. A token is a kernel object (see
// platform/win32/Handle.h) describing one identity: user, domain, SID, group SIDs and
// privileges. The host makes a token when it authenticates a request; a thread that
// impersonates holds a token of its own in a thread_local slot; a thread without one runs as
// the process identity, whose token the host (or a test) installs with SetProcessToken.
#pragma once

#include <memory>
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
};

struct TokenInfo {
  std::string user;    // account name, "jsmith"
  std::string domain;  // "QUODECK"
  Sid userSid;
  std::vector<Sid> groups;
  std::vector<Privilege> privileges;
};

class Token : public platform::win32::KernelObject {
 public:
  explicit Token(TokenInfo info, bool impersonation = true,
                 SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation)
      : info_(std::move(info)), impersonation_(impersonation), level_(level) {}

  const TokenInfo& Info() const { return info_; }
  TokenInfo& MutableInfo() { return info_; }
  bool IsImpersonation() const { return impersonation_; }
  SECURITY_IMPERSONATION_LEVEL Level() const { return level_; }

 private:
  TokenInfo info_;
  bool impersonation_;
  SECURITY_IMPERSONATION_LEVEL level_;
};

// Makes a token and returns a new handle to it; the caller closes it with CloseHandle.
HANDLE CreateToken(const TokenInfo& info);

// The token object behind a handle, or null.
std::shared_ptr<Token> TokenFromHandle(HANDLE token);

// The calling thread's impersonation token object (null when the thread runs as itself).
std::shared_ptr<Token> CurrentThreadToken();

// Installs the process identity's token (the host does this at start; tests may too).
// A null token restores the built-in process identity.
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
