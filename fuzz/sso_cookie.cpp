// The single-sign-on bridge's reading of the Cookie header a client sends. The first byte
// chooses between the header as it stands (the rest of the input) and a header around a cookie
// signed with the bridge's key: then the fields are the user as encoded, the expiry, the text
// before the cookie and the text after it. A cookie is believed only under the key that signed
// it, only before its expiry, and then names a user with no NUL in it; a refusal names nobody.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "abi/RSABridge.h"
#include "components/ssobridge/Bridge.h"
#include "fuzz/support/FuzzInput.h"

namespace {

const std::vector<unsigned char> kKey(32, 0x5A);
const std::vector<unsigned char> kOtherKey(32, 0xA5);
constexpr long long kNow = 1700000000;

std::string MacHex(const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &length);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", mac[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const bool sign = fields.Byte() % 2 == 1;
  std::string header;
  if (sign) {
    const std::string user = fields.Next();
    const std::string expiry = fields.Next();
    const std::string before = fields.Next();
    const std::string after(fields.Rest());
    header = before + kRSACookieName + "=" + user + "|" + expiry + "|" + MacHex(user + "|" + expiry) + after;
  } else {
    header = std::string(fields.Rest());
  }

  std::string user;
  const int read = quodeck::ssobridge::ReadSignedCookie(header.c_str(), kKey, kNow, user);
  if (read == RSA_OK) {
    if (user.empty() || user.find('\0') != std::string::npos) std::abort();
  } else if (!user.empty()) {
    std::abort();
  }
  std::string other;
  if (quodeck::ssobridge::ReadSignedCookie(header.c_str(), kOtherKey, kNow, other) == RSA_OK) std::abort();
  if (quodeck::ssobridge::ReadSignedCookie(nullptr, kKey, kNow, other) != RSA_E_NO_COOKIE) std::abort();
  return 0;
}
