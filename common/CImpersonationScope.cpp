#include "common/CImpersonationScope.h"

#include <cstdlib>

#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace {
bool IsUsable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
}  // namespace

CImpersonationScope::CImpersonationScope(HANDLE token, bool closeToken, LastWords lastWords)
    : m_token(token), m_closeToken(closeToken), m_lastWords(lastWords) {
  if (!IsUsable(m_token)) {
    m_error = ERROR_INVALID_HANDLE;
    return;
  }
  if (!::SetThreadToken(nullptr, m_token)) m_error = ::GetLastError();
}

CImpersonationScope::~CImpersonationScope() {
  if (m_error == 0 && !::RevertToSelf()) {
    // The thread would go on as the user: nothing may run any more but the owner's last words,
    // not even an unwinding destructor.
    if (m_lastWords != nullptr) m_lastWords(::GetLastError());
    std::abort();
  }
  if (m_closeToken && IsUsable(m_token)) ::CloseHandle(m_token);
}
