// The web server's request as a test's handler or extension code sees it (IHttpServerContext),
// made of plain fields a test sets and reads:
//   - the request: method, query, content type;
//   - server variables from `variables` under the web server's size protocol (an unknown name
//     fails with ERROR_INVALID_INDEX), each read counted per name in `variableReads`;
//   - a body of which the first `preRead` bytes are the data the web server read ahead, the rest
//     handed out by ReadClient at most `readPart` bytes a call (`clientReads` counts the calls,
//     `failReads` makes them fail with ERROR_BROKEN_PIPE); GetTotalBytes claims `announced`,
//     else the body's size;
//   - what is sent: the header and status of SendResponseHeader and the bytes of WriteClient
//     (`failWrites` makes both fail).
// It is never counted: AddRef and Release do nothing, so it lives on the test's stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "abi/RequestFramework.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/isapi/VariableCopy.h"

namespace quodeck::test {

class FakeServerContext final : public IHttpServerContext {
 public:
  FakeServerContext() = default;
  // A form POST of `body`: the first `preReadBytes` read ahead, the rest `part` bytes a read.
  FakeServerContext(std::string postBody, std::size_t preReadBytes, std::size_t part)
      : method("POST"), contentType("application/x-www-form-urlencoded"), body(std::move(postBody)),
        preRead(preReadBytes), readPart(part) {}
  FakeServerContext(const FakeServerContext&) = delete;
  FakeServerContext& operator=(const FakeServerContext&) = delete;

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
  DWORD GetAvailableBytes() override { return static_cast<DWORD>(ReadAhead()); }
  BYTE* GetAvailableData() override { return reinterpret_cast<BYTE*>(body.data()); }
  LPCSTR GetContentType() override { return contentType.c_str(); }
  BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) override {
    ++variableReads[name];
    return isapi::CopyVariableOut(variables, name, buffer, size);
  }
  BOOL WriteClient(void* buffer, DWORD* bytes) override {
    if (failWrites) return FALSE;
    sent.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }
  BOOL ReadClient(void* buffer, DWORD* bytes) override {
    ++clientReads;
    if (failReads) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    const std::size_t start = ReadAhead() + readSoFar;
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

  // The request.
  std::string method = "GET";
  std::string query;
  std::string contentType;
  std::map<std::string, std::string> variables;
  std::map<std::string, int> variableReads;  // GetServerVariable calls per name
  // The body.
  std::string body;
  std::size_t preRead = static_cast<std::size_t>(-1);  // all of the body read ahead
  std::size_t readPart = 4096;
  std::size_t readSoFar = 0;           // body bytes ReadClient handed out
  std::optional<DWORD> announced;      // GetTotalBytes' claim; none: the body's size
  bool failReads = false;
  int clientReads = 0;                 // ReadClient calls
  // The answer.
  bool failWrites = false;
  std::string sentHeader;
  std::string sentStatus;
  std::string sent;

 private:
  std::size_t ReadAhead() const { return std::min(preRead, body.size()); }
};

}  // namespace quodeck::test
