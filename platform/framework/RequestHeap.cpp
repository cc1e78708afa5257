/*
 * Hands out zeroed blocks and counts those not yet returned; New and Delete in the header are
 * built on this pair.
 */
#include "platform/framework/RequestHeap.h"

#include <cstdlib>

namespace platform::framework {

void* CRequestHeap::Allocate(std::size_t bytes) {
  if (hasHook_.load()) {
    std::lock_guard<std::mutex> guard(hookLock_);
    // Checked again under the lock, since the hook may have been removed after the flag was read.
    if (hook_ && hook_(bytes)) return nullptr;
  }
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block != nullptr) ++outstanding_;
  return block;
}

void CRequestHeap::Free(void* block) {
  if (block == nullptr) return;
  std::free(block);
  --outstanding_;
}

void CRequestHeap::SetFailureHook(FailureHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  hook_ = std::move(hook);
  hasHook_.store(static_cast<bool>(hook_));
}

}  // namespace platform::framework
