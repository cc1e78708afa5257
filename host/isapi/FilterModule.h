// One loaded filter library: its three exports, what it asked for at GetFilterVersion and the one
// guard every call into it goes through. FilterChain (FilterChain.h) orders these and raises the
// notifications; this class knows nothing of connections or requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "abi/HttpFilter.h"
#include "platform/win32/Module.h"

namespace host::isapi {

class FilterModule {
 public:
  // Loads `library` (an absolute path; RTLD_NOW | RTLD_LOCAL, so each filter keeps its own
  // symbols), binds GetFilterVersion, HttpFilterProc and TerminateFilter and calls
  // GetFilterVersion with a zeroed HTTP_FILTER_VERSION whose dwServerFilterVersion is
  // HTTP_FILTER_REVISION. Null, with `error` naming the library and the reason, when the path is
  // relative, the library does not load, an export is missing, or GetFilterVersion answers FALSE
  // or throws. `loadIndex` is the library's place in the configuration (ties of order).
  static std::unique_ptr<FilterModule> Load(const std::filesystem::path& library, std::size_t loadIndex,
                                            std::string& error);

  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::size_t LoadIndex() const { return loadIndex_; }
  // dwFlags as the filter answered them.
  DWORD Flags() const { return flags_; }
  // The filter's priority: 2 for SF_NOTIFY_ORDER_HIGH, 1 for MEDIUM, 0 for LOW or none. Where
  // several order bits are set, the highest counts.
  int Priority() const;
  // Whether the filter serves connections of this kind: SF_NOTIFY_SECURE_PORT for TLS ones,
  // SF_NOTIFY_NONSECURE_PORT for plain ones, neither bit set: both.
  bool ServesPort(bool securePort) const;
  // Whether it asked for `notification` (one SF_NOTIFY_* notification bit) on this kind of port.
  bool Wants(DWORD notification, bool securePort) const;

  // HttpFilterProc through the guard: never throws; a throw is logged and answered as
  // SF_STATUS_REQ_ERROR. Afterwards the thread runs as the host again, whatever identity the
  // filter left on it.
  DWORD Notify(HTTP_FILTER_CONTEXT* context, DWORD notificationType, void* notification) noexcept;
  // TerminateFilter through the same guard; FALSE when the filter failed or threw.
  BOOL Terminate(DWORD flags) noexcept;

 private:
  FilterModule(std::filesystem::path path, std::size_t loadIndex, HMODULE module);

  std::filesystem::path path_;
  std::size_t loadIndex_;
  HMODULE module_;
  PFN_GETFILTERVERSION getFilterVersion_ = nullptr;
  PFN_HTTPFILTERPROC httpFilterProc_ = nullptr;
  PFN_TERMINATEFILTER terminateFilter_ = nullptr;
  DWORD flags_ = 0;
};

// Puts the calling thread back to the host's own identity (RevertToSelf, or failing that
// SetThreadToken with no token). When neither works the thread would go on as someone else:
// the failure is logged and the process ends.
void RestoreHostIdentity() noexcept;

// One error line of the host about a filter ("isapi-host" event source, error type).
void ReportFilterFailure(const std::string& text) noexcept;

}  // namespace host::isapi
