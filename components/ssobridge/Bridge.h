// The single-sign-on bridge's reading of its signed cookie, apart from the key file and the
// entry points (Bridge.cpp) so that it can be driven on any input.
#pragma once

#include <string>
#include <vector>

namespace quodeck::ssobridge {

// The user the signed cookie in the Cookie header `cookieHeader` names (the form is in
// abi/RSABridge.h), checked with `key` at `now` (seconds since 1970): RSA_OK with `user` set,
// or RSA_E_NO_COOKIE (no header or no cookie of that name), RSA_E_MALFORMED, RSA_E_BAD_SIGNATURE
// or RSA_E_EXPIRED with `user` empty. The signature is checked before anything else of the
// cookie is believed.
int ReadSignedCookie(const char* cookieHeader, const std::vector<unsigned char>& key, long long now, std::string& user);

}  // namespace quodeck::ssobridge
