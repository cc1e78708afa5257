// One extension library ("QuodeckISAPI.so"): loaded once at start by absolute path with
// RTLD_LOCAL, its three exports bound, GetExtensionVersion called; TerminateExtension once at
// shut-down. Every call into the library puts the calling thread back to the host's own identity
// afterwards (a module may leave an impersonation token set), and a throw that escapes the
// library is caught and read as a failure. The library stays loaded until the process ends: a
// thread it started may still be running its code after TerminateExtension.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/HttpExtension.h"

namespace host::isapi {

class ExtensionModule {
 public:
  // Loads `library` (absolute). Null, with `error` naming the library and the reason (not
  // absolute, cannot be loaded, an export missing, GetExtensionVersion answered FALSE).
  static std::unique_ptr<ExtensionModule> Load(const std::filesystem::path& library, std::string& error);

  // HttpExtensionProc on the calling thread, impersonating `token` (null: as the host) for the
  // call only. HSE_STATUS_ERROR when impersonation fails (the extension is not called then).
  DWORD Call(EXTENSION_CONTROL_BLOCK* ecb, HANDLE token);

  // TerminateExtension, once; later calls do nothing.
  void Terminate();

  const std::filesystem::path& Library() const { return library_; }
  const std::string& Description() const { return description_; }

 private:
  ExtensionModule() = default;

  std::filesystem::path library_;
  std::string description_;
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
  PFN_TERMINATEEXTENSION terminate_ = nullptr;
  std::atomic<bool> terminated_{false};
};

// Puts the calling thread back to the host's own identity (no impersonation token).
void RevertToHost();

}  // namespace host::isapi
