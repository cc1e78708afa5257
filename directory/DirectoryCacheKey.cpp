#include "directory/DirectoryCacheKey.h"

namespace quodeck::directory {

std::string DirectoryCacheKey(const std::string& user) {
  std::string key = user;
  // "DOMAIN/user": one slash between two non-empty parts and no "=" (a legacyExchangeDN such
  // as "/o=Org/cn=x" holds both and keeps its slashes).
  const std::size_t slash = key.find('/');
  if (key.find('\\') == std::string::npos && slash != std::string::npos && slash > 0 && slash + 1 < key.size() &&
      key.find('/', slash + 1) == std::string::npos && key.find('=') == std::string::npos) {
    key[slash] = '\\';
  }
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace quodeck::directory
