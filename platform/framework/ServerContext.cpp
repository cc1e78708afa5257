/*
 * Answers questions about one request from its control block and passes reads, writes and the
 * header on to the web server's callbacks. Create takes the object from the request heap, and the
 * constructor settles the script path once, so its getter only returns a stored string. Atomic
 * flags let the header and the session end through once each, and the header and byte flags
 * together feed AnswerStarted.
 */
#include "platform/framework/ServerContext.h"

#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::framework {

namespace {

LPCSTR OrEmpty(LPCSTR text) { return text ? text : ""; }

BOOL Unsupported() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace

CServerContext* CServerContext::Create(CRequestHeap& heap, EXTENSION_CONTROL_BLOCK* ecb) {
  if (ecb == nullptr) return nullptr;
  return heap.New<CServerContext>(heap, ecb);
}

// Asks for SCRIPT_TRANSLATED at most twice, first with 1024 bytes, then with the size the callback
// reported. A reported 3000 exceeds 1024, so the buffer grows to 3000 and the loop runs again. If
// neither attempt succeeds, the control block's path is used.
CServerContext::CServerContext(CRequestHeap& heap, EXTENSION_CONTROL_BLOCK* ecb) : heap_(heap), ecb_(ecb) {
  DWORD size = 0;
  std::vector<char> value(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    size = static_cast<DWORD>(value.size());
    if (GetServerVariable("SCRIPT_TRANSLATED", value.data(), &size)) {
      scriptPath_.assign(value.data());
      return;
    }
    // Another error, or a size no larger than the buffer, gives no reason to retry.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= value.size()) break;
    value.resize(size);
  }
  scriptPath_ = OrEmpty(ecb_->lpszPathTranslated);
}

HRESULT CServerContext::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == platform::com::IID_IUnknown || iid == IHttpServerContext::IID) {
    *object = static_cast<IHttpServerContext*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CServerContext::AddRef() { return ++refs_; }

ULONG CServerContext::Release() {
  // The count is kept in a local because the object, refs_ included, is gone once Delete returns.
  const ULONG left = --refs_;
  if (left == 0) heap_.Delete(this);
  return left;
}

LPCSTR CServerContext::GetRequestMethod() { return OrEmpty(ecb_->lpszMethod); }
LPCSTR CServerContext::GetQueryString() { return OrEmpty(ecb_->lpszQueryString); }
LPCSTR CServerContext::GetPathInfo() { return OrEmpty(ecb_->lpszPathInfo); }
LPCSTR CServerContext::GetScriptPathTranslated() { return scriptPath_.c_str(); }
DWORD CServerContext::GetTotalBytes() { return ecb_->cbTotalBytes; }
DWORD CServerContext::GetAvailableBytes() { return ecb_->cbAvailable; }
BYTE* CServerContext::GetAvailableData() { return ecb_->lpbData; }
LPCSTR CServerContext::GetContentType() { return OrEmpty(ecb_->lpszContentType); }

BOOL CServerContext::GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) {
  if (ecb_->GetServerVariable == nullptr) return Unsupported();
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ecb_->GetServerVariable(ecb_->ConnID, const_cast<char*>(name), buffer, size);
}

BOOL CServerContext::WriteClient(void* buffer, DWORD* bytes) {
  if (ecb_->WriteClient == nullptr) return Unsupported();
  if (bytes == nullptr || (buffer == nullptr && *bytes != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BOOL written = ecb_->WriteClient(ecb_->ConnID, buffer, bytes, 0);
  // A successful write of zero bytes leaves the flag down, so the framework may still send its own
  // page.
  if (written && *bytes != 0) bytesWritten_.store(true);
  return written;
}

BOOL CServerContext::ReadClient(void* buffer, DWORD* bytes) {
  if (ecb_->ReadClient == nullptr) return Unsupported();
  if (buffer == nullptr || bytes == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ecb_->ReadClient(ecb_->ConnID, buffer, bytes);
}

BOOL CServerContext::SendResponseHeader(LPCSTR header, LPCSTR status) {
  if (ecb_->ServerSupportFunction == nullptr) return Unsupported();
  // Of two racing calls only one sees false here. The flag stays up even when the callback then
  // fails, so the header cannot be tried again; a missing callback returns earlier and leaves it
  // down.
  if (headerSent_.exchange(true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), nullptr,
                                     reinterpret_cast<DWORD*>(const_cast<char*>(header)));
}

BOOL CServerContext::GetImpersonationToken(HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (ecb_->ServerSupportFunction == nullptr) return Unsupported();
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, token, nullptr, nullptr);
}

BOOL CServerContext::DoneWithSession(DWORD status) {
  if (ecb_->ServerSupportFunction == nullptr) return Unsupported();
  if (done_.exchange(true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pointer is to this call's own copy of status, so it is good only until this method
  // returns.
  return ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

}  // namespace platform::framework
