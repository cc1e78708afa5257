// The extension as a handler library sees it: it dispatches and completes nothing, and offers
// only its service provider, when it is given one.
#pragma once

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

}  // namespace quodeck::test
