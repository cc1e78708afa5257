// Token diagnostics: enable the TCB privilege on a token, name a token's user (account,
// domain, SID text), and write a readable report of a token for an administrator reading the
// log. Nothing parses the report. Every failure is a returned Win32 error code; the report
// keeps whatever was written before it.
#pragma once

#include <string>

#include "platform/win32/Types.h"

class CSecurityAccess {
 public:
  CSecurityAccess() = default;
  virtual ~CSecurityAccess() = default;

  // When true, each piece written to a report is wrapped in "<BR>" and "</BR>".
  BOOL HTML = FALSE;

  // Enables SeTcbPrivilege on the token and closes the token in every case. 0 when enabled,
  // ERROR_NOT_ALL_ASSIGNED (1300) when the token does not hold it, or the lookup's error.
  DWORD EnableTcbPrivilege(HANDLE token);
  // Account name, domain and SID text of the token's user; the token stays the caller's. 0
  // (texts empty) when the token has no user SID; the query's or the lookup's error
  // otherwise (after a failed lookup the SID text is still set).
  DWORD GetTokenUser(std::string& user, std::string& domain, std::string& sid, HANDLE token);
  // The same, then closes the token; 0 for a null handle.
  DWORD GetTokenUserAndClose(std::string& user, std::string& domain, std::string& sid, HANDLE token);
  // The account name (no domain) of the process's own identity, also when the calling thread
  // impersonates someone: the impersonation is suspended for the read and put back afterwards.
  // 0 or the first Win32 error; an impersonation that cannot be put back is reported by its
  // error (the thread then runs as the process, so the caller must not go on as the user).
  DWORD GetProcessUser(std::string& account);
  // Appends the report of the token (user, groups, primary group, privileges, origin, access
  // information, mandatory level, elevation, linked token, statistics, source, owner, default
  // DACL). A section whose information cannot be read ends after its heading; the result is
  // the error of the last such section, or 0. The token stays the caller's.
  DWORD DumpToken(std::string& report, HANDLE token);

  // Appends the piece (wrapped when HTML) and sends the piece alone to the debug output.
  void AddLine(std::string& report, const char* piece);
  // Formats one value into at most 255 characters (longer output is cut) and adds it.
  void AddFormattedLine(std::string& report, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Where pieces go besides the report (the debugger output on the original platform); none by
  // default. Tests install a recorder.
  using DebugOutput = void (*)(const char* piece);
  static void SetDebugOutput(DebugOutput output);

 private:
  void AddAccount(std::string& report, void* sid, DWORD attributes, bool withAttributes);
  void AddPrivilege(std::string& report, const void* luid, DWORD attributes);
  void AddLogonSession(std::string& report, const void* logonId);
  void AddTokenType(std::string& report, int type);
  void AddImpersonationLevel(std::string& report, int level);
};
