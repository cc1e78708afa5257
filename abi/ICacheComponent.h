// The cache component: named in-process caches of text items, each item addressed by a key, a
// session and a property name (empty in the forms without one), with a maximum number of items
// and a lifetime in minutes. The caches live in the component's shared object for the life of
// the process; every object created from the class is a handle onto the same caches, so a
// client may create the component anew for each call.
//
// Class id CLSID_ZBCache; the registry's class-id map names the shared object
// ("ZBCache.so", factory symbol "QdCreateInstance").
#pragma once

#include <chrono>

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

inline constexpr char CLSID_ZBCache[] = "{6D1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}";

// Results of the component beyond the common HRESULTs.
inline constexpr HRESULT CACHE_E_NOSUCHCACHE = static_cast<HRESULT>(0x80040201);  // no cache of that name

class ICacheComponent : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6D1F0C2B, 0x3B4E, 0x4F50, {0x9A, 0x61, 0x7C, 0x8D, 0x9E, 0x0F, 0xA1, 0xB2}};
  using Bstr = platform::com::Bstr;

  // Drops every item of `key` (all sessions and properties) from the cache. S_OK.
  virtual HRESULT InvalidateItem(const Bstr& key, const Bstr& cacheName) = 0;
  // Drops the cache and its items; S_FALSE when there was none.
  virtual HRESULT DestroyCache(const Bstr& cacheName) = 0;
  // Creates the cache: at most `maxItems` items (0: no limit; the oldest added item goes first),
  // each living `lifetimeMinutes` from when it was added (0: no expiry). An existing cache keeps
  // its items, takes the new limits and gives S_FALSE. E_INVALIDARG for an empty name or a
  // negative number.
  virtual HRESULT CreateCache(const Bstr& cacheName, LONG maxItems, LONG lifetimeMinutes) = 0;
  // Drops every cache.
  virtual HRESULT Shutdown() = 0;
  virtual HRESULT Initialize() = 0;
  // Stores (or replaces) the item; a null value is stored as an empty text.
  // CACHE_E_NOSUCHCACHE when the cache was not created.
  virtual HRESULT AddItem(const Bstr& key, const Bstr& session, const Bstr& value, const Bstr& cacheName) = 0;
  // The item's value, or a null value with S_OK when the cache holds no live item.
  virtual HRESULT GetItem(const Bstr& key, const Bstr& session, Bstr* value, const Bstr& cacheName) = 0;
  // The same, for items that also carry a property name.
  virtual HRESULT AddItem(const Bstr& key, const Bstr& session, const Bstr& propertyName, const Bstr& data,
                          const Bstr& cacheName) = 0;
  virtual HRESULT GetItem(const Bstr& key, const Bstr& session, const Bstr& propertyName, Bstr* data,
                          const Bstr& cacheName) = 0;
};

// The component's clock, for tests: expiry reads `now` instead of the monotonic clock
// (null restores it). Process-wide, like the caches.
class ICacheClock : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6D1F0C2C, 0x3B4E, 0x4F50, {0x9A, 0x61, 0x7C, 0x8D, 0x9E, 0x0F, 0xA1, 0xB2}};
  using Now = std::chrono::steady_clock::time_point (*)();
  virtual HRESULT SetClock(Now now) = 0;
};
