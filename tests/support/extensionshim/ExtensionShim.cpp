// The shim library itself: the three entry points the host binds, and QdShimAttach, which the
// test binary finds with dlsym. The target is read under a lock for each call; the test attaches
// before the host starts and detaches after it stopped, so no call outlives its target.
#include <mutex>

#include "abi/HttpExtension.h"
#include "tests/support/extensionshim/ShimTarget.h"

namespace {

std::mutex g_lock;
quodeck::test::ShimTarget g_target;

quodeck::test::ShimTarget Target() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_target;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void QdShimAttach(const quodeck::test::ShimTarget* target) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_target = target != nullptr ? *target : quodeck::test::ShimTarget{};
}

__attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  const quodeck::test::ShimTarget target = Target();
  return target.version != nullptr ? target.version(target.self, info) : FALSE;
}

__attribute__((visibility("default"))) DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const quodeck::test::ShimTarget target = Target();
  return target.proc != nullptr ? target.proc(target.self, ecb) : static_cast<DWORD>(HSE_STATUS_ERROR);
}

__attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {
  const quodeck::test::ShimTarget target = Target();
  return target.terminate != nullptr ? target.terminate(target.self) : FALSE;
}

}  // extern "C"
