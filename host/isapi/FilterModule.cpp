/*
 * Loads a filter library, keeps its exports and flags, and runs calls into it so that neither an
 * exception nor a changed thread identity gets past the call. Load creates the module and fills in
 * its pointers and flags; Notify, Terminate and the flag queries depend on them. Failures while
 * loading go back to the caller as text, while throws from later calls are logged.
 * RestoreHostIdentity runs after each filter call, whether it returned or threw.
 */
#include "host/isapi/FilterModule.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "host/isapi/HostEvent.h"
#include "platform/security/Token.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace host::isapi {
namespace {

constexpr DWORD kFilterFailureEventId = 1;

std::string ErrorText(DWORD code) {
  std::string text;
  // For code 5, a system text "Denied\r\n" becomes "Denied (5)"; with no text the result is "error
  // 5".
  if (!platform::win32::FormatMessageText(code, text)) return "error " + std::to_string(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + " (" + std::to_string(code) + ")";
}

// What a throw carried; called only inside a catch handler.
std::string DescribeCurrentException() {
  try {
    // Rethrowing lets one function sort the exception by type for several handlers. With no
    // exception in flight this would end the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

// Logs the exception being handled as a filter's failure at `where`; called only inside a catch
// handler.
void ReportThrow(const std::filesystem::path& library, const char* where) noexcept {
  // Building the message can itself throw, for instance when memory runs out; escaping this
  // noexcept function would end the process, so a short fixed text is reported instead.
  try {
    ReportFilterFailure("filter " + library.string() + " threw at " + where + ": " + DescribeCurrentException());
  } catch (...) {
    ReportFilterFailure("a filter threw");
  }
}

}  // namespace

void ReportFilterFailure(const std::string& text) noexcept {
  WriteHostEvent(EVENTLOG_ERROR_TYPE, kFilterFailureEventId, text);
}

void RestoreHostIdentity() noexcept {
  if (RevertToSelf()) return;
  // Read before SetThreadToken, which can overwrite the thread's last error.
  DWORD revertError = GetLastError();
  if (SetThreadToken(nullptr, nullptr)) return;
  ReportFilterFailure("the thread cannot be put back to the host's identity after a filter call: " +
                      ErrorText(revertError) + "; stopping");
  std::abort();
}

FilterModule::FilterModule(std::filesystem::path path, std::size_t loadIndex, HMODULE module)
    : path_(std::move(path)), loadIndex_(loadIndex), module_(module) {}

FilterModule::~FilterModule() {
  // The three export pointers lead into this library, so no call through them may be running or
  // follow. TerminateFilter is not called here; Terminate has to come first.
  if (module_ != nullptr) FreeLibrary(module_);
}

std::unique_ptr<FilterModule> FilterModule::Load(const std::filesystem::path& library, std::size_t loadIndex,
                                                 std::string& error) {
  const std::string name = library.string();
  if (!library.is_absolute()) {
    error = "filter " + name + ": the path is not absolute";
    return nullptr;
  }
  HMODULE handle = LoadLibraryA(name.c_str());
  if (handle == nullptr) {
    error = "filter " + name + ": cannot be loaded: " + ErrorText(GetLastError());
    return nullptr;
  }
  // From here the module owns the handle, so each early return below also unloads the library.
  std::unique_ptr<FilterModule> module(new FilterModule(library, loadIndex, handle));
  std::string missing;
  auto bind = [&](const char* exportName) {
    FARPROC address = GetProcAddress(handle, exportName);
    // Gathers the missing names instead of stopping at the first, so one error can read "A, B".
    if (address == nullptr) missing += missing.empty() ? exportName : std::string(", ") + exportName;
    return address;
  };
  module->getFilterVersion_ = reinterpret_cast<PFN_GETFILTERVERSION>(bind(kGetFilterVersionName));
  module->httpFilterProc_ = reinterpret_cast<PFN_HTTPFILTERPROC>(bind(kHttpFilterProcName));
  module->terminateFilter_ = reinterpret_cast<PFN_TERMINATEFILTER>(bind(kTerminateFilterName));
  if (!missing.empty()) {
    error = "filter " + name + ": does not export " + missing;
    return nullptr;
  }

  HTTP_FILTER_VERSION version;
  std::memset(&version, 0, sizeof version);
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  BOOL accepted = FALSE;
  std::string thrown;
  try {
    accepted = module->getFilterVersion_(&version);
  } catch (...) {
    thrown = DescribeCurrentException();
  }
  // Must come before the checks below, since they return early and the filter may have changed the
  // thread's identity even when it threw or refused.
  RestoreHostIdentity();
  if (!thrown.empty()) {
    error = "filter " + name + ": GetFilterVersion threw: " + thrown;
    return nullptr;
  }
  if (!accepted) {
    error = "filter " + name + ": GetFilterVersion refused the load";
    return nullptr;
  }
  module->flags_ = version.dwFlags;
  return module;
}

int FilterModule::Priority() const {
  if (flags_ & SF_NOTIFY_ORDER_HIGH) return 2;
  if (flags_ & SF_NOTIFY_ORDER_MEDIUM) return 1;
  return 0;
}

bool FilterModule::ServesPort(bool securePort) const {
  // With only the secure bit set, a plain connection gives 0 below and is not served; with both
  // bits set, either kind matches.
  const DWORD portBits = flags_ & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT);
  if (portBits == 0) return true;
  return (portBits & (securePort ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT)) != 0;
}

bool FilterModule::Wants(DWORD notification, bool securePort) const {
  return (flags_ & notification) != 0 && ServesPort(securePort);
}

DWORD FilterModule::Notify(HTTP_FILTER_CONTEXT* context, DWORD notificationType, void* notification) noexcept {
  DWORD status = SF_STATUS_REQ_ERROR;
  try {
    status = httpFilterProc_(context, notificationType, notification);
  } catch (...) {
    // Must stay inside the handler, because the report rethrows the current exception to describe
    // it.
    ReportThrow(path_, SfNotificationName(notificationType));
    status = SF_STATUS_REQ_ERROR;
  }
  RestoreHostIdentity();
  return status;
}

BOOL FilterModule::Terminate(DWORD flags) noexcept {
  BOOL result = FALSE;
  try {
    result = terminateFilter_(flags);
  } catch (...) {
    ReportThrow(path_, "TerminateFilter");
    result = FALSE;
  }
  RestoreHostIdentity();
  return result;
}

}  // namespace host::isapi
