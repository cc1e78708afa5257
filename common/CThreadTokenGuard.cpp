#include "common/CThreadTokenGuard.h"

#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

CThreadTokenGuard::CThreadTokenGuard() { RevertToSelf(); }

CThreadTokenGuard::~CThreadTokenGuard() { RestoreToken(); }

void CThreadTokenGuard::RevertToSelf() {
  if (!m_revertRequested) {
    m_tokenHeld = false;
    m_savedToken = nullptr;
    return;
  }
  if (::OpenThreadToken(::GetCurrentThread(), m_desiredAccess, TRUE, &m_savedToken)) {
    if (!::RevertToSelf()) m_revertError = ::GetLastError();
    m_tokenHeld = true;
  } else {
    m_openError = ::GetLastError();
    m_savedToken = nullptr;
    m_tokenHeld = false;
  }
}

void CThreadTokenGuard::RestoreToken() {
  if (!m_tokenHeld) return;
  ::SetThreadToken(nullptr, m_savedToken);
  ::CloseHandle(m_savedToken);
  m_tokenHeld = false;
  m_savedToken = nullptr;
}
