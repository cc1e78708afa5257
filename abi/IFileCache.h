// The file cache as other modules see it: named entries (a view name, the key) that each stand for
// a file or folder on disk, with an expiry and the owner's record of what the entry holds (its
// peer record). The extension answers it as a service; the handler library adds the folders it
// converted. Interface and service id {105A8866-4059-45FE-86AE-FA0EABBFBBB4}.
//
// Handles: every successful AddFile (with an out handle) and LookupFile gives a handle that holds
// one reference on the entry; ReleaseFile gives it back, once. While a handle is held the entry's
// file name and peer record stay valid and the entry is not destroyed, even when it is removed or
// expires meanwhile. A handle already released, or one never given, is refused (E_HANDLE).
#pragma once

#include "platform/com/Unknown.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/Types.h"

using LPSTR = char*;
using LPCSTR = const char*;
using HCACHEITEM = void*;

class IFileCache : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x105A8866, 0x4059, 0x45FE, {0x86, 0xAE, 0xFA, 0x0E, 0xAB, 0xBF, 0xBB, 0xB4}};

  // Adds the entry `viewName` for `fileName`, expiring at `expiry` (UTC FILETIME; null: never),
  // with a copy of the owner's `peerInfo` (null: none). With `item` non-null, a held handle on
  // the new entry. HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when a live entry has the name
  // (it stays; an expired one is taken out and replaced), E_OUTOFMEMORY when the size limit leaves no room, E_INVALIDARG for
  // an empty name or file name; E_UNEXPECTED after the cache stopped.
  virtual HRESULT AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME* expiry, void* peerInfo,
                          HCACHEITEM* item) = 0;
  // Takes the entry out of the cache: it is no longer found, and it is destroyed now when no
  // handle holds it, else at its last release. The handle itself stays held.
  virtual HRESULT RemoveFile(HCACHEITEM item) = 0;
  // The entry's file name and the cache's copy of its peer record (either out may be null);
  // both valid while the handle is held.
  virtual HRESULT GetFile(HCACHEITEM item, LPSTR* fileName, void** peerInfo) = 0;
  // Gives the handle back.
  virtual HRESULT ReleaseFile(HCACHEITEM item) = 0;
  // A held handle on the live (not expired, not removed) entry `viewName`;
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) and a null handle when there is none.
  virtual HRESULT LookupFile(LPCSTR viewName, HCACHEITEM* item) = 0;
};
