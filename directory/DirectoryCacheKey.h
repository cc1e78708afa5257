// The one key under which every deliverable keeps a user's directory values in the
// "ADUserConfig" cache, so that dropping a user's entries (after the user saves OWA options)
// reaches whatever any deliverable stored for that user.
//
// The key is the logon user "DOMAIN\user" in lower case (ASCII letters only; other bytes stay
// as they are). "DOMAIN/user" is the same logon and gives "domain\user". A name of another form
// (a user principal name or SMTP address, a bare account name, a SID text, a legacyExchangeDN)
// names no domain account by itself and is kept under its own lower-case text: such entries are
// reached by dropping that text, or leave the cache at the end of their lifetime.
#pragma once

#include <string>

namespace quodeck::directory {

// The cache key of `user` (see above); empty for an empty name.
std::string DirectoryCacheKey(const std::string& user);

}  // namespace quodeck::directory
