// Sets a user's token on the calling thread for a scope and reverts at scope exit, whatever
// happens inside.
//
// Construction never throws: a token that cannot be taken on leaves Error() non-zero (6,
// ERROR_INVALID_HANDLE, for an empty or invalid token), the thread keeps its identity and the
// caller reports the error itself. At scope exit a thread that took the token on reverts;
// when that revert fails the process ends at once (std::abort): a thread must never go on
// running under the user's identity. Only the owner's `lastWords`, when given, runs first (a
// trace and an event of the revert's error; it must not throw).
#pragma once

#include "platform/win32/Types.h"

class CImpersonationScope {
 public:
  using LastWords = void (*)(DWORD error) noexcept;

  // Takes `token` on. With closeToken the scope owns the token and closes it at exit;
  // without it the token stays open for its owner.
  CImpersonationScope(HANDLE token, bool closeToken, LastWords lastWords = nullptr);
  ~CImpersonationScope();
  CImpersonationScope(const CImpersonationScope&) = delete;
  CImpersonationScope& operator=(const CImpersonationScope&) = delete;

  // 0 while the thread impersonates the token, otherwise the Win32 error of taking it on.
  DWORD Error() const { return m_error; }

 private:
  HANDLE m_token;
  bool m_closeToken;
  LastWords m_lastWords;
  DWORD m_error = 0;
};
