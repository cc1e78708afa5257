// The credentials a client sends in an Authorization header for the Basic scheme (RFC 7617):
// "Basic <base64 of user:password>". The header is untrusted input: every byte is checked,
// nothing is guessed.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/Base64.h"

namespace host::auth {

// Overwrites the bytes of `text` (a clear password, a decoded header) and empties it.
void WipeText(std::string& text);

// Holds a clear password: the bytes are wiped when it goes.
struct BasicCredentials {
  std::string user;
  std::string password;

  BasicCredentials() = default;
  BasicCredentials(const BasicCredentials&) = delete;
  BasicCredentials& operator=(const BasicCredentials&) = delete;
  ~BasicCredentials();
};

enum class BasicParse {
  Ok,         // `credentials` filled: the user is not empty; neither part holds a control byte
  NotBasic,   // empty, or another scheme ("Negotiate ...", "Bearer ...")
  Malformed,  // "Basic" but no token, a token that is not strict Base64, no colon in the
              // decoded text, an empty user, a control byte, or a token over 4096 characters
};

// Parses an Authorization header value. The scheme name compares without case; one or more
// spaces (or tabs) separate it from the token; spaces around the value are ignored. The token
// must be standard Base64 with its padding ("+", "/", "=" only at the end, length a multiple
// of 4). The user is the text before the first colon, the password everything after it (it
// may hold colons and may be empty). On anything but Ok, `credentials` is left empty.
BasicParse ParseBasicAuthorization(std::string_view value, BasicCredentials& credentials);

// Standard Base64 with padding, as a client writes the token (platform/text/Base64.h).
using platform::text::EncodeBase64;

}  // namespace host::auth
