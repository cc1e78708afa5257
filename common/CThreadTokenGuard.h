// Leaves impersonation for the duration of a call and puts the thread's token back afterwards:
// work that must run as the process account (event-log writes, settings reloads, directory
// reads, deleting retrieved files) is wrapped in one of these.
//
// The guard never fails its caller. When the thread is not impersonating nothing is reverted
// and there is nothing to restore; a failed revert leaves the thread impersonating, and the
// saved token is still put back. The two error
// fields are for inspection only.
//
// A guard acts on the calling thread only: it is made, restored and released on one thread.
// It lives on the stack, or on the heap held by a CSmartHandle whose release policy restores
// the token before deleting it (see common/CSmartHandle.h).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/security/Token.h"
#include "platform/win32/Types.h"

class CThreadTokenGuard {
 public:
  // Saves the thread's token and reverts to the process account (see RevertToSelf).
  CThreadTokenGuard();
  // Restores the token, also when the scope is left by an exception.
  ~CThreadTokenGuard();
  CThreadTokenGuard(const CThreadTokenGuard&) = delete;
  CThreadTokenGuard& operator=(const CThreadTokenGuard&) = delete;

  // Run by the constructor: saves the thread's token and, when there is one, reverts.
  void RevertToSelf();
  // Puts the saved token back on the thread and lets it go; only when a token is held. A second
  // call does nothing.
  void RestoreToken();

  // Win32 error of the revert (0 when none).
  DWORD RevertError() const { return m_revertError; }
  // ERROR_NO_TOKEN on a thread that is not impersonating (0 when none), as opening its thread
  // token would answer.
  DWORD OpenError() const { return m_openError; }
  // A token was saved and must be put back.
  bool TokenHeld() const { return m_tokenHeld; }

 private:
  DWORD m_revertError = 0;
  DWORD m_openError = 0;
  // The token object itself, not a handle to it: saving and restoring costs no trip through the
  // process-wide handle table (the guard runs several times per request).
  std::shared_ptr<platform::security::Token> m_savedToken;  // held while m_tokenHeld
  bool m_tokenHeld = false;
};
