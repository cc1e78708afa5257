/*
 * Implements tokens and the calls that open, assign, duplicate and drop them. Handles resolve to
 * shared Token objects, while the thread's and the process's current tokens live in the process
 * state module, not here. Assigning a token to the thread ends in SetCurrentThreadToken, which
 * checks the impersonation level before it stores the object. Queries about the identity in effect
 * look at the thread's token first and then at the process token, which is built from
 * configuration if none is installed.
 */
#include "platform/security/Token.h"

#include <atomic>
#include <mutex>

#include "platform/config/PlatformConfig.h"
#include "platform/process/ProcessState.h"
#include "platform/security/Accounts.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::security {
namespace {

// The thread's and the process's tokens are process-wide (platform/process/ProcessState.h);
// only Token objects are ever stored there, so the casts below are exact.

std::atomic<DWORD> g_failRevert{0};
// Zero means no injected failure. The flags are atomic because a test may set them while other
// threads are making the calls.
std::atomic<DWORD> g_failSetThreadToken{0};

// Makes a primary token, not an impersonation one. The constructor gives a token its own id as
// logon id, so the logon session has to be set afterwards.
platform::process::ObjectPtr BuiltInProcessToken() {
  auto token = std::make_shared<Token>(ProcessIdentityFromConfig(), false);
  token->SetLogonId(0x3E4);  // the network service's logon session
  return token;
}

// The fallback is for a missing attribute only. One that is present but empty, or spelled "True",
// counts as false, since the comparison is exact.
bool ParseFlag(const pugi::xml_attribute& attribute, bool fallback) {
  if (!attribute) return fallback;
  std::string value = attribute.value();
  return value == "1" || value == "true" || value == "yes";
}

}  // namespace

TokenInfo ProcessIdentityFromConfig() {
  TokenInfo info;
  std::shared_ptr<const pugi::xml_document> document = platform::config::Document();
  pugi::xml_node process = document ? document->child("platform").child("process") : pugi::xml_node();
  Sid sid;
  // A usable SID and a non-empty user are both required, or the whole element is ignored, its
  // groups and privileges included. pugixml returns an empty string for a missing attribute, so
  // reading its first character is valid.
  if (process && Sid::Parse(process.attribute("sid").value(), sid) && process.attribute("user").value()[0]) {
    info.user = process.attribute("user").value();
    info.domain = process.attribute("domain").value();
    info.userSid = sid;
    for (pugi::xml_node group : process.children("group")) {
      Sid groupSid;
      // A group with a malformed SID is skipped without failing the rest of the identity.
      if (Sid::Parse(group.attribute("sid").value(), groupSid)) info.groups.push_back(groupSid);
    }
    for (pugi::xml_node privilege : process.children("privilege")) {
      std::string name = privilege.attribute("name").value();
      LUID luid{};
      if (!LookupPrivilegeLuid(name, luid)) continue;  // unknown names are not held
      bool enabled = ParseFlag(privilege.attribute("enabled"), false);
      // The configured state becomes both the current state and the default one.
      info.privileges.push_back({name, enabled, enabled});
    }
    RegisterAccount(info.userSid, info.user, info.domain, SidTypeUser);
    return info;
  }
  info.user = "NETWORK SERVICE";
  info.domain = "NT AUTHORITY";
  Sid::Parse("S-1-5-20", info.userSid);
  Sid group;
  Sid::Parse("S-1-1-0", group);
  info.groups.push_back(group);
  Sid::Parse("S-1-5-11", group);
  info.groups.push_back(group);
  info.privileges.push_back({"SeChangeNotifyPrivilege", true, true});
  info.privileges.push_back({"SeImpersonatePrivilege", true, true});
  info.privileges.push_back({"SeCreateGlobalPrivilege", true, true});
  return info;
}

// Members are initialised in the order the class declares them, whatever the order here. logonId_
// reads tokenId_, and privileges_ copies from info_ because the parameter has already been moved
// from, so those fields must stay declared after the ones they read.
Token::Token(TokenInfo info, bool impersonation, SECURITY_IMPERSONATION_LEVEL level)
    : info_(std::move(info)),
      impersonation_(impersonation),
      level_(level),
      tokenId_(platform::process::NextTokenId()),
      logonId_(tokenId_),
      privileges_(info_.privileges) {}

// Returns a copy made under the lock, so the caller can walk the list while another thread
// replaces it.
std::vector<Privilege> Token::Privileges() const {
  std::lock_guard<std::mutex> lock(privilegesMutex_);
  return privileges_;
}

void Token::SetPrivileges(std::vector<Privilege> privileges) {
  std::lock_guard<std::mutex> lock(privilegesMutex_);
  privileges_ = std::move(privileges);
}

bool Token::IsMember(const Sid& sid) const {
  if (info_.userSid == sid) return true;
  for (std::size_t i = 0; i < info_.groups.size(); ++i) {
    DWORD attributes = info_.GroupAttributes(i);
    // Default attributes are 1 + 2 + 4 = 7 and count as membership; 0x14, enabled and deny-only,
    // does not. The loop goes on after a refused entry, so a second entry with the same SID can
    // still match.
    if (info_.groups[i] == sid && (attributes & kGroupEnabled) && !(attributes & kGroupUseForDenyOnly)) return true;
  }
  return false;
}

