/*
 * Loads an extension library, runs its entry points and keeps their exceptions and thread tokens
 * from reaching the host. Load must succeed before Call can run requests, and Terminate ends the
 * module's use; each drops the thread's token after the library's code returns or throws.
 */
#include "host/isapi/ExtensionModule.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/security/Token.h"

namespace host::isapi {

// A null thread means the calling one, and a null token ends its impersonation.
void RevertToHost() { SetThreadToken(nullptr, nullptr); }

std::unique_ptr<ExtensionModule> ExtensionModule::Load(const std::filesystem::path& library, std::string& error) {
  std::string name = library.string();
  if (!library.is_absolute()) {
    error = "extension " + name + ": not an absolute path";
    return nullptr;
  }
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = "extension " + name + ": cannot be loaded: " + (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  std::unique_ptr<ExtensionModule> module(new ExtensionModule());
  module->library_ = library;
  auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(::dlsym(handle, kGetExtensionVersionName));
  module->proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle, kHttpExtensionProcName));
  module->terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(::dlsym(handle, kTerminateExtensionName));
  const char* missing = version == nullptr           ? kGetExtensionVersionName
                        : module->proc_ == nullptr      ? kHttpExtensionProcName
                        : module->terminate_ == nullptr ? kTerminateExtensionName
                                                        : nullptr;
  if (missing != nullptr) {
    // Nothing of it ran yet: it can go again.
    ::dlclose(handle);
    error = "extension " + name + ": does not export " + missing;
    return nullptr;
  }
  HSE_VERSION_INFO info{};
  BOOL accepted = FALSE;
  try {
    accepted = version(&info);
  } catch (...) {
    accepted = FALSE;
  }
  RevertToHost();
  if (!accepted) {
    error = "extension " + name + ": GetExtensionVersion refused the load";
    // No dlclose here, unlike above: the library's code has already run.
    return nullptr;
  }
  // The length is capped at the array's size, so a description that fills it without a terminator
  // is not read past its end.
  module->description_.assign(info.lpszExtensionDesc, strnlen(info.lpszExtensionDesc, sizeof(info.lpszExtensionDesc)));
  return module;
}

DWORD ExtensionModule::Call(EXTENSION_CONTROL_BLOCK* ecb, HANDLE token) {
  // If the token cannot be set, the request fails before proc_ runs, rather than running under the
  // host's identity. A null token skips this step.
  if (token != nullptr && !SetThreadToken(nullptr, token)) {
    RevertToHost();
    return HSE_STATUS_ERROR;
  }
  DWORD status = HSE_STATUS_ERROR;
  try {
    status = proc_(ecb);
  } catch (...) {
    status = HSE_STATUS_ERROR;
  }
  RevertToHost();
  return status;
}

void ExtensionModule::Terminate() {
  // The exchange lets one caller through, even when several race; the others return at once,
  // possibly before terminate_ has finished.
  if (terminated_.exchange(true)) return;
  try {
    terminate_(0);
  } catch (...) {
  }
  RevertToHost();
}

}  // namespace host::isapi
