// A server context holding a request body: the first `preRead` bytes as the data the web server
// read ahead, the rest handed out by ReadClient at most `part` bytes a call. `announced` is the
// length the request claims (0xFFFFFFFF: unknown). Every other call fails.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "abi/RequestFramework.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::test {

class BodyContext final : public IHttpServerContext {
 public:
  BodyContext(std::string body, std::size_t preRead, std::size_t part)
      : body_(std::move(body)), preRead_(std::min(preRead, body_.size())), part_(part), next_(preRead_),
        announced(static_cast<DWORD>(body_.size())) {}

  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LPCSTR GetRequestMethod() override { return "POST"; }
  LPCSTR GetQueryString() override { return ""; }
  LPCSTR GetPathInfo() override { return ""; }
  LPCSTR GetScriptPathTranslated() override { return ""; }
  DWORD GetTotalBytes() override { return announced; }
  DWORD GetAvailableBytes() override { return static_cast<DWORD>(preRead_); }
  BYTE* GetAvailableData() override { return reinterpret_cast<BYTE*>(body_.data()); }
  LPCSTR GetContentType() override { return "application/x-www-form-urlencoded"; }
  BOOL GetServerVariable(LPCSTR, LPSTR, DWORD*) override {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  BOOL WriteClient(void*, DWORD*) override { return FALSE; }
  BOOL ReadClient(void* buffer, DWORD* bytes) override {
    ++reads;
    if (failReads) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    const std::size_t count = std::min({static_cast<std::size_t>(*bytes), part_, body_.size() - next_});
    std::memcpy(buffer, body_.data() + next_, count);
    next_ += count;
    *bytes = static_cast<DWORD>(count);
    return TRUE;
  }
  BOOL SendResponseHeader(LPCSTR, LPCSTR) override { return FALSE; }
  BOOL GetImpersonationToken(HANDLE*) override { return FALSE; }
  BOOL DoneWithSession(DWORD) override { return FALSE; }

 private:
  std::string body_;
  std::size_t preRead_;
  std::size_t part_;
  std::size_t next_;

 public:
  DWORD announced;         // what GetTotalBytes claims
  bool failReads = false;  // ReadClient fails
  int reads = 0;           // ReadClient calls
};

}  // namespace quodeck::test
