#include "host/auth/BasicCredentials.h"

#include <cstdint>

#include <openssl/crypto.h>

#include "host/net/HttpMessage.h"

namespace host::auth {
namespace {

constexpr std::size_t kMaxTokenCharacters = 4096;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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

bool DecodeBase64Strict(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = ValueOf(text[i]);
    if (value < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
    }
  }
  // The last group: 2 or 3 characters carry 1 or 2 bytes, and the bits beyond them are zero.
  if (padding == 2) {
    if ((bits & 0x0F) != 0) return false;
    out.push_back(static_cast<char>(bits >> 4));
  } else if (padding == 1) {
    if ((bits & 0x03) != 0) return false;
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  bytes.swap(out);
  WipeText(out);
  return true;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t bits = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) bits |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    out.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    out.push_back(n > 1 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    out.push_back(n > 2 ? kAlphabet[bits & 0x3F] : '=');
  }
  return out;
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
  if (!DecodeBase64Strict(token, decoded)) return BasicParse::Malformed;
  const std::size_t colon = decoded.find(':');
  const std::string_view text(decoded);
  if (colon == std::string::npos || colon == 0 || HasControl(text)) {
    WipeText(decoded);
    return BasicParse::Malformed;
  }
  credentials.user.assign(text.substr(0, colon));
  credentials.password.assign(text.substr(colon + 1));
  WipeText(decoded);
  return BasicParse::Ok;
}

}  // namespace host::auth
