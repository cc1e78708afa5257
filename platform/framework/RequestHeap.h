// CRequestHeap: the heap request records and server contexts come from. Every block is zeroed;
// a failed allocation is a null return, never an exception.
//
// Tests make allocations fail through the failure hook (so CreateRequest can be seen to answer
// null and the request entry to refuse the request); production never sets it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

namespace platform::framework {

class CRequestHeap {
 public:
  // Answers true to make the allocation of `bytes` fail.
  using FailureHook = std::function<bool(std::size_t bytes)>;

  CRequestHeap() = default;
  CRequestHeap(const CRequestHeap&) = delete;
  CRequestHeap& operator=(const CRequestHeap&) = delete;

  // A zeroed block of `bytes` (at least 1), aligned for any object; null when the heap is out
  // or the failure hook refused it.
  void* Allocate(std::size_t bytes);
  // Gives a block back; null is ignored.
  void Free(void* block);

  // Builds a T in a zeroed block (T's constructor must not throw); null when out of memory.
  template <class T, class... Args>
  T* New(Args&&... args) {
    void* block = Allocate(sizeof(T));
    return block ? ::new (block) T(std::forward<Args>(args)...) : nullptr;
  }
  // Destroys and frees what New made; null is ignored.
  template <class T>
  void Delete(T* object) {
    if (object == nullptr) return;
    object->~T();
    Free(object);
  }

  // Installs (or, with null, removes) the failure hook.
  void SetFailureHook(FailureHook hook);

  // Blocks handed out and not yet given back.
  std::size_t Outstanding() const { return outstanding_.load(); }

 private:
  std::mutex hookLock_;
  FailureHook hook_;
  std::atomic<bool> hasHook_{false};
  std::atomic<std::size_t> outstanding_{0};
};

}  // namespace platform::framework
