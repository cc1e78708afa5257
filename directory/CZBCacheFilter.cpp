// The filter's forms of the cache client (named caches, plain texts).
#include "directory/CZBCache.h"

#include "platform/win32/Errors.h"

namespace quodeck::directory {

bool CZBCache::CreateCache(const std::string&, unsigned, unsigned) { return false; }
void CZBCache::DestroyCache(const std::string&) {}
bool CZBCache::AddItem(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}
bool CZBCache::GetItem(const std::string&, const std::string&, std::string&, const std::string&) { return false; }
bool CZBCache::InvalidateItem(const std::string&) { return false; }
HRESULT CZBCache::Shutdown() { return E_NOTIMPL; }

}  // namespace quodeck::directory
