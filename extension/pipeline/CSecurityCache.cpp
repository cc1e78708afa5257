/*
 * Keeps an in-memory map from user to secure ids and answers whether an id is on a user's list.
 * Add and Remove take C strings through OnTexts, which checks them and calls AddSecureID or
 * RemoveSecureID; Check goes to CheckSecureID. The HRESULT methods turn exceptions into error
 * codes, while the std::string methods take the lock and touch the map.
 */
#include "extension/pipeline/CSecurityCache.h"

#include <algorithm>

#include "common/Log.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Changes no letter: the comparison without regard to case comes from the ci_string type, so the
// spelling given is what gets stored.
ci_string Folded(const std::string& text) { return ci_string(text.data(), text.size()); }

}  // namespace

HRESULT CSecurityCache::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // No AddRef is needed for the pointer handed out, as the count is fixed at 1.
  if (iid == platform::com::IID_IUnknown || iid == ISecurityCache::IID) {
    *object = static_cast<ISecurityCache*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

CSecurityCache::UserKey CSecurityCache::KeyOf(const std::string& userHash, const std::string& logonUser) {
  // The pair holds the logon user first, the reverse of the parameters. Only the logon user
  // becomes a ci_string; the hash stays case-sensitive.
  return UserKey(Folded(logonUser), userHash);
}

HRESULT CSecurityCache::Add(const char* userHash, const char* logonUser, const char* secureId) {
  return OnTexts(userHash, logonUser, secureId, &CSecurityCache::AddSecureID);
}

HRESULT CSecurityCache::Remove(const char* userHash, const char* logonUser, const char* secureId) {
  return OnTexts(userHash, logonUser, secureId, &CSecurityCache::RemoveSecureID);
}

HRESULT CSecurityCache::OnTexts(const char* userHash, const char* logonUser, const char* secureId, Change change) {
  if (Empty(userHash) || Empty(logonUser) || Empty(secureId)) return E_INVALIDARG;
  try {
    // The std::string arguments are built here, inside the try, so a failed allocation for them is
    // caught too.
    return (this->*change)(userHash, logonUser, secureId);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CSecurityCache::Check(const char* userHash, const char* logonUser, const char* secureId,
                              LONG* errorNumber) {
  if (errorNumber == nullptr) return E_POINTER;
  try {
    // A null text becomes an empty one, so it gets an error number and S_FALSE here, where Add and
    // Remove return E_INVALIDARG.
    const bool listed = CheckSecureID(userHash ? userHash : "", logonUser ? logonUser : "",
                                      secureId ? secureId : "", *errorNumber);
    // CheckSecureID writes the number only when it returns false.
    if (listed) *errorNumber = 0;
    return listed ? S_OK : S_FALSE;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CSecurityCache::AddSecureID(const std::string& userHash, const std::string& logonUser,
                                    const std::string& secureId) {
  if (userHash.empty() || logonUser.empty() || secureId.empty()) return E_INVALIDARG;
  const ci_string id = Folded(secureId);
  CSyncLock hold(lock_);
  std::vector<ci_string>& ids = users_[KeyOf(userHash, logonUser)];
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return S_FALSE;
  ids.push_back(id);
  return S_OK;
}

HRESULT CSecurityCache::RemoveSecureID(const std::string& userHash, const std::string& logonUser,
                                       const std::string& secureId) {
  if (userHash.empty() || logonUser.empty() || secureId.empty()) return E_INVALIDARG;
  const ci_string id = Folded(secureId);
  CSyncLock hold(lock_);
  const auto user = users_.find(KeyOf(userHash, logonUser));
  if (user == users_.end()) return S_FALSE;
  std::vector<ci_string>& ids = user->second;
  const auto found = std::find(ids.begin(), ids.end(), id);
  if (found == ids.end()) return S_FALSE;
  ids.erase(found);
  // `ids` refers into the erased entry and must not be used after this. The user's next check then
  // reports SECURITY_CACHE_UNKNOWN_USER, not SECURITY_CACHE_NOT_LISTED.
  if (ids.empty()) users_.erase(user);
  LogPrint("Security Cache remove UserHash: %s SecureID: %s  %d", userHash.c_str(), secureId.c_str(), 1);
  return S_OK;
}

bool CSecurityCache::CheckSecureID(const std::string& userHash, const std::string& logonUser,
                                   const std::string& secureId, LONG& errorNumber) const {
  CSyncLock hold(lock_);
  const auto user = users_.find(KeyOf(userHash, logonUser));
  // The user is judged before the id: with both empty, the answer is SECURITY_CACHE_UNKNOWN_USER.
  if (userHash.empty() || logonUser.empty() || user == users_.end()) {
    errorNumber = SECURITY_CACHE_UNKNOWN_USER;
    return false;
  }
  const ci_string id = Folded(secureId);
  if (secureId.empty() || std::find(user->second.begin(), user->second.end(), id) == user->second.end()) {
    errorNumber = SECURITY_CACHE_NOT_LISTED;
    return false;
  }
  return true;
}

void CSecurityCache::Clear() {
  CSyncLock hold(lock_);
  users_.clear();
}

}  // namespace quodeck::extension
