#include "platform/com/ClassFactory.h"

#include <dlfcn.h>
#include <uuid/uuid.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/config/ModuleObjects.h"
#include "platform/config/PlatformConfig.h"
#include "platform/process/ProcessState.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"

namespace platform::com {
namespace {

struct Loaded {
  std::mutex mutex;
  std::map<std::string, void*> libraries;  // absolute path -> dlopen handle, never closed
  std::set<std::string> installRoots;      // backing store of the sites' texts
  const char* rootText = nullptr;          // the root's text in installRoots, as of rootVersion
  std::uint64_t rootVersion = 0;
  // Class id text -> its factory, as the class registry named it at HiveVersion `version`: a
  // creation while the version holds skips the lookups. Few classes exist; the map is dropped
  // whole if odd texts ever fill it.
  struct Resolved {
    std::uint64_t version = 0;
    void* factory = nullptr;
  };
  std::unordered_map<std::string, Resolved> classes;
};

constexpr std::size_t kMaxResolved = 256;

// A module object (platform/config/ModuleObjects.h): freed only when this module is unloaded;
// the engine libraries stay loaded then.
constinit platform::config::ModuleObject<Loaded> g_loaded;

Loaded& TheLoaded() { return g_loaded.Get(); }

void CopyText(char* out, std::size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

bool CallerThreadUser(ThreadUser* out) {
  if (out == nullptr) return false;
  std::shared_ptr<platform::security::Token> token = platform::security::CurrentThreadToken();
  if (!token) return false;
  const platform::security::TokenInfo& info = token->Info();
  CopyText(out->user, sizeof out->user, info.user);
  CopyText(out->domain, sizeof out->domain, info.domain);
  CopyText(out->sid, sizeof out->sid, info.userSid.subAuthorities.empty() && info.userSid.authority == 0 ? std::string() : info.userSid.ToString());
  return true;
}

}  // namespace

bool ParseGuid(const std::string& text, Guid& out) {
  std::string t = text;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  uuid_t bytes;
  if (t.size() != 36 || uuid_parse(t.c_str(), bytes) != 0) return false;
  out.data1 = (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  out.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out.data4, bytes + 8, 8);
  return true;
}

std::string GuidText(const Guid& g) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buffer;
}

void AdoptSiteInstallRoot(const ComponentSite* site) {
  if (site == nullptr || site->size < sizeof(ComponentSite) || site->installRoot == nullptr) return;
  if (platform::config::InstallRoot() != std::filesystem::path(site->installRoot))
    platform::config::SetInstallRoot(site->installRoot);
}

namespace {

// The text of the install root for a component's site. Caller holds loaded.mutex.
const char* RootTextLocked(Loaded& loaded) {
  // Set nodes never move, so every root text handed out stays valid while this module is
  // loaded. The root is asked for again only once it was set anew.
  const std::uint64_t rootVersion = platform::config::InstallRootVersion();
  if (loaded.rootText == nullptr || loaded.rootVersion != rootVersion) {
    loaded.rootText = loaded.installRoots.insert(platform::config::InstallRoot().string()).first->c_str();
    loaded.rootVersion = rootVersion;
  }
  return loaded.rootText;
}

// The factory the class registry names for `clsid` now, the library loaded; an error HRESULT
// when there is none. Caller holds loaded.mutex.
HRESULT ResolveLocked(Loaded& loaded, const std::string& clsid, FactoryFunction& factory) {
  factory = nullptr;
  Guid parsed;
  if (!ParseGuid(clsid, parsed)) return REGDB_E_CLASSNOTREG;
  platform::registry::ClassEntry entry;
  DWORD err = platform::registry::LookupClassId(clsid, entry);
  if (err == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  if (entry.libraryPath.empty() || entry.libraryPath.front() != '/') return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
  const std::string symbol = entry.factorySymbol.empty() ? kDefaultFactorySymbol : entry.factorySymbol;
  void*& handle = loaded.libraries[entry.libraryPath];
  if (handle == nullptr) handle = ::dlopen(entry.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    loaded.libraries.erase(entry.libraryPath);
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  factory = reinterpret_cast<FactoryFunction>(::dlsym(handle, symbol.c_str()));
  return factory != nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

}  // namespace

HRESULT CoCreateInstance(const std::string& clsid, const Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    // Read before anything is looked up: a registration changed after this read leaves another
    // version, so what is kept under this one is never newer than the registry it names.
    const std::uint64_t version = platform::registry::HiveVersion(platform::registry::Hive::ClassesRoot);
    Loaded& loaded = TheLoaded();
    FactoryFunction factory = nullptr;
    ComponentSite site{};
    {
      std::lock_guard<std::mutex> lock(loaded.mutex);
      auto known = loaded.classes.find(clsid);
      if (known != loaded.classes.end() && version != 0 && known->second.version == version) {
        factory = reinterpret_cast<FactoryFunction>(known->second.factory);
      } else {
        const HRESULT resolved = ResolveLocked(loaded, clsid, factory);
        if (FAILED(resolved)) return resolved;
        if (loaded.classes.size() >= kMaxResolved) loaded.classes.clear();
        loaded.classes.insert_or_assign(clsid, Loaded::Resolved{version, reinterpret_cast<void*>(factory)});
      }
      site.installRoot = RootTextLocked(loaded);
    }
    site.size = sizeof site;
    site.threadUser = &CallerThreadUser;
    HRESULT hr = factory(&site, &iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// A thread's apartment is process-wide (platform/process/ProcessState.h): a module that
// initializes COM on a thread another module already initialized gets S_FALSE.
HRESULT CoInitializeEx(void*, DWORD coInit) {
  platform::process::Apartment& apartment = platform::process::ThreadApartment();
  const DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (apartment.count > 0) {
    if (apartment.model != model) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.model = model;
  apartment.count = 1;
  return S_OK;
}

void CoUninitialize() {
  platform::process::Apartment& apartment = platform::process::ThreadApartment();
  if (apartment.count > 0) --apartment.count;
}

}  // namespace platform::com
