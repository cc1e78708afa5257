// CoCreateInstance for in-process components. A class-id text is resolved through the
// registry's class-id map (platform/registry/ClassRegistry.h) to the absolute path of a shared
// object and the name of its factory function; the object is loaded once with RTLD_LOCAL by
// that absolute path only (never through the library search path) and stays loaded for the
// life of the process, as an in-process server does.
//
// A component's shared object exports one factory function of type FactoryFunction (the name
// the registry entry gives, kDefaultFactorySymbol when it gives none). The component carries its
// own copies of the static libraries it links, so what it needs of its caller's process state
// comes through the ComponentSite handed to the factory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

namespace platform::com {

// The identity of the calling thread's impersonation token.
struct ThreadUser {
  char user[256];    // account name
  char domain[256];  // domain name
  char sid[192];     // "S-1-5-21-..." (empty when the token has none)
};

// What the caller's process offers a component it creates.
struct ComponentSite {
  std::uint32_t size;       // sizeof(ComponentSite)
  const char* installRoot;  // the caller's install root (valid while the calling module is loaded: copy it)
  // Fills `out` with the identity of the calling thread's impersonation token and returns true;
  // false when the thread is not impersonating. Call it only on the thread that called the
  // component, while that call runs.
  bool (*threadUser)(ThreadUser* out);
};

// The factory function a component's shared object exports (extern "C"): creates the object and
// returns the interface `iid` of it with one reference in *object.
using FactoryFunction = HRESULT (*)(const ComponentSite* site, const Guid* iid, void** object);
inline constexpr char kDefaultFactorySymbol[] = "QdCreateInstance";

// Points the calling module's own copy of the configuration layer at the install root the site
// gives (a component's shared object carries its own copy); nothing without one.
void AdoptSiteInstallRoot(const ComponentSite* site);

// The body of a component's factory function: E_POINTER for a null `iid` or `object`; else
// adopts the site's install root, makes the object (`make` returns it with one reference, or
// null when out of memory) and hands out its interface `iid`. No exception leaves it.
template <class Make>
HRESULT ServeFactory(const ComponentSite* site, const Guid* iid, void** object, Make&& make) noexcept {
  if (object == nullptr || iid == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    AdoptSiteInstallRoot(site);
    auto* component = make();
    if (component == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = component->QueryInterface(*iid, object);
    component->Release();
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Creates an object of the class `clsid` ("{...}") and returns its interface `iid` in *object.
// REGDB_E_CLASSNOTREG for a class id the registry does not name (or a malformed one);
// HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME) for a library path that is not absolute,
// ..._MOD_NOT_FOUND for a library that does not load, ..._PROC_NOT_FOUND for a library without
// the factory symbol; otherwise the factory's result. Never throws.
HRESULT CoCreateInstance(const std::string& clsid, const Guid& iid, void** object);

template <class T>
HRESULT CreateInstance(const std::string& clsid, ComPtr<T>& out) {
  return CoCreateInstance(clsid, T::IID, out.PutVoid());
}

// Apartment bookkeeping per thread, as CoInitializeEx keeps it (no apartment semantics beyond
// the answers): S_OK for the first call on a thread, S_FALSE for another call of the same model,
// RPC_E_CHANGED_MODE for a call of the other model. CoUninitialize undoes one successful call.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
void CoUninitialize();

}  // namespace platform::com
