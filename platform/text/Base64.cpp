#include "platform/text/Base64.h"

#include <cstdint>

#include <openssl/crypto.h>

namespace platform::text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c, Base64Alphabet alphabet = Base64Alphabet::Standard) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (alphabet == Base64Alphabet::Either && c == '-') return 62;
  if (alphabet == Base64Alphabet::Either && c == '_') return 63;
  return -1;
}

// The exact form Base64Others::Strict takes, but for the bits after the last byte: a multiple of
// 4 characters of the alphabet, of which the last one or two may be "=" (the second last only
// when the last is).
bool HasStrictShape(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (ValueOf(text[i], alphabet) < 0) return false;
  }
  return true;
}

bool Refused(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  return false;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string& bytes, Base64Others others, Base64Alphabet alphabet) {
  bytes.clear();
  if (others == Base64Others::Strict && !HasStrictShape(text, alphabet)) return false;
  // Room for every byte first: the bytes are never copied to a larger buffer on the way.
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (char ch : text) {
    const int value = ValueOf(ch, alphabet);
    if (value < 0) {
      const bool passedOver = ch == '=' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
      if (others == Base64Others::Refuse && !passedOver) return Refused(bytes);
      continue;  // Strict: only the padding is left here (HasStrictShape)
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // The last group: 2 or 3 characters carry 1 or 2 bytes, and the bits beyond them are zero.
  if (others == Base64Others::Strict && (group & ((1u << bits) - 1)) != 0) return Refused(bytes);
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

}  // namespace platform::text
