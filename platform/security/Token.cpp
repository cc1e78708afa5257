#include "platform/security/Token.h"

#include <atomic>
#include <mutex>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::security {
namespace {

thread_local std::shared_ptr<Token> t_threadToken;

std::mutex g_processMutex;
std::shared_ptr<Token> g_processToken;

std::atomic<DWORD> g_failRevert{0};
std::atomic<DWORD> g_failSetThreadToken{0};

std::shared_ptr<Token> BuiltInProcessToken() {
  TokenInfo info;
  info.user = "NETWORK SERVICE";
  info.domain = "NT AUTHORITY";
  Sid::Parse("S-1-5-20", info.userSid);
  return std::make_shared<Token>(std::move(info), false);
}

}  // namespace

HANDLE CreateToken(const TokenInfo& info) {
  return platform::win32::RegisterHandle(std::make_shared<Token>(info));
}

std::shared_ptr<Token> TokenFromHandle(HANDLE token) {
  return platform::win32::LookupHandleAs<Token>(token);
}

std::shared_ptr<Token> CurrentThreadToken() { return t_threadToken; }

void SetProcessToken(std::shared_ptr<Token> token) {
  std::lock_guard<std::mutex> lock(g_processMutex);
  g_processToken = std::move(token);
}

std::shared_ptr<Token> ProcessToken() {
  std::lock_guard<std::mutex> lock(g_processMutex);
  if (!g_processToken) g_processToken = BuiltInProcessToken();
  return g_processToken;
}

std::shared_ptr<Token> EffectiveToken() {
  if (t_threadToken) return t_threadToken;
  return ProcessToken();
}

namespace testing {
void FailRevertToSelf(DWORD error) { g_failRevert = error; }
void FailSetThreadToken(DWORD error) { g_failSetThreadToken = error; }
}  // namespace testing

namespace detail {
void SetThreadTokenObject(std::shared_ptr<Token> token) { t_threadToken = std::move(token); }
DWORD TakeInjectedRevertFailure() { return g_failRevert.load(); }
DWORD TakeInjectedSetFailure() { return g_failSetThreadToken.load(); }
}  // namespace detail

}  // namespace platform::security

namespace {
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
  std::shared_ptr<Token> current = CurrentThreadToken();
  if (!current) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = platform::win32::RegisterHandle(current);
  return TRUE;
}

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
  if (DWORD injected = detail::TakeInjectedSetFailure()) {
    SetLastError(injected);
    return FALSE;
  }
  if (token == nullptr) {
    detail::SetThreadTokenObject(nullptr);
    return TRUE;
  }
  std::shared_ptr<Token> object = TokenFromHandle(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->IsImpersonation() && object->Level() < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  detail::SetThreadTokenObject(std::move(object));
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) { return SetThreadToken(nullptr, token); }

BOOL RevertToSelf() {
  using namespace platform::security;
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
  *duplicate = platform::win32::RegisterHandle(std::make_shared<Token>(object->Info(), true, level));
  return TRUE;
}
