// A server context that answers server variables from a map under the web server's size
// protocol and counts the reads that reach it: for the tests of what the pipeline asks the web
// server, and how often. Every other call fails.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "abi/RequestFramework.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::test {

class VariableContext final : public IHttpServerContext {
 public:
  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LPCSTR GetRequestMethod() override { return "GET"; }
  LPCSTR GetQueryString() override { return ""; }
  LPCSTR GetPathInfo() override { return ""; }
  LPCSTR GetScriptPathTranslated() override { return ""; }
  DWORD GetTotalBytes() override { return 0; }
  DWORD GetAvailableBytes() override { return 0; }
  BYTE* GetAvailableData() override { return nullptr; }
  LPCSTR GetContentType() override { return ""; }
  BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) override {
    ++reads[name];
    const auto found = variables.find(name);
    if (found == variables.end()) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(found->second.size() + 1);
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, found->second.c_str(), needed);
    *size = needed;
    return TRUE;
  }
  BOOL WriteClient(void*, DWORD*) override { return FALSE; }
  BOOL ReadClient(void*, DWORD*) override { return FALSE; }
  BOOL SendResponseHeader(LPCSTR, LPCSTR) override { return FALSE; }
  BOOL GetImpersonationToken(HANDLE*) override { return FALSE; }
  BOOL DoneWithSession(DWORD) override { return FALSE; }

  std::map<std::string, std::string> variables;
  std::map<std::string, int> reads;  // calls per name
};

}  // namespace quodeck::test
