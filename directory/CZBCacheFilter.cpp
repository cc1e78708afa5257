// The filter's forms of the cache client (named caches, plain texts). Each operation joins the
// multithreaded apartment (a thread already in another apartment stays there; COM is never left),
// creates the component, makes one call and releases it. Session values never reach a trace.
#include <exception>

#include "abi/ICacheComponent.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "directory/CZBCache.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"

namespace quodeck::directory {
namespace {

using platform::com::Bstr;
using platform::com::ComError;
using platform::com::ComPtr;

constexpr char kADUserCacheName[] = "ADUserConfig";

// The texts one operation traces and writes; see CallComponent.
struct OperationTexts {
  const char* notInitialized;
  const char* comSetupFailed;   // with the HRESULT and its system text
  const char* createFailed;     // with the HRESULT
  const char* comExceptionTrace;  // HRESULT, text
  const char* comExceptionEvent;  // HRESULT, text
  const char* otherExceptionTrace;
  const char* otherExceptionEvent;
};

constexpr OperationTexts kCreateCache{
    "CreateCache ZBCache is not initialized",
    "[CZBCache::CreateCache() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x",
    "[CZBCache::CreateCache() ] COM initialization failed hr: 0X%x",
    "CreateCache got EXCEPTION HR 0x%x %s",
    "Cache component  failed COM Exception with 0x%x %s",
    "CCreateCache ache component got GENERAL EXCEPTION",
    "CreateCache Cache component failed GE"};
constexpr OperationTexts kDestroyCache{
    "DestroyCache ZBCache is not initialized",
    "[CZBCache::DestroyCache() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x",
    "[CZBCache::DestroyCache() ] COM initialization failed hr: 0X%x",
    "DestroyCache got EXCEPTION HR 0x%x %s",
    "Cache component  DestroyCache failed COM Exception with 0x%x %s",
    "DestroyCache cache component got GENERAL EXCEPTION",
    "DestroyCache Cache component failed GE"};
constexpr OperationTexts kAddItem{
    "AddItem ZBCache is not initialized",
    "[CZBCache::AddItem() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x",
    "[CZBCache::AddItem() ] COM initialization failed hr: 0X%x",
    "AddItem got EXCEPTION HR 0x%x %s",
    "Cache component  AddItem failed COM Exception with 0x%x %s",
    "AddItem cache component got GENERAL EXCEPTION",
    "AddItem Cache component failed GE"};
constexpr OperationTexts kGetItem{
    "GetItem ZBCache is not initialized",
    "[CZBCache::GetItem() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x",
    "[CZBCache::GetItem() ] COM initialization failed hr: 0X%x",
    "GetItem got EXCEPTION HR 0x%x %s",
    "Cache component  GetItem failed COM Exception with 0x%x %s",
    "GetItem cache component got GENERAL EXCEPTION",
    "GetItem Cache component failed GE"};
constexpr OperationTexts kInvalidateItem{
    "InvalidateItem ZBCache is not initialized",
    "[CZBCache::InvalidateItem() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x",
    "[CZBCache::InvalidateItem() ] COM initialization failed hr: 0X%x",
    "InvalidateItem got EXCEPTION HR 0x%x %s",
    "Cache component  InvalidateItem failed COM Exception with 0x%x %s",
    "InvalidateItem cache component got GENERAL EXCEPTION",
    "InvalidateItem Cache component failed GE"};
constexpr OperationTexts kShutdown{
    "Shutdown ZBCache is not initialized",
    "[CZBCache::Shutdown() ] COM initialization failed hr: 0X%x",
    "[CZBCache::Shutdown() ] COM initialization failed hr: 0X%x",
    "Shutdown got EXCEPTION HR 0x%x %s",
    "Shutdown Cache component  failed COM Exception with 0x%x %s",
    "Shutdown cache component got GENERAL EXCEPTION",
    "Shutdown Cache component failed GE"};

Bstr ToBstr(const std::string& text) { return platform::com::Utf8ToUtf16(text); }

// Joins the multithreaded apartment; S_FALSE and another apartment already joined are accepted.
HRESULT EnterApartment() {
  HRESULT hr = platform::com::CoInitializeEx(nullptr, platform::com::COINIT_MULTITHREADED);
  return hr == RPC_E_CHANGED_MODE ? S_OK : hr;
}

// Enters the apartment, creates the component and runs `call` on it; the component is released
// on return. Every failure is traced with the operation's texts (exceptions also written as error
// events) and returned as an HRESULT; `call`'s own HRESULT is returned unchanged.
template <typename Call>
HRESULT CallComponent(const OperationTexts& texts, Call&& call) {
  try {
    HRESULT hr = EnterApartment();
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), texts.comSetupFailed, hr);
      return hr;
    }
    ComPtr<ICacheComponent> cache;
    hr = platform::com::CreateInstance(CLSID_ZBCache, cache);
    if (FAILED(hr)) {
      LogPrint(texts.createFailed, hr);
      return hr;
    }
    return call(*cache.Get());
  } catch (const ComError& e) {
    LogPrintError(static_cast<DWORD>(e.Error()), texts.comExceptionTrace, e.Error(), e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, texts.comExceptionEvent, e.Error(), e.what());
    return e.Error();
  } catch (...) {
    LogPrint("%s", texts.otherExceptionTrace);
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, texts.otherExceptionEvent);
    return E_UNEXPECTED;
  }
}

}  // namespace

