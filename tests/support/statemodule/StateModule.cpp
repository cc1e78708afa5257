#include "tests/support/statemodule/StateModule.h"

#include <cstdio>
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Accounts.h"
#include "platform/security/Token.h"
#include "platform/win32/LastError.h"
#include "tests/support/statemodule/StateModuleEngine.h"
#include "abi/IConversionEngine.h"

namespace {

using platform::security::Sid;
using platform::security::Token;

BOOL CopyOut(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return FALSE;
  std::snprintf(out, size, "%s", text.c_str());
  return TRUE;
}

HANDLE CreateTokenFor(const char* user, const char* sid) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = "QUODECK";
  if (!Sid::Parse(sid, info.userSid)) return nullptr;
  return platform::security::CreateToken(info);
}

BOOL SetThreadTokenTo(HANDLE token) { return SetThreadToken(nullptr, token); }
BOOL Revert() { return RevertToSelf(); }

BOOL ThreadUser(char* out, std::size_t size) {
  std::shared_ptr<Token> token = platform::security::CurrentThreadToken();
  return token ? CopyOut(token->Info().user, out, size) : FALSE;
}

BOOL ProcessUser(char* out, std::size_t size) {
  return CopyOut(platform::security::ProcessToken()->Info().user, out, size);
}

BOOL Close(HANDLE handle) { return CloseHandle(handle); }
void SetError(DWORD error) { SetLastError(error); }
DWORD GetError() { return GetLastError(); }

BOOL Report(const char* sourceName, DWORD eventId, const char* text) {
  HANDLE source = RegisterEventSourceA(nullptr, sourceName);
  if (source == nullptr) return FALSE;
  const char* strings[] = {text};
  BOOL written = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
  return written;
}

BOOL Lookup(const char* sidText, char* out, std::size_t size) {
  Sid sid;
  std::string name;
  std::string domain;
  SID_NAME_USE use;
  if (!Sid::Parse(sidText, sid) || !platform::security::LookupAccount(sid, name, domain, use)) return FALSE;
  return CopyOut(name, out, size);
}

HRESULT CoInitialize(DWORD coInit) { return platform::com::CoInitializeEx(nullptr, coInit); }
void CoUninitialize() { platform::com::CoUninitialize(); }
void FailSetThreadToken(DWORD error) { platform::security::testing::FailSetThreadToken(error); }

void ReportError(const char* description) {
  platform::com::ReportError(IConversionEngine::IID, description, E_FAIL, "StateModule");
}

HRESULT TakeErrorDescription(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return E_INVALIDARG;
  out[0] = '\0';
  platform::com::ComPtr<platform::com::IErrorInfo> info;
  const HRESULT hr = platform::com::GetErrorInfo(0, info.Put());
  if (hr != S_OK) return hr;
  platform::com::Bstr description;
  info->GetDescription(&description);
  CopyOut(platform::com::BstrToUtf8(description), out, size);
  return S_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool QdGetStateModule(quodeck::test::StateModule* module) {
  if (module == nullptr) return false;
  *module = {&CreateTokenFor, &SetThreadTokenTo, &Revert,        &ThreadUser,    &ProcessUser,
             &Close,          &SetError,         &GetError,      &Report,        &Lookup,
             &CoInitialize,   &CoUninitialize,   &FailSetThreadToken, &ReportError,
             &TakeErrorDescription, &quodeck::test::CreateStateModuleEngine};
  return true;
}
