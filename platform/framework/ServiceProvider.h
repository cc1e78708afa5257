// CServiceProvider: the IServiceProvider the extension hands its handlers, answering through
// the function the extension plugs in (its QueryService). It lives as long as the extension
// and is not counted: AddRef and Release do nothing, as for the extension object itself.
#pragma once

#include <functional>
#include <utility>

#include "abi/RequestFramework.h"

namespace platform::framework {

class CServiceProvider final : public IServiceProvider {
 public:
  using QueryFunction =
      std::function<HRESULT(const platform::com::Guid& service, const platform::com::Guid& iid, void** object)>;

  // `query` null: every service is E_NOINTERFACE.
  explicit CServiceProvider(QueryFunction query = nullptr) : query_(std::move(query)) {}

  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == platform::com::IID_IUnknown || iid == IServiceProvider::IID) {
      *object = static_cast<IServiceProvider*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // E_POINTER for a null out; otherwise the plugged-in function's answer (it sets *object).
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return query_ ? query_(service, iid, object) : E_NOINTERFACE;
  }

 private:
  QueryFunction query_;
};

}  // namespace platform::framework
