// The extension as a handler library sees it: it dispatches and completes nothing, and offers
// only its service provider, when it is given one.
#pragma once

#include <string>
#include <vector>

#include "abi/ISecurityCache.h"
#include "abi/RequestFramework.h"
#include "platform/win32/Errors.h"

namespace quodeck::test {

class FakeExtension final : public IIsapiExtension {
 public:
  explicit FakeExtension(IServiceProvider* provider = nullptr) : provider_(provider) {}
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override {
    *object = nullptr;
    if (provider_ == nullptr || !(iid == IServiceProvider::IID)) return E_NOINTERFACE;
    *object = provider_;
    provider_->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  BOOL DispatchStencilCall(FrameworkRequest*) override { return FALSE; }
  void RequestComplete(FrameworkRequest*, DWORD, DWORD) override {}
  FrameworkRequest* CreateRequest() override { return nullptr; }
  void FreeRequest(FrameworkRequest*) override {}
  HRESULT AddService(const platform::com::Guid&, const platform::com::Guid&, platform::com::IUnknown*,
                     HINSTANCE) override {
    return E_NOTIMPL;
  }
  HRESULT RemoveService(const platform::com::Guid&, const platform::com::Guid&) override { return E_NOTIMPL; }

 private:
  IServiceProvider* provider_;
};

// The extension's security cache as the handler reaches it (Remove only), recording each
// removal as "user hash|logon user|secure id".
class FakeSecurityCache : public ISecurityCache {
 public:
  HRESULT QueryInterface(const platform::com::Guid&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Add(const char*, const char*, const char*) override { return E_NOTIMPL; }
  HRESULT Remove(const char* userHash, const char* logonUser, const char* secureId) override {
    removed.push_back(std::string(userHash) + "|" + logonUser + "|" + secureId);
    return S_OK;
  }
  HRESULT Check(const char*, const char*, const char*, LONG*) override { return E_NOTIMPL; }
  std::vector<std::string> removed;
};

// A service provider that offers `cache` (none when null) as the security cache.
class FakeProvider : public IServiceProvider {
 public:
  explicit FakeProvider(ISecurityCache* cache) : cache_(cache) {}
  HRESULT QueryInterface(const platform::com::Guid&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override {
    *object = nullptr;
    if (cache_ == nullptr || !(service == ISecurityCache::IID) || !(iid == ISecurityCache::IID)) return E_NOINTERFACE;
    *object = cache_;
    return S_OK;
  }

 private:
  ISecurityCache* cache_;
};

}  // namespace quodeck::test
