/*
 * Turns the value of an Authorization header into a user and a password, wiping clear text it no
 * longer needs. The parser trims and splits views of the header, decodes the token, then divides
 * the decoded text at its first colon. The caller's credentials are emptied at the start and
 * filled only after the last check has passed.
 */
#include "host/auth/BasicCredentials.h"

#include <cstdint>

#include <openssl/crypto.h>

#include "host/net/HttpMessage.h"

namespace host::auth {
namespace {

constexpr std::size_t kMaxTokenCharacters = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the cast, a signed char would make a UTF-8 byte such as 0xC3 negative, below 0x20,
    // and refuse it.
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

void WipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

BasicCredentials::~BasicCredentials() {
  WipeText(user);
  WipeText(password);
}

BasicParse ParseBasicAuthorization(std::string_view value, BasicCredentials& credentials) {
  WipeText(credentials.user);
  WipeText(credentials.password);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  std::size_t end = 0;
  while (end < value.size() && !IsBlank(value[end])) ++end;
  if (!net::EqualsNoCase(value.substr(0, end), "Basic")) return BasicParse::NotBasic;
  std::string_view token = value.substr(end);
  while (!token.empty() && IsBlank(token.front())) token.remove_prefix(1);
  if (token.empty() || token.size() > kMaxTokenCharacters) return BasicParse::Malformed;

  std::string decoded;
  if (!platform::text::DecodeBase64(token, decoded, platform::text::Base64Others::Strict)) return BasicParse::Malformed;
  const std::size_t colon = decoded.find(':');
  const std::string_view text(decoded);
  if (colon == std::string::npos || colon == 0 || HasControl(text)) {
    WipeText(decoded);
    return BasicParse::Malformed;
  }
  // "ann:x:y" has its first colon at 3: the user is "ann", the password "x:y".
  credentials.user.assign(text.substr(0, colon));
  credentials.password.assign(text.substr(colon + 1));
  WipeText(decoded);
  return BasicParse::Ok;
}

}  // namespace host::auth
