/*
 * Creates module objects on demand and links their slots into a list, which ReleaseModuleObjects
 * walks to destroy them.
 */
#include "platform/config/ModuleObjects.h"

#include <mutex>

namespace platform::config {
namespace {

// Trivially destructible both: the list outlives every static destructor of the module.
constinit std::mutex g_listLock;
constinit ModuleObjectSlot* g_list = nullptr;  // guarded by g_listLock

}  // namespace

void* ModuleObjectSlot::Get() {
  if (void* object = object_.load(std::memory_order_acquire)) return object;
  void* made = make_();
  std::lock_guard lock(g_listLock);
  if (void* object = object_.load(std::memory_order_acquire)) {
    destroy_(made);
    return object;
  }
  // A slot stays linked after a release, so it must not be linked again when its object is remade:
  // pointing next_ at itself would make the walk endless.
  if (!listed_) {
    next_ = g_list;
    g_list = this;
    listed_ = true;
  }
  object_.store(made, std::memory_order_release);
  return made;
}

void ReleaseModuleObjects() {
  std::lock_guard lock(g_listLock);
  for (ModuleObjectSlot* slot = g_list; slot != nullptr; slot = slot->next_) {
    if (void* object = slot->object_.exchange(nullptr, std::memory_order_acq_rel)) slot->destroy_(object);
  }
}

}  // namespace platform::config
