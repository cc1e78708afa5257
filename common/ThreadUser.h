// Who the calling thread runs as: the user of its impersonation token. The extension's intake
// and the filter name the request's user this way.
#pragma once

#include <string>

#include "platform/win32/Types.h"

// The account name (without domain), the domain and the SID text of the user of the calling
// thread's impersonation token, with one trace line. 0 on success; otherwise the Win32 error
// (ERROR_NO_TOKEN for a thread that runs as the process) and all three outputs empty.
DWORD GetThreadUser(std::string& user, std::string& domain, std::string& sid);

// The logon user as every road names it: "DOMAIN\user"; the account alone when the domain is
// empty, and empty for an empty account.
std::string ComposeLogonUser(const std::string& domain, const std::string& user);
