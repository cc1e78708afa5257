// Counted handles: CSmartHandle shares one pointer or OS handle among several holders, and the
// last holder frees it through the release policy given as a template argument.
//
//   CSmartHandle<DownloadInformation*, DeletePolicy> info(new RetrieveDownload(...));
//   CSmartHandle<HANDLE, KernelHandlePolicy> file(handle);
//
// Contract:
// - A handle built from a null value is empty: no counter, Release() gives -1, copies are empty.
// - Copies share the value and one heap use count; increments and decrements are atomic, and the
//   holder whose own decrement reaches 0 frees the value (exactly once, on its own thread).
// - The free routine is fixed when the value is first wrapped, for the type it was wrapped as:
//   a handle over a base record built from `new Derived` deletes a Derived even when the base
//   has no virtual destructor.
// - One handle object is not assigned by one thread while another copies it; each thread works
//   on its own copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "common/CThreadTokenGuard.h"
#include "platform/com/Variant.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LocalMemory.h"
#include "platform/win32/Module.h"
#include "platform/win32/Types.h"

// ---- Release policies: stateless; Free is called once, with a non-null value. ----

// delete: runs the record's destructor and frees it.
struct DeletePolicy {
  template <class U>
  static void Free(U* value) {
    static_assert(sizeof(U) > 0, "deleting an incomplete type");
    delete value;
  }
};

// virtual delete: the record is destroyed through its virtual deleting destructor.
struct VirtualDeletePolicy {
  template <class U>
  static void Free(U* value) {
    static_assert(std::has_virtual_destructor_v<U>, "VirtualDeletePolicy needs a virtual destructor");
    delete value;
  }
};

// array delete: byte and character buffers from new[].
struct ArrayDeletePolicy {
  template <class U>
  static void Free(U* value) {
    delete[] value;
  }
};

// token restore: a heap CThreadTokenGuard shared by several holders. The last release puts the
// thread's token back (on the releasing thread) and deletes the guard.
struct TokenRestorePolicy {
  static void Free(CThreadTokenGuard* guard) {
    if (guard->TokenHeld()) guard->RestoreToken();
    delete guard;
  }
};

// A SAFEARRAY kept locked while it is held (engine option arrays).
struct CSafeArrayHolder {
  platform::com::SafeArrayPtr array;
};

// safe array: unlocks the held array and, only when the unlock succeeds, destroys it (drops the
// holder's reference); an array whose unlock fails is left to its other owners. The holder cell
// is freed in every case.
struct SafeArrayPolicy {
  static void Free(CSafeArrayHolder* holder) {
    if (holder->array && SUCCEEDED(holder->array->Unlock())) holder->array.reset();
    delete holder;
  }
};

// library: FreeLibrary on the module handle.
struct LibraryPolicy {
  static void Free(HMODULE module) { ::FreeLibrary(module); }
};

