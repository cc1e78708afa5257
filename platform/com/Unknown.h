// Component interfaces: abstract C++ classes with a fixed interface id, counted by AddRef and
// Release, asked for other interfaces by QueryInterface. No apartments and no marshalling:
// a call is a plain virtual call on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace platform::com {

// A class or interface id.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.data4[i] != b.data4[i]) return false;
    }
    return true;
  }
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional, either letter case) into `out`.
bool ParseGuid(const std::string& text, Guid& out);
// The braced, upper-case form.
std::string GuidText(const Guid& guid);

class IUnknown {
 public:
  // S_OK and an added reference in *object when the object offers `iid`; E_NOINTERFACE and
  // null otherwise; E_POINTER for a null `object`.
  virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// A failed HRESULT raised as an exception (what _com_error carries). Component clients catch it
// themselves; it never crosses a library entry point.
class ComError : public std::runtime_error {
 public:
  ComError(HRESULT hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}
  HRESULT Error() const { return hr_; }

 private:
  HRESULT hr_;
};

inline constexpr Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Holds one reference to an interface and releases it at the end (CComPtr's part).
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference of its own (AddRef), as CComPtr does.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* Get() const { return p_; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases what is held and gives the slot for an out parameter (void** form).
  void** PutVoid() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  // The same for an out parameter of the interface's own type.
  T** Put() {
    Reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// The counting most objects share: one reference at creation, deleted at the last Release;
// QueryInterface offers IUnknown (as the first interface) and each of `Interfaces` (named by its
// Interface::IID). One QueryInterface, AddRef and Release serve every interface's slots.
template <class... Interfaces>
class Counted : public Interfaces... {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
      *object = static_cast<First*>(this);
    } else {
      ((iid == Interfaces::IID && (*object = static_cast<Interfaces*>(this)) != nullptr) || ...);
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  std::atomic<ULONG> refs_{1};
};

// A shared_ptr holding the one reference the caller passes over (from a factory or a
// QueryInterface), released when the last copy goes: for interfaces that their users keep
// in shared_ptr.
template <class T>
std::shared_ptr<T> AdoptShared(T* object) {
  return std::shared_ptr<T>(object, [](T* p) {
    if (p) p->Release();
  });
}

}  // namespace platform::com
