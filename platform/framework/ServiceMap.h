// CServiceMap: the services loaded libraries register with the extension (AddService), found
// again by service id and interface id (QueryService). Each entry holds one reference on its
// object and, when a library registered it, one held reference on that library through the
// library cache, so the library that carries the object's code stays loaded until the service
// is removed. Thread-safe.
//
// Lock order: the map's lock, then the library cache's. An object's QueryInterface runs under
// the map's lock and must not call the map. Objects are released outside the lock (a Release
// may run any code of its library), and before their library is given back.
#pragma once

#include <mutex>
#include <vector>

#include "abi/RequestFramework.h"
#include "platform/com/Unknown.h"
#include "platform/framework/DllCache.h"

namespace platform::framework {

class CServiceMap {
 public:
  // `dlls` (null: no library is ever held) must outlive the map.
  explicit CServiceMap(CDllCache* dlls) : dlls_(dlls) {}
  // Removes every service (RemoveAll).
  ~CServiceMap();
  CServiceMap(const CServiceMap&) = delete;
  CServiceMap& operator=(const CServiceMap&) = delete;

  // Registers `object` under (service, iid). `instance` is the registering library as the
  // library cache handed it out, or null for an object of no library. E_INVALIDARG for a null
  // object, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when (service, iid) is taken, E_HANDLE
  // for an instance the library cache has not loaded.
  HRESULT Add(const platform::com::Guid& service, const platform::com::Guid& iid, platform::com::IUnknown* object,
              HINSTANCE instance);
  // Drops the entry: its object's reference, then its library's.
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when there is none.
  HRESULT Remove(const platform::com::Guid& service, const platform::com::Guid& iid);
  // The object registered under (service, iid), asked for `iid`: S_OK with one reference in
  // *object; E_NOINTERFACE and null when there is none; E_POINTER for a null out.
  HRESULT Query(const platform::com::Guid& service, const platform::com::Guid& iid, void** object);
  // Drops every entry (at the extension's stop).
  void RemoveAll();

 private:
  struct Entry {
    platform::com::Guid service;
    platform::com::Guid iid;
    platform::com::IUnknown* object;
    HINSTANCE instance;
  };

  void Drop(const Entry& entry);  // outside the lock

  CDllCache* dlls_;
  std::mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace platform::framework
