// The extension shim: a library isapi-host loads as it loads QuodeckISAPI.so, whose three entry
// points call an extension object the test made in its own process. The host then serves that
// object over loopback HTTP with every step of its own (threads, impersonation, answer and
// completion counters), and the test still reaches the object itself: its queues, its map of
// commands, its test seams (a failed start step, the monitor's ticks).
//
// Use: Attach(extension) before the host starts (the host's GetExtensionVersion reaches the
// object); the host's TerminateExtension reaches it at the host's stop. Detach() after the host
// stopped; a call that comes while nothing is attached fails (FALSE, HSE_STATUS_ERROR).
#pragma once

#include <dlfcn.h>

#include <filesystem>

#include "abi/HttpExtension.h"
#include "tests/support/extensionshim/ShimTarget.h"

namespace quodeck::test {

class ExtensionShim {
 public:
  // The built shim library (what the host configuration names). Header-only for the test
  // binaries (QD_BINARY_DIR is theirs), so none needs another library to link.
  static std::filesystem::path Library() {
    return std::filesystem::path(QD_BINARY_DIR) / "tests" / "support" / "extensionshim" / "qd_test_extension_shim.so";
  }

  // Routes the shim's entry points to `extension` (anything with GetExtensionVersion,
  // HttpExtensionProc and TerminateExtension); loads the shim into this process when needed.
  template <typename Extension>
  static bool Attach(Extension& extension) {
    ShimTarget target;
    target.self = &extension;
    target.version = [](void* self, HSE_VERSION_INFO* info) {
      return static_cast<Extension*>(self)->GetExtensionVersion(info);
    };
    target.proc = [](void* self, EXTENSION_CONTROL_BLOCK* ecb) {
      return static_cast<Extension*>(self)->HttpExtensionProc(ecb);
    };
    target.terminate = [](void* self) { return static_cast<Extension*>(self)->TerminateExtension(); };
    return Set(&target);
  }
  static bool Detach() { return Set(nullptr); }

 private:
  static bool Set(const ShimTarget* target) {
    // The host loads the shim by the same absolute path: both get this one copy, which stays
    // loaded (the host never unloads an extension library either).
    void* library = ::dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    using AttachFn = void (*)(const ShimTarget*);
    auto attach = reinterpret_cast<AttachFn>(::dlsym(library, "QdShimAttach"));
    if (attach == nullptr) return false;
    attach(target);
    return true;
  }
};

}  // namespace quodeck::test
