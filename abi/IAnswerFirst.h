// The promise of an extension's dispatch that a handler's answer has gone out before the handler
// is let go, so that work a handler leaves to its destruction never delays the user. An
// extension whose dispatch keeps it offers this service through the request's service provider
// (the service id and the interface id are both IAnswerFirst::IID); where it is not offered the
// handler does such work before its answer. No methods: being offered is the promise.
#pragma once

#include "platform/com/Unknown.h"

class IAnswerFirst : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6D1F3A52, 0x94C7, 0x4E08, {0xA3, 0x5B, 0x1C, 0x7E, 0x28, 0xD9, 0x40, 0x6B}};
};

// The one object an extension offers for it: no counting (it lives as long as the process).
class AnswerFirstPromise final : public IAnswerFirst {
 public:
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = iid == platform::com::IID_IUnknown || iid == IID ? static_cast<IAnswerFirst*>(this) : nullptr;
    return *object != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};
