// The extension's security cache: per user, the secure ids (cache ids of conversions) that the
// user may open. It is the gate to every cached conversion: the extension serves or redirects a
// user to a converted folder only when this cache lists the folder's secure id for that user.
// The handler library adds the id after it registered a converted folder and removes it at the
// close command; the extension checks it and adds ids for users whose own access to the source
// was just checked.
//
// Reached through the request extension's service provider; the service id and the interface
// id are both ISecurityCache::IID, the same value in the extension and the handler library.
//
// A user is named by two texts: the user hash (the user's folder name) and the logon user
// ("DOMAIN\user"). An entry belongs to both: the hash compares exactly, the logon user without
// regard to ASCII case, so two users whose hashes collide never share a list. Secure ids compare
// without regard to ASCII case. Every operation takes the cache's own lock; none blocks on
// anything else and none calls out of the cache while holding it.
#pragma once

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

// Error numbers of ISecurityCache::Check, the ones the extension answers with.
inline constexpr LONG SECURITY_CACHE_UNKNOWN_USER = 74;  // no list for this user
inline constexpr LONG SECURITY_CACHE_NOT_LISTED = 59;    // the user's list lacks the secure id

class ISecurityCache : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x42B2CC88, 0x7FCD, 0x425A, {0xB2, 0x09, 0xD7, 0x14, 0x7E, 0x41, 0x7D, 0xC3}};

  // Lists `secureId` for the user, creating the user's entry. S_OK when it was added, S_FALSE
  // when it was listed already; E_INVALIDARG for a null or empty text.
  virtual HRESULT Add(const char* userHash, const char* logonUser, const char* secureId) = 0;
  // Takes `secureId` off the user's list (an emptied list goes with it). S_OK when it was
  // listed, S_FALSE when not; E_INVALIDARG for a null or empty text.
  virtual HRESULT Remove(const char* userHash, const char* logonUser, const char* secureId) = 0;
  // Whether the user may open `secureId`: S_OK with *errorNumber 0 when listed; otherwise
  // S_FALSE with SECURITY_CACHE_UNKNOWN_USER when the cache has no list for the user (a null or
  // empty user hash or logon user too) or SECURITY_CACHE_NOT_LISTED when the user's list lacks
  // the id (a null or empty id too). E_POINTER without `errorNumber`. Changes nothing.
  virtual HRESULT Check(const char* userHash, const char* logonUser, const char* secureId, LONG* errorNumber) = 0;
};