// kernel handle: CloseHandle, never on INVALID_HANDLE_VALUE.
struct KernelHandlePolicy {
  static void Free(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// local memory: LocalFree.
struct LocalMemoryPolicy {
  static void Free(HLOCAL block) { ::LocalFree(block); }
};

// ---- The counted handle ----

template <class T, class Policy = DeletePolicy>
class CSmartHandle {
  // The shared heap cell: the use count and the free routine chosen when the value was wrapped.
  struct Shared {
    std::atomic<std::int32_t> count{1};
    void (*free)(T);
  };

  // Out of line: it is reached through the shared cell's function pointer anyway, and inlining
  // it into the constructor's failure path trips a false -Wuse-after-free in g++ 12.
  template <class U>
  [[gnu::noinline]] static void FreeAs(T value) {
    Policy::Free(static_cast<U>(value));
  }

  // A pointer to a record derived from the one T points to.
  template <class U>
  static constexpr bool DerivedRecord =
      std::is_pointer_v<T> && std::is_pointer_v<U> && !std::is_same_v<U, T> &&
      std::is_class_v<std::remove_pointer_t<T>> &&
      std::is_base_of_v<std::remove_cv_t<std::remove_pointer_t<T>>, std::remove_cv_t<std::remove_pointer_t<U>>> &&
      std::is_convertible_v<U, T>;

 public:
  using value_type = T;

  CSmartHandle() noexcept = default;
  CSmartHandle(std::nullptr_t) noexcept {}

  // Wraps a raw value: null gives an empty handle, anything else a count of 1.
  CSmartHandle(T value) { Wrap<T>(value); }
  // Wraps a pointer to a derived record; the last holder frees it as the derived type.
  template <class U>
    requires DerivedRecord<U>
  CSmartHandle(U value) {
    Wrap<U>(value);
  }

  CSmartHandle(const CSmartHandle& other) noexcept : m_value(other.m_value), m_shared(other.m_shared) {
    if (m_shared) m_shared->count.fetch_add(1, std::memory_order_relaxed);
  }
  CSmartHandle(CSmartHandle&& other) noexcept
      : m_value(std::exchange(other.m_value, T{})), m_shared(std::exchange(other.m_shared, nullptr)) {}

  ~CSmartHandle() { Release(); }

  // Assigning a handle that holds the value already held changes nothing. Otherwise this
  // holder's share is released (freeing the value when it was the last) and the other's value
  // is shared; an empty other leaves this one empty.
  CSmartHandle& operator=(const CSmartHandle& other) {
    if (m_value == other.m_value) return *this;
    CSmartHandle copy(other);
    Swap(copy);
    return *this;
  }
  CSmartHandle& operator=(CSmartHandle&& other) noexcept {
    if (this == &other) return *this;
    if (m_value == other.m_value && m_shared == other.m_shared) {
      other.Release();
      return *this;
    }
    CSmartHandle taken(std::move(other));
    Swap(taken);
    return *this;
  }
  // Assigning the raw value already held changes nothing; another value is wrapped afresh.
  CSmartHandle& operator=(T value) {
    if (m_value == value) return *this;
    CSmartHandle wrapped(value);
    Swap(wrapped);
    return *this;
  }

  template <class U>
    requires DerivedRecord<U>
  CSmartHandle& operator=(U value) {
    if (m_value == value) return *this;
    CSmartHandle wrapped(value);
    Swap(wrapped);
    return *this;
  }

  // Drops this holder's share and leaves the holder empty. Returns -1 when it held nothing,
  // otherwise the count of the remaining holders; the one that reaches 0 frees the value.
  std::int32_t Release() noexcept {
    if (m_shared == nullptr) return -1;
    Shared* shared = std::exchange(m_shared, nullptr);
    T value = std::exchange(m_value, T{});
    std::int32_t left = shared->count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      shared->free(value);
      delete shared;
    }
    return left;
  }

  T Get() const noexcept { return m_value; }
  bool IsEmpty() const noexcept { return m_shared == nullptr; }
  explicit operator bool() const noexcept { return m_shared != nullptr; }
  // Holders sharing the value (0 for an empty handle). Exact only while no other thread copies.
  std::int32_t UseCount() const noexcept {
    return m_shared ? m_shared->count.load(std::memory_order_acquire) : 0;
  }

  template <class P = T>
    requires std::is_pointer_v<P>
  P operator->() const noexcept {
    return m_value;
  }
  template <class P = T>
    requires std::is_pointer_v<P>
  auto& operator*() const noexcept {
    return *m_value;
  }

  friend bool operator==(const CSmartHandle& a, const CSmartHandle& b) { return a.m_value == b.m_value; }

 private:
  template <class U>
  void Wrap(U value) {
    if (value == U{}) return;
    m_shared = new (std::nothrow) Shared{{1}, &FreeAs<U>};
    if (m_shared == nullptr) {
      FreeAs<U>(value);  // the caller handed the value over: do not leak it
      throw std::bad_alloc();
    }
    m_value = value;
  }
  void Swap(CSmartHandle& other) noexcept {
    std::swap(m_value, other.m_value);
    std::swap(m_shared, other.m_shared);
  }

  T m_value{};
  Shared* m_shared = nullptr;
};
