// The cache component: one process-wide store of named caches behind thin counted objects.
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include "abi/ICacheComponent.h"
#include "platform/com/ClassFactory.h"

namespace {

using platform::com::Bstr;
using platform::com::Guid;
using Clock = std::chrono::steady_clock;

// Identifies an entry. The key must stay the first field compared: InvalidateItem relies on all
// sessions and properties of one key being neighbours in the map.
struct ItemKey {
  std::u16string key;
  std::u16string session;
  std::u16string property;
  bool operator<(const ItemKey& o) const {
    return std::tie(key, session, property) < std::tie(o.key, o.session, o.property);
  }
};

// One named cache with its limits, where 0 means no limit. Each entry holds an iterator to its own
// node in `order`, so it can be unlinked without searching the list. Reading an entry does not
// move it: eviction goes by time of adding, not by last use. The struct does no locking; its users
// hold Store::mutex.
struct Cache {
  LONG maxItems = 0;
  LONG lifetimeMinutes = 0;
  struct Entry {
    std::u16string value;
    Clock::time_point added;
    std::list<ItemKey>::iterator order;
  };
  std::map<ItemKey, Entry> items;
  std::list<ItemKey> order;  // oldest added first

  bool Expired(const Entry& e, Clock::time_point now) const {
    // The lifetime counts from the adding, and the end is inclusive: with 10 minutes, an entry is
    // gone once exactly 10 minutes have passed.
    return lifetimeMinutes > 0 && now - e.added >= std::chrono::minutes(lifetimeMinutes);
  }
  void Erase(std::map<ItemKey, Entry>::iterator it) {
    // The list node goes first, because its iterator is stored in the map entry that the next line
    // destroys.
    order.erase(it->second.order);
    items.erase(it);
  }
  void Purge(Clock::time_point now) {
    // Visits every entry instead of stopping at the first fresh one in `order`. Add reads the
    // clock before it takes the lock, so list order need not match the order of the times.
    for (auto it = items.begin(); it != items.end();) {
      auto next = std::next(it);
      if (Expired(it->second, now)) Erase(it);
      it = next;
    }
  }
};

// State shared by all component objects in the process. The mutex guards `caches` and everything
// in them; `now` is atomic because it is read and set without the mutex.
struct Store {
  std::mutex mutex;
  std::map<std::u16string, Cache> caches;
  std::atomic<ICacheClock::Now> now{nullptr};

