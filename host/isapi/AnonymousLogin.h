// A login that asks nobody: every request runs as the anonymous user "NT AUTHORITY\IUSR"
// (S-1-5-17), whatever its path's rule says. For hosts and tests that need no Basic logins; the
// executable uses auth::MakeBasicLogin.
#pragma once

#include <memory>

#include "host/auth/BasicLogin.h"

namespace host::isapi {

std::unique_ptr<auth::BasicLogin> MakeAnonymousLogin();

}  // namespace host::isapi
