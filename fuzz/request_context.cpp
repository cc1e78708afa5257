// The extension's request context on what a client sends: the query string and the raw header
// block. Parameters and headers are read without a crash, a header value never runs past its
// line, and a name inside another header's value is never taken for a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/pipeline/CommonInfo.h"
#include "fuzz/support/FuzzInput.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

// Answers ALL_RAW (and nothing else) under the web server's size protocol.
class RawContext final : public IHttpServerContext {
 public:
  explicit RawContext(std::string raw) : raw_(std::move(raw)) {}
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
    if (std::strcmp(name, "ALL_RAW") != 0) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(raw_.size() + 1);
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, raw_.c_str(), needed);
    *size = needed;
    return TRUE;
  }
  BOOL WriteClient(void*, DWORD*) override { return FALSE; }
  BOOL ReadClient(void*, DWORD*) override { return FALSE; }
  BOOL SendResponseHeader(LPCSTR, LPCSTR) override { return FALSE; }
  BOOL GetImpersonationToken(HANDLE*) override { return FALSE; }
  BOOL DoneWithSession(DWORD) override { return FALSE; }

 private:
  std::string raw_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string query = fields.Next();
  const std::string raw = fields.Next();
  const std::string name = fields.Next();

  RawContext context(raw);
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  quodeck::extension::CommonInfo info(&request);
  info.ParseQueryString(query);
  ci_string value;
  std::int32_t number = 0;
  info.GetParam("cmd", value);
  info.GetParamInt("n", number);

  for (const std::string& header : {name, std::string("ZB_CRITERIA:")}) {
    std::string text;
    info.GetRawHeader(header, text);
    if (text.find("\r\n") != std::string::npos) std::abort();
    info.GetRawHeaderInt(header, number);
  }
  // A criterion header planted only inside a value is not found (the input's own lines, with no
  // "z" left in them, come first).
  std::string lines = raw;
  std::erase_if(lines, [](char c) { return c == 'z' || c == 'Z'; });
  RawContext planted(lines + "\r\nX-Note: a ZB_CRITERIA: 5\r\n");
  request.base.pServerContext = &planted;
  quodeck::extension::CommonInfo second(&request);
  std::int32_t criterion = -1;
  second.GetRawHeaderInt("ZB_CRITERIA:", criterion);
  if (criterion != -1) std::abort();
  return 0;
}
