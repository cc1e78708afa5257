// The extension's client of the cache component (abi/ICacheComponent.h). It keeps
// the directory attribute values of users in the cache "ADUserConfig" (3000 items, 60 minutes).
// It holds no interface between calls: every operation creates the component, makes one call
// and releases it. Failures are traced and, as errors, written as events; no exception leaves
// an operation.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/win32/Types.h"

namespace quodeck::directory {

class CZBCache {
 public:
  CZBCache() = default;
  virtual ~CZBCache() = default;
  CZBCache(const CZBCache&) = delete;
  CZBCache& operator=(const CZBCache&) = delete;

  // Creates the component and calls its Initialize; true (and the client initialised) on
  // success. A failure writes the events "Cache component failed to instantiate HRESULT: 0X%x"
  // (when the component cannot be created) and "Cache component initialization failed
  // HRESULT: 0X%x".
  bool Init();
  // Creates the cache "ADUserConfig" with 3000 items and a lifetime of 60 minutes.
  bool CreateCache();
  // Stores `data` under (key, session, property name) in "ADUserConfig"; true when accepted.
  // The session value is never traced.
  bool AddItem(const char* key, const char* data, const char* session, const char* propName);
  // True when an item was found: `data` then holds a new zero-terminated copy of the value
  // (UTF-8), owned by the caller. False (and `data` empty) for a miss or any failure.
  bool GetItem(const char* key, std::unique_ptr<char[]>& data, const char* session, const char* propName);

  // The filter's forms (named caches, plain texts). Each creates the component, makes one call
  // and releases it; false (Shutdown: 0) when the client is not initialised.
  bool CreateCache(const std::string& cacheName, unsigned maxItems, unsigned lifetimeMinutes);
  void DestroyCache(const std::string& cacheName);
  // Trap: four string literals pick the extension's form above (key, data, session, property);
  // pass std::string arguments to reach this one.
  bool AddItem(const std::string& cacheName, const std::string& key, const std::string& value,
               const std::string& session);
  // True for a hit with a value: `value` holds it.
  bool GetItem(const std::string& cacheName, const std::string& key, std::string& value, const std::string& session);
  // Drops `key` from "ADUserConfig".
  bool InvalidateItem(const std::string& key);
  HRESULT Shutdown();

  bool IsInitialized() const { return m_bInitialized.load(); }

 private:
  // Set once by Init at start, before requests are served; read by every operation.
  std::atomic<bool> m_bInitialized{false};
};

}  // namespace quodeck::directory
