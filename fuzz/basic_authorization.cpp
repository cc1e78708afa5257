// Authorization header values as a client sends them: a parse either refuses or gives a user
// that is not empty, and user and password hold no control byte and give back the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/auth/BasicCredentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  host::auth::BasicCredentials credentials;
  if (host::auth::ParseBasicAuthorization(value, credentials) != host::auth::BasicParse::Ok) {
    if (!credentials.user.empty() || !credentials.password.empty()) std::abort();
    return 0;
  }
  if (credentials.user.empty() || credentials.user.find(':') != std::string::npos) std::abort();
  for (const std::string* part : {&credentials.user, &credentials.password})
    for (char c : *part)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  // Strict Base64 has one spelling per byte string: encoding the credentials gives the token.
  const std::string token = host::auth::EncodeBase64(credentials.user + ":" + credentials.password);
  if (value.find(token) == std::string_view::npos) std::abort();
  return 0;
}
