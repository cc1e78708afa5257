// The entry points of the state module (StateModule.cpp): a module that links its own static
// copies of the platform layers exactly as a deliverable does, built twice (QdStateModuleA.so,
// QdStateModuleB.so). Tests load both with RTLD_LOCAL and check that the process-wide state
// (platform/process/ProcessState.h) one sets is what the other sees. Each function is the
// named platform call made inside the module.
#pragma once

#include <cstddef>

#include "platform/win32/Types.h"

class IConversionEngine;

namespace quodeck::test {

struct StateModule {
  // CreateToken for an account of domain "QUODECK" with that SID text; null for a bad SID.
  HANDLE (*createToken)(const char* user, const char* sid);
  BOOL (*setThreadToken)(HANDLE token);  // SetThreadToken(nullptr, token)
  BOOL (*revertToSelf)();
  // The user of CurrentThreadToken() into `out`; FALSE when the thread is not impersonating.
  BOOL (*threadUser)(char* out, std::size_t size);
  // The user of ProcessToken() into `out`.
  BOOL (*processUser)(char* out, std::size_t size);
  BOOL (*closeHandle)(HANDLE handle);
  void (*setLastError)(DWORD error);
  DWORD (*getLastError)();
  // RegisterEventSourceA(source), ReportEventA with one string, DeregisterEventSource.
  BOOL (*reportEvent)(const char* source, DWORD eventId, const char* text);
  // platform::security::LookupAccount's name of a SID text into `out`; FALSE when none.
  BOOL (*lookupAccount)(const char* sid, char* out, std::size_t size);
  HRESULT (*coInitialize)(DWORD coInit);  // CoInitializeEx(nullptr, coInit)
  void (*coUninitialize)();
  // platform::security::testing::FailSetThreadToken: fault injection, which stays per module.
  void (*failSetThreadToken)(DWORD error);
  // platform::com::ReportError(IConversionEngine::IID, description, E_FAIL, "StateModule"):
  // an error object made by the module's own copy of platform/com, left on the calling thread.
  void (*reportError)(const char* description);
  // GetErrorInfo, then the object's description (UTF-8) into `out`: S_OK, or GetErrorInfo's
  // S_FALSE when the thread has no error object (out then empty).
  HRESULT (*takeErrorDescription)(char* out, std::size_t size);
  // A small engine of the module's own, with one reference in *engine (StateModuleEngine.cpp).
  HRESULT (*createEngine)(IConversionEngine** engine);
};

// The symbol each state module exports: fills *module and returns true.
using GetStateModuleFunction = bool (*)(StateModule* module);
inline constexpr char kGetStateModuleSymbol[] = "QdGetStateModule";

}  // namespace quodeck::test