// The token gets the constructor's defaults: an impersonation token at SecurityImpersonation
// level, in a logon session of its own. An identity without a user name gets a token but no
// account entry.
HANDLE CreateToken(const TokenInfo& info) {
  if (!info.user.empty()) RegisterAccount(info.userSid, info.user, info.domain, SidTypeUser);
  return platform::win32::RegisterHandle(std::make_shared<Token>(info));
}

std::shared_ptr<Token> TokenFromHandle(HANDLE token) {
  return platform::win32::LookupHandleAs<Token>(token);
}

std::shared_ptr<Token> CurrentThreadToken() {
  return std::static_pointer_cast<Token>(platform::process::ImpersonationToken());
}

void SetProcessToken(std::shared_ptr<Token> token) { platform::process::SetProcessToken(std::move(token)); }

std::shared_ptr<Token> ProcessToken() {
  return std::static_pointer_cast<Token>(platform::process::ProcessToken(&BuiltInProcessToken));
}

std::shared_ptr<Token> EffectiveToken() {
  if (std::shared_ptr<Token> token = CurrentThreadToken()) return token;
  return ProcessToken();
}

namespace testing {
void FailRevertToSelf(DWORD error) { g_failRevert = error; }
void FailSetThreadToken(DWORD error) { g_failSetThreadToken = error; }
}  // namespace testing

namespace detail {
void SetThreadTokenObject(std::shared_ptr<Token> token) { platform::process::SetImpersonationToken(std::move(token)); }
// Reading the flag does not clear it, so the failure repeats on each call until a test stores 0.
DWORD TakeInjectedRevertFailure() { return g_failRevert.load(); }
DWORD TakeInjectedSetFailure() { return g_failSetThreadToken.load(); }
}  // namespace detail

BOOL SetCurrentThreadToken(std::shared_ptr<Token> token) {
  if (DWORD injected = detail::TakeInjectedSetFailure()) {
    SetLastError(injected);
    return FALSE;
  }
  // A null token passes, as it ends impersonation, and so does a primary token, whose level is not
  // looked at. An impersonation token at SecurityIdentification (1) is below SecurityImpersonation
  // (2) and is refused, leaving the thread's present token in place.
  if (token && token->IsImpersonation() && token->Level() < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  detail::SetThreadTokenObject(std::move(token));
  return TRUE;
}

}  // namespace platform::security

namespace {
// Pseudo handles are fixed values compared directly and never entered in the handle table. Going
// through intptr_t sign-extends them to the full pointer width.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}  // namespace

HANDLE GetCurrentThread() { return kCurrentThread; }
HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL /*openAsSelf*/, HANDLE* token) {
  using namespace platform::security;
  if (token == nullptr || thread != kCurrentThread || desiredAccess == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  // The output was cleared just before, so a thread that isn't impersonating gets a null handle
  // along with ERROR_NO_TOKEN. On success the new handle shares the thread's own Token object, so
  // privileges changed through it change for the thread too.
  std::shared_ptr<Token> current = CurrentThreadToken();
  if (!current) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = platform::win32::RegisterHandle(current);
  return TRUE;
}

// Opens the process token even while the calling thread impersonates; the thread's token is not
// consulted.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  using namespace platform::security;
  if (token == nullptr || process != kCurrentProcess || desiredAccess == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = platform::win32::RegisterHandle(ProcessToken());
  return TRUE;
}

BOOL SetThreadToken(HANDLE* thread, HANDLE token) {
  using namespace platform::security;
  if (thread != nullptr && *thread != kCurrentThread) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Tested before the handle is looked up, so an injected error takes precedence over
  // ERROR_INVALID_HANDLE.
  if (DWORD injected = detail::TakeInjectedSetFailure()) {
    SetLastError(injected);
    return FALSE;
  }
  if (token == nullptr) return SetCurrentThreadToken(nullptr);
  std::shared_ptr<Token> object = TokenFromHandle(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return SetCurrentThreadToken(std::move(object));
}

BOOL ImpersonateLoggedOnUser(HANDLE token) { return SetThreadToken(nullptr, token); }

BOOL RevertToSelf() {
  using namespace platform::security;
  // On failure the thread keeps its impersonation token, so a caller that ignores the result goes
  // on running as the impersonated user.
  if (DWORD injected = detail::TakeInjectedRevertFailure()) {
    SetLastError(injected);
    return FALSE;
  }
  detail::SetThreadTokenObject(nullptr);
  return TRUE;
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, HANDLE* duplicate) {
  using namespace platform::security;
  if (duplicate == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *duplicate = nullptr;
  std::shared_ptr<Token> object = TokenFromHandle(existing);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  TokenInfo info = object->Info();
  // Info() still holds the privileges the original was made with. Taking the current list carries
  // over later changes, such as a privilege enabled since then; after this the two tokens change
  // separately.
  info.privileges = object->Privileges();
  // The copy is an impersonation token even when the original is primary. Any level is accepted
  // here, but one below SecurityImpersonation can't later be set on a thread.
  auto copy = std::make_shared<Token>(std::move(info), true, level);
  copy->SetLogonId(object->LogonId());
  *duplicate = platform::win32::RegisterHandle(std::move(copy));
  return TRUE;
}
