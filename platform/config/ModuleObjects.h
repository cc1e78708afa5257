// Objects a module makes once and keeps for as long as its code can run: settings state, the
// log's texts and lock. Each module (the executable, each shared library) links its own copy of
// this code, so each has its own objects and its own list of them.
//
// Until ReleaseModuleObjects() they are never destroyed, on purpose: other threads may still use
// them while the process exits, and static destructors of other objects may too. The executable
// and libraries that are never unloaded therefore never call it. A library that is unloaded calls
// it at the point where none of its code runs any more and none will before it is unmapped
// (nothing of it left registered elsewhere, no thread of its own): its objects are freed there
// and a load/unload cycle loses nothing.
#pragma once

#include <atomic>

namespace platform::config {

class ModuleObjectSlot {
 public:
  ModuleObjectSlot(const ModuleObjectSlot&) = delete;
  ModuleObjectSlot& operator=(const ModuleObjectSlot&) = delete;

 protected:
  constexpr ModuleObjectSlot(void* (*make)(), void (*destroy)(void*)) : make_(make), destroy_(destroy) {}
  // The object, made on first use (thread-safe; `make` runs outside any lock, a racing second
  // object is destroyed again).
  void* Get();

 private:
  friend void ReleaseModuleObjects();
  void* (*make_)();
  void (*destroy_)(void*);
  std::atomic<void*> object_{nullptr};
  ModuleObjectSlot* next_ = nullptr;  // guarded by the module's list lock
  bool listed_ = false;               // guarded by the module's list lock
};

// One object of T for this module. Declare it `constinit` at namespace scope: it has no
// destructor, so it outlives every static destructor of the module.
template <class T>
class ModuleObject : public ModuleObjectSlot {
 public:
  constexpr ModuleObject() : ModuleObjectSlot(&Make, &Destroy) {}
  T& Get() { return *static_cast<T*>(ModuleObjectSlot::Get()); }

 private:
  static void* Make() { return new T; }
  static void Destroy(void* object) { delete static_cast<T*>(object); }
};

// Destroys every object of this module made so far; a later Get() makes a fresh one. Only for a
// library about to be unloaded (see above): whatever still holds a reference into an object
// dangles. The destructors must not reach a ModuleObject.
void ReleaseModuleObjects();

}  // namespace platform::config
