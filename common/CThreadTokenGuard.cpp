/*
 * Saves the calling thread's token and drops impersonation on construction, then puts the token
 * back on destruction. m_tokenHeld links the two halves: an early RestoreToken clears it, which
 * leaves the destructor nothing to do.
 */
#include "common/CThreadTokenGuard.h"

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

CThreadTokenGuard::CThreadTokenGuard() { RevertToSelf(); }

CThreadTokenGuard::~CThreadTokenGuard() { RestoreToken(); }

void CThreadTokenGuard::RevertToSelf() {
  m_savedToken = platform::security::CurrentThreadToken();
  if (m_savedToken) {
    if (!::RevertToSelf()) m_revertError = ::GetLastError();
    m_tokenHeld = true;
  } else {
    m_openError = ERROR_NO_TOKEN;
    ::SetLastError(ERROR_NO_TOKEN);
    m_tokenHeld = false;
  }
}

void CThreadTokenGuard::RestoreToken() {
  if (!m_tokenHeld) return;
  platform::security::SetCurrentThreadToken(std::move(m_savedToken));
  m_tokenHeld = false;
  m_savedToken.reset();
}
