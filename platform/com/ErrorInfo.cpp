/*
 * Builds error objects and passes them between failing and calling code through a per-thread slot
 * that lives in the process state. ReportError makes an object, fills it through its writing
 * interface and hands its reading interface to SetErrorInfo; GetErrorInfo later empties the slot
 * into the caller's hands. The slot owns one reference, which SetErrorInfo adds and GetErrorInfo
 * passes on without counting again.
 */
#include "platform/com/ErrorInfo.h"

#include <mutex>
#include <new>
#include <utility>

#include "platform/process/ProcessState.h"

namespace platform::com {
namespace {

// The object CreateErrorInfo makes: both interfaces over one set of fields. Its IUnknown is its
// IErrorInfo base, which is what the slot keeps.
class ErrorObject final : public Counted<IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT GetGUID(Guid* guid) override { return Read(guid, guid_); }
  HRESULT GetSource(Bstr* source) override { return Read(source, source_); }
  HRESULT GetDescription(Bstr* description) override { return Read(description, description_); }
  HRESULT GetHelpFile(Bstr* helpFile) override { return Read(helpFile, helpFile_); }
  HRESULT GetHelpContext(DWORD* helpContext) override { return Read(helpContext, helpContext_); }

  HRESULT SetGUID(const Guid& guid) override { return Write(guid_, guid); }
  HRESULT SetSource(const Bstr& source) override { return Write(source_, source); }
  HRESULT SetDescription(const Bstr& description) override { return Write(description_, description); }
  HRESULT SetHelpFile(const Bstr& helpFile) override { return Write(helpFile_, helpFile); }
  HRESULT SetHelpContext(DWORD helpContext) override { return Write(helpContext_, helpContext); }

 private:
  // Copies the field out under the lock, so a getter never sees a text that a setter on another
  // thread is halfway through replacing.
  template <class T>
  HRESULT Read(T* out, const T& field) {
    if (out == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = field;
    return S_OK;
  }
  // Locks for one field only: a reader between two setter calls can see the new source beside the
  // old description.
  template <class T>
  HRESULT Write(T& field, const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = value;
    return S_OK;
  }

  std::mutex mutex_;  // guards the fields below
  Guid guid_;
  Bstr source_;
  Bstr description_;
  Bstr helpFile_;
  DWORD helpContext_ = 0;
};

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  // The nothrow form turns a failed allocation into a null *info and E_OUTOFMEMORY. A new object
  // already counts one reference, the caller's.
  auto* object = new (std::nothrow) ErrorObject;
  *info = object;
  return object == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // Counted before the exchange, so setting the object already in the slot is harmless: its count
  // goes from 1 to 2, then back to 1.
  if (info != nullptr) info->AddRef();
  // Released after the slot holds the new object: its Release may run code that looks at the slot.
  if (IUnknown* previous = platform::process::ExchangeThreadErrorObject(info)) previous->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
  if (info == nullptr || reserved != 0) return E_INVALIDARG;
  // Only SetErrorInfo fills the slot, always with an IErrorInfo.
  *info = static_cast<IErrorInfo*>(platform::process::ExchangeThreadErrorObject(nullptr));
  return *info == nullptr ? S_FALSE : S_OK;
}

HRESULT ReportError(const Guid& iid, const std::string& description, HRESULT hr, const std::string& source) {
  ComPtr<ICreateErrorInfo> writer;
  ComPtr<IErrorInfo> reader;
  // Both pointers name one object, now holding two references; the slot adds a third, and the two
  // go when this function returns.
  if (FAILED(CreateErrorInfo(writer.Put())) || FAILED(writer->QueryInterface(IErrorInfo::IID, reader.PutVoid()))) {
    SetErrorInfo(0, nullptr);
    return hr;
  }
  writer->SetGUID(iid);
  writer->SetDescription(Utf8ToUtf16(description));
  // An empty source stays unset, so GetSource gives a null Bstr.
  if (!source.empty()) writer->SetSource(Utf8ToUtf16(source));
  SetErrorInfo(0, reader.Get());
  return hr;
}

}  // namespace platform::com
