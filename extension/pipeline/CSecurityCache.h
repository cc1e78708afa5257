// CSecurityCache: the extension's ISecurityCache, the per-user lists of the secure ids (cache
// ids of converted documents) that the user may open. One instance belongs to the extension
// object; COM counting never frees it. Memory only: it starts empty and is cleared at shut-down.
//
// A user's list is keyed by the logon user ("DOMAIN\user", compared without regard to ASCII
// case) together with the user hash (the user's folder name, compared exactly): the hash alone is
// 32 bits and two people may share it. Secure ids compare without regard to ASCII case; a list
// keeps the first spelling of an id. A list that Remove empties goes with its user.
//
// One lock guards the whole map; every operation holds it for its whole run and calls nothing
// outside the cache under it but the log. Lock order: a leaf; nothing is locked under it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "abi/ISecurityCache.h"
#include "common/CCritSec.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

class CSecurityCache final : public ISecurityCache {
 public:
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // ISecurityCache::Add: AddSecureID.
  HRESULT Add(const char* userHash, const char* logonUser, const char* secureId) override;
  // ISecurityCache::Remove: RemoveSecureID.
  HRESULT Remove(const char* userHash, const char* logonUser, const char* secureId) override;
  // ISecurityCache::Check: CheckSecureID.
  HRESULT Check(const char* userHash, const char* logonUser, const char* secureId, LONG* errorNumber) override;

  // Lists `secureId` for the user (making the user's list); S_OK when added, S_FALSE when the
  // list holds it already (in any letter case); E_INVALIDARG for an empty text.
  HRESULT AddSecureID(const std::string& userHash, const std::string& logonUser, const std::string& secureId);
  // Takes `secureId` off the user's list; S_OK when it was listed, S_FALSE when not (an unknown
  // user too); E_INVALIDARG for an empty text.
  HRESULT RemoveSecureID(const std::string& userHash, const std::string& logonUser, const std::string& secureId);
  // True when the user's list holds `secureId`. Otherwise false with `errorNumber`
  // SECURITY_CACHE_UNKNOWN_USER (74: no list for the user, or an empty user text) or
  // SECURITY_CACHE_NOT_LISTED (59: the list lacks the id, or an empty id).
  bool CheckSecureID(const std::string& userHash, const std::string& logonUser, const std::string& secureId,
                     LONG& errorNumber) const;
  // Forgets every user.
  void Clear();

 private:
  using Change = HRESULT (CSecurityCache::*)(const std::string&, const std::string&, const std::string&);
  // `change` on the three texts of Add or Remove: E_INVALIDARG for a null or empty one, and no
  // exception leaves.
  HRESULT OnTexts(const char* userHash, const char* logonUser, const char* secureId, Change change);

  // (logon user, user hash)
  using UserKey = std::pair<ci_string, std::string>;
  static UserKey KeyOf(const std::string& userHash, const std::string& logonUser);

  mutable CCritSec lock_;  // guards users_
  std::map<UserKey, std::vector<ci_string>> users_;
};

}  // namespace quodeck::extension
