#include "directory/CZBCache.h"

#include <cstring>
#include <exception>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "abi/ICacheComponent.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"

namespace quodeck::directory {
namespace {

using platform::com::Bstr;
using platform::com::ComError;
using platform::com::ComPtr;

constexpr char kCacheName[] = "ADUserConfig";
constexpr long kMaxItems = 3000;
constexpr long kLifetimeMinutes = 60;

Bstr ToBstr(const char* text) { return platform::com::Utf8ToUtf16(text != nullptr ? text : ""); }

// Joins the multithreaded apartment; a thread already in another apartment stays in it.
HRESULT EnterApartment() {
  HRESULT hr = platform::com::CoInitializeEx(nullptr, platform::com::COINIT_MULTITHREADED);
  return hr == RPC_E_CHANGED_MODE ? S_OK : hr;
}

}  // namespace

bool CZBCache::Init() {
  HRESULT hr = S_OK;
  try {
    hr = EnterApartment();
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "[CZBCache::Init() ] COM initialization failed hr: 0X%x", hr);
    } else {
      ComPtr<ICacheComponent> cache;
      hr = platform::com::CreateInstance(CLSID_ZBCache, cache);
      if (FAILED(hr)) {
        LogPrint("[CZBCache::Init( ] m_spCache.CoCreateInstance failed hr: 0X%x", hr);
        quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component failed to instantiate HRESULT: 0X%x", hr);
      } else {
        hr = cache->Initialize();
      }
    }
  } catch (const ComError& e) {
    hr = e.Error();
    LogPrint("Cache component  failed to initialize with 0x%x %s", hr, e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component  failed to initialize with 0x%x %s", hr, e.what());
  } catch (...) {
    hr = E_UNEXPECTED;
    LogPrint("Cache component got GENERAL EXCEPTION");
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "Cache component failed to Initialize GE");
  }
  if (FAILED(hr)) {
    LogPrint("[CZBCache::Init( ] m_spCache.Initialize failed hr: 0X%x", hr);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component initialization failed HRESULT: 0X%x", hr);
    return false;
  }
  m_bInitialized.store(true);
  return true;
}

bool CZBCache::CreateCache() {
  if (!m_bInitialized.load()) {
    LogPrint("CreateCache ZBCache is not initialized");
    return false;
  }
  try {
    HRESULT hr = EnterApartment();
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "[CZBCache::CreateCache() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x", hr);
      return false;
    }
    ComPtr<ICacheComponent> cache;
    hr = platform::com::CreateInstance(CLSID_ZBCache, cache);
    if (FAILED(hr)) {
      LogPrint("[CZBCache::CreateCache() ] COM initialization failed hr: 0X%x", hr);
      return false;
    }
    hr = cache->CreateCache(ToBstr(kCacheName), kMaxItems, kLifetimeMinutes);
    if (FAILED(hr)) {
      LogPrint("CreateCache failed HR 0x%x", hr);
      return false;
    }
    return true;
  } catch (const ComError& e) {
    LogPrint("CreateCache got EXCEPTION HR 0x%x %s", e.Error(), e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component  failed COM Exception with 0x%x %s", e.Error(), e.what());
  } catch (...) {
    LogPrint("CCreateCache ache component got GENERAL EXCEPTION");
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "CreateCache Cache component failed GE");
  }
  return false;
}

bool CZBCache::AddItem(const char* key, const char* data, const char* session, const char* propName) {
  if (!m_bInitialized.load()) {
    LogPrint("AddItem ZBCache is not initialized");
    return false;
  }
  HRESULT hr = S_OK;
  try {
    hr = EnterApartment();
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "[CZBCache::AddItem() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x", hr);
    } else {
      ComPtr<ICacheComponent> cache;
      hr = platform::com::CreateInstance(CLSID_ZBCache, cache);
      if (FAILED(hr)) {
        LogPrint("[CZBCache::AddItem() ] COM initialization failed hr: 0X%x", hr);
      } else {
        hr = cache->AddItem(ToBstr(key), ToBstr(session), ToBstr(propName), ToBstr(data), ToBstr(kCacheName));
        if (FAILED(hr)) LogPrint("AddItem failed HR 0x%x", hr);
      }
    }
  } catch (const ComError& e) {
    hr = e.Error();
    LogPrint("AddItem got EXCEPTION HR 0x%x %s", hr, e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component  AddItem failed COM Exception with 0x%x %s", hr, e.what());
  } catch (...) {
    hr = E_UNEXPECTED;
    LogPrint("AddItem cache component got GENERAL EXCEPTION");
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "AddItem Cache component failed GE");
  }
  if (FAILED(hr)) {
    LogPrint("[CZBCache::AddItem() ]  failed Key %s Data %s PropName %s hr: 0X%x", key ? key : "", data ? data : "",
             propName ? propName : "", hr);
    return false;
  }
  return true;
}

bool CZBCache::GetItem(const char* key, std::unique_ptr<char[]>& data, const char* session, const char* propName) {
  data.reset();
  if (!m_bInitialized.load()) {
    LogPrint("GetItem ZBCache is not initialized");
    return false;
  }
  try {
    HRESULT hr = EnterApartment();
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "[CZBCache::GetItem() ] COM initialization COINIT_MULTITHREADED failed hr: 0X%x", hr);
      return false;
    }
    ComPtr<ICacheComponent> cache;
    hr = platform::com::CreateInstance(CLSID_ZBCache, cache);
    if (FAILED(hr)) {
      LogPrint("[CZBCache::GetItem() ] COM initialization failed hr: 0X%x", hr);
      return false;
    }
    Bstr value;
    hr = cache->GetItem(ToBstr(key), ToBstr(session), ToBstr(propName), &value, ToBstr(kCacheName));
    if (FAILED(hr)) {
      LogPrint("GetItem failed HR 0x%x", hr);
      return false;
    }
    if (!value) return false;
    std::string narrow = platform::com::Utf16ToUtf8(*value);
    std::unique_ptr<char[]> out(new char[narrow.size() + 1]);
    std::memcpy(out.get(), narrow.c_str(), narrow.size() + 1);
    data = std::move(out);
    return true;
  } catch (const ComError& e) {
    LogPrint("GetItem got EXCEPTION HR 0x%x %s", e.Error(), e.what());
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE, "Cache component  GetItem failed COM Exception with 0x%x %s", e.Error(), e.what());
  } catch (...) {
    LogPrint("GetItem cache component got GENERAL EXCEPTION");
    quodeck::WriteEventText(EVENTLOG_ERROR_TYPE, "GetItem Cache component failed GE");
  }
  data.reset();
  return false;
}

}  // namespace quodeck::directory
