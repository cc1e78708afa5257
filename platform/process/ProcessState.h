// The state Windows keeps once per process, not once per module: the handle table, the
// registry's change count, each thread's last error and impersonation token, the process
// token, the locally unique ids, the accounts the process has named, the event sink and each
// thread's COM apartment and error object; and, for tests, the skew of the process's clocks.
//
// Every module (deliverable, component, host, test binary) carries its own static copy of the
// platform layers, as a DLL does, so this state cannot live in them: a token one module set
// would be invisible to the next, and a handle opened in one could not be closed in another.
// It lives here instead, in the one shared object libqdprocess.so that every module links
// dynamically (qd_platform_win32 brings it along) and finds through an $ORIGIN-relative run
// path. Only the functions below are exported.
//
// These are the raw accessors; code uses the Win32 view of them (platform/win32/Handle.h,
// LastError.h, platform/security/Token.h, Accounts.h, Luid.h, platform/eventlog/EventLog.h,
// platform/com/ClassFactory.h, ErrorInfo.h). Every function is safe to call from any thread.
//
// Trap: an object entered here (a kernel object, a token, the event sink) runs the code of the
// module that made it: its destructor and virtual functions live in that module. A module that
// enters an object must stay loaded while the object lives (close its handles, revert its
// impersonation and put back the sink it replaced before it is unloaded).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/Types.h"

#define QD_PROCESS_API __attribute__((visibility("default")))

namespace platform::win32 {
class KernelObject;
}
namespace platform::eventlog {
class EventSink;
}
namespace platform::com {
class IUnknown;
}

namespace platform::process {

using ObjectPtr = std::shared_ptr<platform::win32::KernelObject>;

// The handle table. InsertHandle enters `object` under a new handle value (never 0, never
// INVALID_HANDLE_VALUE) and returns it; null for a null object. FindHandle answers the object
// behind a handle, null for an unknown one. RemoveHandle takes a handle out of the table and
// hands back its object (null when unknown), so that the caller destroys it outside the lock.
// Lookups only share a lock, so concurrent requests looking up handles never wait for each
// other; opening and closing lock only the part of the table the handle lives in.
// HandleCount is exact whenever no other thread is opening or closing handles.
QD_PROCESS_API HANDLE InsertHandle(ObjectPtr object);
QD_PROCESS_API ObjectPtr FindHandle(HANDLE handle);
QD_PROCESS_API ObjectPtr RemoveHandle(HANDLE handle);
QD_PROCESS_API std::size_t HandleCount();

// The registry's change count. Every module keeps the hives it read in memory (its own copy of
// platform/registry); a module that changes a hive, or moves the hive folder, calls
// NoteRegistryChange (which answers the new count), so every other module sees a count that
// differs from the one its copy was read at and reads the hive again: a change made in this
// process is seen at once by all of its modules.
QD_PROCESS_API std::uint64_t RegistryGeneration();
QD_PROCESS_API std::uint64_t NoteRegistryChange();

// The calling thread's last error (0 on a new thread).
QD_PROCESS_API DWORD ThreadLastError();
QD_PROCESS_API void SetThreadLastError(DWORD error);

// The calling thread's impersonation token, always a platform::security::Token; null while the
// thread runs as itself.
QD_PROCESS_API ObjectPtr ImpersonationToken();
QD_PROCESS_API void SetImpersonationToken(ObjectPtr token);

// The process identity's token (a platform::security::Token). ProcessToken answers the one
// installed; when none is, it calls `makeBuiltIn` once (under the lock) and keeps its result.
// SetProcessToken(nullptr) drops the installed token, so the next use makes a fresh built-in.
QD_PROCESS_API void SetProcessToken(ObjectPtr token);
QD_PROCESS_API ObjectPtr ProcessToken(ObjectPtr (*makeBuiltIn)());

// Ids never handed out before in this process: token ids (TokenStatistics) and locally unique
// ids (AllocateLocallyUniqueId) come from two counters so that the kinds never meet.
QD_PROCESS_API std::uint64_t NextTokenId();
QD_PROCESS_API std::uint64_t NextLocallyUniqueId();

// Accounts named at run time, keyed by SID text ("S-1-5-21-..."); `use` is a SID_NAME_USE.
// Registering a SID again replaces its name. FindAccount is false for a SID nobody registered.
QD_PROCESS_API void RegisterAccount(const std::string& sid, const std::string& name, const std::string& domain,
                                    int use);
QD_PROCESS_API bool FindAccount(const std::string& sid, std::string& name, std::string& domain, int& use);

// The event sink that was installed (null when none is: writers then use their syslog default).
QD_PROCESS_API void SetEventSink(std::shared_ptr<platform::eventlog::EventSink> sink);
QD_PROCESS_API std::shared_ptr<platform::eventlog::EventSink> InstalledEventSink();

// The calling thread's COM apartment, as CoInitializeEx and CoUninitialize keep it.
struct Apartment {
  int count = 0;    // successful CoInitializeEx calls not yet undone
  DWORD model = 0;  // COINIT_* model of the first call
};
QD_PROCESS_API Apartment& ThreadApartment();

// The calling thread's COM error object (an IErrorInfo, kept as its IUnknown base; code uses
// SetErrorInfo and GetErrorInfo of platform/com/ErrorInfo.h). The slot owns one reference.
// ExchangeThreadErrorObject puts `object` into the slot, taking over the reference the caller
// passes (null empties the slot), and hands back the object that was there with its reference,
// for the caller to release. When a thread exits, the object left in its slot is released there.
QD_PROCESS_API platform::com::IUnknown* ExchangeThreadErrorObject(platform::com::IUnknown* object);

// The clock skew: milliseconds every module's monotonic and UTC clocks run ahead (the timer
// clock, the caches' default clocks, GetSystemTimeAsFileTime). 0 unless a test moved it: a host
// test advances it to expire what the modules it loaded with RTLD_LOCAL keep, without sleeping.
// It only grows.
QD_PROCESS_API std::uint64_t ClockSkew();
// Adds `ms` to the skew and wakes every thread waiting on the skewed clock (BeginClockWait),
// under that waiter's mutex, so no wake is lost between its last look at the time and its wait.
QD_PROCESS_API void AdvanceClock(std::uint64_t ms);
// A thread about to wait for a deadline on the skewed clock registers its mutex (held by the
// caller) and condition variable, then reads ClockSkew, then waits; afterwards it releases its
// mutex and calls EndClockWait with the id. Lock order: AdvanceClock's lock, then a waiter's
// mutex, then the waiters' list.
QD_PROCESS_API std::uint64_t BeginClockWait(std::mutex* mutex, std::condition_variable* wake);
QD_PROCESS_API void EndClockWait(std::uint64_t id);

// Ending the conversions at a stop. A helper process (ChildHelper.h) enters its process group
// here from its start until it is reaped. EndConversions begins the end: every group entered is
// killed (SIGKILL to the whole group) and marked ended, and so is every group entered from then
// on, until FinishEndingConversions; it answers how many groups it killed. Meanwhile
// ConversionsEnding is true, so that whoever sees a conversion fail can tell the stop from a
// helper that died on its own. HelperGroupEnded says whether the group was killed that way (its
// mark stays until the group leaves). Group ids are process ids above 0; others are ignored.
QD_PROCESS_API void EnterHelperGroup(int group);
QD_PROCESS_API void LeaveHelperGroup(int group);
QD_PROCESS_API bool HelperGroupEnded(int group);
QD_PROCESS_API std::size_t EndConversions();
QD_PROCESS_API void FinishEndingConversions();
QD_PROCESS_API bool ConversionsEnding();

}  // namespace platform::process
