/*
 * Keeps one error code and text per thread and turns LDAP result codes into Win32 errors.
 * LdapFailure picks the Win32 code, builds the text, records both through SetLastDirectoryError
 * and returns the same code as an HRESULT, so the return value and the recorded error agree.
 * Nothing here clears the record after a success, so it is meaningful only right after a failure.
 */
#include "platform/directory/DirectoryError.h"

#include <ldap.h>

namespace platform::directory {
namespace {

struct LastError {
  DWORD code = 0;
  std::string text;
};
thread_local LastError t_lastError;

}  // namespace

void SetLastDirectoryError(DWORD error, const std::string& text) {
  t_lastError.code = error;
  t_lastError.text = text;
}

std::string LastDirectoryErrorText() { return t_lastError.text; }

DWORD LastDirectoryErrorCode() { return t_lastError.code; }

// Meant for failures only: LDAP_SUCCESS has no case and would come out as ERROR_DS_GENERIC_ERROR.
// LDAP_INSUFFICIENT_ACCESS, for example, becomes ERROR_ACCESS_DENIED (5), returned as 0x80070005.
HRESULT LdapFailure(int code, const std::string& what, const std::string& diagnostic) {
  DWORD error;
  switch (code) {
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    // The client library's own timeout counts as an unreachable server; LDAP_TIMELIMIT_EXCEEDED,
    // below, is the server's answer and keeps its own code.
    case LDAP_TIMEOUT:
      error = ERROR_DS_SERVER_DOWN;
      break;
    case LDAP_INVALID_CREDENTIALS:
      error = ERROR_LOGON_FAILURE;
      break;
    case LDAP_NO_SUCH_OBJECT:
      error = ERROR_DS_NO_SUCH_OBJECT;
      break;
    case LDAP_FILTER_ERROR:
      error = ERROR_DS_FILTER_UNKNOWN;
      break;
    case LDAP_INSUFFICIENT_ACCESS:
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      error = ERROR_ACCESS_DENIED;
      break;
    case LDAP_SIZELIMIT_EXCEEDED:
      error = ERROR_DS_SIZELIMIT_EXCEEDED;
      break;
    case LDAP_TIMELIMIT_EXCEEDED:
      error = ERROR_DS_TIMELIMIT_EXCEEDED;
      break;
    case LDAP_BUSY:
      error = ERROR_DS_BUSY;
      break;
    case LDAP_UNAVAILABLE:
      error = ERROR_DS_UNAVAILABLE;
      break;
    case LDAP_INVALID_DN_SYNTAX:
      error = ERROR_DS_INVALID_DN_SYNTAX;
      break;
    case LDAP_NO_MEMORY:
      error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    case LDAP_OPERATIONS_ERROR:
      error = ERROR_DS_OPERATIONS_ERROR;
      break;
    default:
      error = ERROR_DS_GENERIC_ERROR;
      break;
  }
  std::string text = what + ": " + ldap_err2string(code);
  if (!diagnostic.empty()) text += " (" + diagnostic + ")";
  SetLastDirectoryError(error, text);
  return HRESULT_FROM_WIN32(error);
}

}  // namespace platform::directory
