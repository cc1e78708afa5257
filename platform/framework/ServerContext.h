// CServerContext: the framework's IHttpServerContext over one request's extension control
// block. Counted: it is made with one reference and destroys itself, giving its block back to
// the request heap it came from, at the last Release. Every call goes straight to the control
// block's callbacks (synchronous I/O); a callback the block lacks fails with
// ERROR_NOT_SUPPORTED.
//
// The script path is the server variable SCRIPT_TRANSLATED when the web server answers it, else
// the control block's translated path (the web server maps an extension's folder, so the
// translated path of the URL is the file the request names).
//
// The response header goes out once: a second SendResponseHeader fails with
// ERROR_INVALID_PARAMETER without reaching the web server.
#pragma once

#include <atomic>
#include <string>

#include "abi/HttpExtension.h"
#include "abi/RequestFramework.h"
#include "platform/framework/RequestHeap.h"

namespace platform::framework {

class CServerContext final : public IHttpServerContext {
 public:
  // A context over `ecb` with one reference, from `heap` (which must outlive it); null for a
  // null control block or when the heap is out.
  static CServerContext* Create(CRequestHeap& heap, EXTENSION_CONTROL_BLOCK* ecb);

  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  LPCSTR GetRequestMethod() override;
  LPCSTR GetQueryString() override;
  LPCSTR GetPathInfo() override;
  LPCSTR GetScriptPathTranslated() override;
  DWORD GetTotalBytes() override;
  DWORD GetAvailableBytes() override;
  BYTE* GetAvailableData() override;
  LPCSTR GetContentType() override;
  BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) override;
  BOOL WriteClient(void* buffer, DWORD* bytes) override;
  BOOL ReadClient(void* buffer, DWORD* bytes) override;
  BOOL SendResponseHeader(LPCSTR header, LPCSTR status) override;
  BOOL GetImpersonationToken(HANDLE* token) override;
  BOOL DoneWithSession(DWORD status) override;

  // Whether anything of an answer went to the web server (the response header, or bytes
  // through WriteClient): the framework then sends no page of its own.
  bool AnswerStarted() const { return headerSent_.load() || bytesWritten_.load(); }
  EXTENSION_CONTROL_BLOCK* ControlBlock() const { return ecb_; }

  // Built through Create only; public for the request heap's New.
  CServerContext(CRequestHeap& heap, EXTENSION_CONTROL_BLOCK* ecb);

 private:
  ~CServerContext() = default;
  friend class CRequestHeap;

  CRequestHeap& heap_;
  EXTENSION_CONTROL_BLOCK* ecb_;
  std::string scriptPath_;
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> headerSent_{false};
  std::atomic<bool> bytesWritten_{false};
  std::atomic<bool> done_{false};
};

}  // namespace platform::framework