bool CZBCache::CreateCache(const std::string& cacheName, unsigned maxItems, unsigned lifetimeMinutes) {
  if (!m_bInitialized.load()) {
    LogPrint("%s", kCreateCache.notInitialized);
    return false;
  }
  // The component takes signed counts; larger values than it can hold mean "as many as it can".
  const LONG items = maxItems > 0x7fffffffu ? 0x7fffffff : static_cast<LONG>(maxItems);
  const LONG minutes = lifetimeMinutes > 0x7fffffffu ? 0x7fffffff : static_cast<LONG>(lifetimeMinutes);
  const HRESULT hr = CallComponent(kCreateCache, [&](ICacheComponent& cache) {
    const HRESULT result = cache.CreateCache(ToBstr(cacheName), items, minutes);
    if (FAILED(result)) LogPrint("CreateCache failed HR 0x%x", result);
    return result;
  });
  return SUCCEEDED(hr);
}

void CZBCache::DestroyCache(const std::string& cacheName) {
  if (!m_bInitialized.load()) {
    LogPrint("%s", kDestroyCache.notInitialized);
    return;
  }
  CallComponent(kDestroyCache, [&](ICacheComponent& cache) { return cache.DestroyCache(ToBstr(cacheName)); });
}

bool CZBCache::AddItem(const std::string& cacheName, const std::string& key, const std::string& value,
                       const std::string& session) {
  if (!m_bInitialized.load()) {
    LogPrint("%s", kAddItem.notInitialized);
    return false;
  }
  const HRESULT hr = CallComponent(kAddItem, [&](ICacheComponent& cache) {
    const HRESULT result = cache.AddItem(ToBstr(key), ToBstr(session), ToBstr(value), ToBstr(cacheName));
    if (FAILED(result)) LogPrint("AddItem failed HR 0x%x", result);
    return result;
  });
  if (FAILED(hr)) {
    // The session is a secret: it is left out of the line.
    LogPrint("[CZBCache::AddItem() ]  failed Key %s Data %s PropName  hr: 0X%x", key.c_str(), value.c_str(), hr);
    return false;
  }
  return true;
}

bool CZBCache::GetItem(const std::string& cacheName, const std::string& key, std::string& value,
                       const std::string& session) {
  value.clear();
  if (!m_bInitialized.load()) {
    LogPrint("%s", kGetItem.notInitialized);
    return false;
  }
  bool found = false;
  std::string text;
  const HRESULT hr = CallComponent(kGetItem, [&](ICacheComponent& cache) {
    Bstr item;
    const HRESULT result = cache.GetItem(ToBstr(key), ToBstr(session), &item, ToBstr(cacheName));
    if (FAILED(result)) {
      LogPrint("GetItem failed HR 0x%x", result);
    } else if (item) {
      text = platform::com::Utf16ToUtf8(*item);
      found = true;
    }
    return result;
  });
  if (FAILED(hr) || !found) return false;
  value = std::move(text);
  return true;
}

bool CZBCache::InvalidateItem(const std::string& key) {
  if (!m_bInitialized.load()) {
    LogPrint("%s", kInvalidateItem.notInitialized);
    return false;
  }
  const HRESULT hr = CallComponent(kInvalidateItem, [&](ICacheComponent& cache) {
    const HRESULT result = cache.InvalidateItem(ToBstr(key), ToBstr(kADUserCacheName));
    if (FAILED(result)) LogPrint("InvalidateItem failed HR 0x%x", result);
    return result;
  });
  return SUCCEEDED(hr);
}

HRESULT CZBCache::Shutdown() {
  if (!m_bInitialized.load()) {
    LogPrint("%s", kShutdown.notInitialized);
    return 0;
  }
  return CallComponent(kShutdown, [](ICacheComponent& cache) { return cache.Shutdown(); });
}

}  // namespace quodeck::directory
