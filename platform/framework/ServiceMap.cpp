/*
 * Keeps a list of service objects keyed by the pair of service and interface id, searched in order
 * under one lock. Add takes the references an entry stands for and Drop gives them back. Remove
 * and RemoveAll first detach entries under the lock, then call Drop without it.
 */
#include "platform/framework/ServiceMap.h"

#include <algorithm>
#include <utility>

namespace platform::framework {

CServiceMap::~CServiceMap() { RemoveAll(); }

HRESULT CServiceMap::Add(const platform::com::Guid& service, const platform::com::Guid& iid,
                         platform::com::IUnknown* object, HINSTANCE instance) {
  if (object == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(lock_);
  const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.service == service && entry.iid == iid;
  });
  if (taken) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (instance != nullptr) {
    if (dlls_ == nullptr) return E_HANDLE;
    // The library is held before the object is referenced, so a refusal here returns with nothing
    // to undo.
    if (const HRESULT held = dlls_->AddRef(instance); FAILED(held)) return held;
  }
  object->AddRef();
  entries_.push_back(Entry{service, iid, object, instance});
  return S_OK;
}

void CServiceMap::Drop(const Entry& entry) {
  entry.object->Release();
  if (entry.instance != nullptr && dlls_ != nullptr) dlls_->Release(entry.instance);
}

HRESULT CServiceMap::Remove(const platform::com::Guid& service, const platform::com::Guid& iid) {
  Entry removed{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return entry.service == service && entry.iid == iid;
    });
    if (it == entries_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // Entry holds plain pointers, so copying and erasing it hands the references over to the local
    // without changing a count.
    removed = *it;
    entries_.erase(it);
  }
  Drop(removed);
  return S_OK;
}

HRESULT CServiceMap::Query(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Asked under the lock: a Remove running alongside cannot give the library back while its
  // object's code runs here.
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.service == service && entry.iid == iid;
  });
  if (it == entries_.end()) return E_NOINTERFACE;
  return it->object->QueryInterface(iid, object);
}

void CServiceMap::RemoveAll() {
  std::vector<Entry> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The map is already empty when the first Release runs, so a second RemoveAll, such as the
    // destructor's, finds nothing to drop twice.
    removed = std::exchange(entries_, {});
  }
  for (const Entry& entry : removed) Drop(entry);
}

}  // namespace platform::framework