  Clock::time_point Now() const {
    ICacheClock::Now f = now.load();
    return f != nullptr ? f() : Clock::now();
  }
};

Store& TheStore() {
  // Never deleted, so the store stays usable while other static objects are destroyed at process
  // exit.
  static Store* store = new Store;
  return *store;
}

// Makes a null string equal to an empty one, for keys, names and values alike. The reference is
// valid only as long as `b` is left unchanged.
const std::u16string& Text(const Bstr& b) {
  static const std::u16string empty;
  return b ? *b : empty;
}

class CacheComponent final : public ICacheComponent, public ICacheClock {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered with the ICacheComponent base every time, since COM compares IUnknown
    // pointers to tell whether two interfaces belong to one object.
    if (iid == platform::com::IID_IUnknown || iid == ICacheComponent::IID) {
      *object = static_cast<ICacheComponent*>(this);
    } else if (iid == ICacheClock::IID) {
      *object = static_cast<ICacheClock*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT InvalidateItem(const Bstr& key, const Bstr& cacheName) override {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto cache = s.caches.find(Text(cacheName));
    if (cache == s.caches.end()) return CACHE_E_NOSUCHCACHE;
    Cache& c = cache->second;
    // Empty session and property sort before all others, so lower_bound lands on the first entry
    // of this key and the loop ends at the next key. A key without entries still gives S_OK.
    for (auto it = c.items.lower_bound(ItemKey{Text(key), u"", u""}); it != c.items.end() && it->first.key == Text(key);) {
      auto next = std::next(it);
      c.Erase(it);
      it = next;
    }
    return S_OK;
  }

  HRESULT DestroyCache(const Bstr& cacheName) override {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.caches.erase(Text(cacheName)) != 0 ? S_OK : S_FALSE;
  }

  HRESULT CreateCache(const Bstr& cacheName, LONG maxItems, LONG lifetimeMinutes) override {
    if (Text(cacheName).empty() || maxItems < 0 || lifetimeMinutes < 0) return E_INVALIDARG;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An existing cache keeps its entries and only takes the new limits. A new lifetime applies to
    // old entries at once; a smaller maxItems takes effect at the next Add.
    auto [it, created] = s.caches.try_emplace(Text(cacheName));
    it->second.maxItems = maxItems;
    it->second.lifetimeMinutes = lifetimeMinutes;
    return created ? S_OK : S_FALSE;
  }

  HRESULT Shutdown() override {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Empties the store for every component object, not just this one. A cache must be created
    // again before items can be added; the clock set by SetClock stays.
    s.caches.clear();
    return S_OK;
  }

  HRESULT Initialize() override { return S_OK; }

  HRESULT AddItem(const Bstr& key, const Bstr& session, const Bstr& value, const Bstr& cacheName) override {
    // The form without a property uses an empty one, so it shares its entry with a call that
    // passes an empty or null property name.
    return Add(ItemKey{Text(key), Text(session), u""}, value, cacheName);
  }
  HRESULT GetItem(const Bstr& key, const Bstr& session, Bstr* value, const Bstr& cacheName) override {
    return Get(ItemKey{Text(key), Text(session), u""}, value, cacheName);
  }
  HRESULT AddItem(const Bstr& key, const Bstr& session, const Bstr& propertyName, const Bstr& data,
                  const Bstr& cacheName) override {
    return Add(ItemKey{Text(key), Text(session), Text(propertyName)}, data, cacheName);
  }
  HRESULT GetItem(const Bstr& key, const Bstr& session, const Bstr& propertyName, Bstr* data,
                  const Bstr& cacheName) override {
    return Get(ItemKey{Text(key), Text(session), Text(propertyName)}, data, cacheName);
  }

  HRESULT SetClock(Now now) override {
    TheStore().now.store(now);
    return S_OK;
  }

 private:
  HRESULT Add(ItemKey key, const Bstr& value, const Bstr& cacheName) {
    try {
      Store& s = TheStore();
      // Read before locking, so a clock set through SetClock does not run under the store's mutex.
      const Clock::time_point now = s.Now();
      std::lock_guard<std::mutex> lock(s.mutex);
      auto cache = s.caches.find(Text(cacheName));
      if (cache == s.caches.end()) return CACHE_E_NOSUCHCACHE;
      Cache& c = cache->second;
      auto existing = c.items.find(key);
      // The old entry goes before the limit is checked, so replacing an item in a full cache
      // pushes out no other. It also makes the item the newest. With a limit of 3 and a, b, c
      // added in that order, adding d drops a, while adding a again leaves the order b, c, a.
      if (existing != c.items.end()) c.Erase(existing);
      c.Purge(now);
      while (c.maxItems > 0 && c.items.size() >= static_cast<std::size_t>(c.maxItems)) c.Erase(c.items.find(c.order.front()));
      // The list needs its copy before the next line moves `key` into the map, and std::prev needs
      // the new node to be there.
      c.order.push_back(key);
      c.items.emplace(std::move(key), Cache::Entry{Text(value), now, std::prev(c.order.end())});
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  HRESULT Get(const ItemKey& key, Bstr* value, const Bstr& cacheName) {
    if (value == nullptr) return E_POINTER;
    try {
      value->reset();
      Store& s = TheStore();
      const Clock::time_point now = s.Now();
      std::lock_guard<std::mutex> lock(s.mutex);
      auto cache = s.caches.find(Text(cacheName));
      if (cache == s.caches.end()) return CACHE_E_NOSUCHCACHE;
      auto it = cache->second.items.find(key);
      // A missing or expired item is no error: the caller gets S_OK and must look at whether
      // `value` was set.
      if (it == cache->second.items.end()) return S_OK;
      if (cache->second.Expired(it->second, now)) {
        cache->second.Erase(it);
        return S_OK;
      }
      *value = it->second.value;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  std::atomic<ULONG> refs_{1};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite*,
                                                                           const Guid* iid, void** object) {
  if (object == nullptr || iid == nullptr) return E_POINTER;
  *object = nullptr;
  CacheComponent* component = new (std::nothrow) CacheComponent;
  if (component == nullptr) return E_OUTOFMEMORY;
  // The new object starts with one reference, held here. A successful query adds the caller's, and
  // Release drops the first one; after a failed query that same Release deletes the object.
  HRESULT hr = component->QueryInterface(*iid, object);
  component->Release();
  return hr;
}
