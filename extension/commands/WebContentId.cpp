/*
 * Appends a mark and a file's hash to a request's cache id, and finds them again by position from
 * the end, so an address id may itself contain the mark.
 */
#include "extension/commands/WebContentId.h"

#include <cstring>

#include "common/CQDUtil.h"
#include "common/Log.h"

namespace quodeck::extension {

namespace {

constexpr char kContentMark = 'W';
constexpr std::size_t kHashDigits = 64;

// Hex digits of either case: the map compares ids ignoring case.
bool IsHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool WebContentCacheId(const std::string& addressId, const std::string& path, std::string& contentId) {
  contentId.clear();
  // CommandKeyOf shortens only an id already in content form, so unequal sizes stop a second hash
  // from being appended.
  if (addressId.empty() || CommandKeyOf(addressId).size() != addressId.size()) return false;
  std::string hash;
  if (!Sha256OfFile(path, hash)) {
    LogPrint("WebContentCacheId can not read the downloaded file %s", path.c_str());
    return false;
  }
  contentId = addressId + kContentMark + hash;
  return true;
}

bool TakeWebContentId(RequestInfo& request, const std::string& path) {
  const std::string addressId(request.szCacheID, strnlen(request.szCacheID, sizeof request.szCacheID));
  std::string contentId;
  // An id that exactly fills the field is refused too, since the terminator needs one more byte.
  if (!WebContentCacheId(addressId, path, contentId) || contentId.size() >= sizeof request.szCacheID) {
    LogPrint("TakeWebContentId can not make the content id of %s", path.c_str());
    return false;
  }
  std::memcpy(request.szCacheID, contentId.c_str(), contentId.size() + 1);
  return true;
}

// The result views the argument's characters and must not outlive them.
std::string_view CommandKeyOf(std::string_view cacheId) {
  // Below 66 characters no address part would remain; with 70, mark is 5 and the first five
  // characters are returned.
  if (cacheId.size() < kHashDigits + 2) return cacheId;
  const std::size_t mark = cacheId.size() - kHashDigits - 1;
  if (cacheId[mark] != kContentMark && cacheId[mark] != 'w') return cacheId;
  return IsHex(cacheId.substr(mark + 1)) ? cacheId.substr(0, mark) : cacheId;
}

}  // namespace quodeck::extension
