// A server context for the conversion handler's tests and its fuzz target: server variables from
// a map (the web server's size protocol, VariableContext's), the query and method, a body of
// which the first `preRead` bytes were read ahead and the rest comes at most `readPart` bytes per
// ReadClient, and what the handler sends.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "abi/RequestFramework.h"
#include "tests/extension/pipeline/VariableContext.h"

namespace quodeck::test {

class HandlerServerContext final : public IHttpServerContext {
 public:
  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LPCSTR GetRequestMethod() override { return method.c_str(); }
  LPCSTR GetQueryString() override { return query.c_str(); }
  LPCSTR GetPathInfo() override { return ""; }
  LPCSTR GetScriptPathTranslated() override { return ""; }
  DWORD GetTotalBytes() override { return announced ? *announced : static_cast<DWORD>(body.size()); }
  DWORD GetAvailableBytes() override { return static_cast<DWORD>(std::min(preRead, body.size())); }
  BYTE* GetAvailableData() override { return reinterpret_cast<BYTE*>(body.data()); }
  LPCSTR GetContentType() override { return "application/x-www-form-urlencoded"; }
  BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) override {
    return serverVariables.GetServerVariable(name, buffer, size);
  }
  BOOL WriteClient(void* buffer, DWORD* bytes) override {
    if (failWrites) return FALSE;
    sent.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }
  BOOL ReadClient(void* buffer, DWORD* bytes) override {
    const std::size_t start = std::min(preRead, body.size()) + readSoFar;
    const std::size_t count = std::min({static_cast<std::size_t>(*bytes), readPart, body.size() - start});
    std::memcpy(buffer, body.data() + start, count);
    readSoFar += count;
    *bytes = static_cast<DWORD>(count);
    return TRUE;
  }
  BOOL SendResponseHeader(LPCSTR header, LPCSTR status) override {
    if (failWrites) return FALSE;
    sentHeader = header != nullptr ? header : "";
    sentStatus = status != nullptr ? status : "";
    return TRUE;
  }
  BOOL GetImpersonationToken(HANDLE*) override { return FALSE; }
  BOOL DoneWithSession(DWORD) override { return TRUE; }

  VariableContext serverVariables;  // the size protocol over `variables`
  std::map<std::string, std::string>& variables = serverVariables.variables;
  std::string method = "GET";
  std::string query;
  std::string body;
  std::size_t preRead = static_cast<std::size_t>(-1);  // all of the body read ahead
  std::size_t readPart = 4096;
  std::size_t readSoFar = 0;
  const DWORD* announced = nullptr;  // GetTotalBytes' claim; null: the body's size
  bool failWrites = false;
  std::string sentHeader;
  std::string sentStatus;
  std::string sent;
};

}  // namespace quodeck::test
