// The extension's client of the Exchange access component (abi/IExchangeAccess.h).
// One object serves one retrieval on one thread: Initialize creates the component and tells it
// the EWS endpoint and how to connect, then the message information or an attachment is asked
// for with identifiers made by ConvertID. Every failure is an HRESULT; the component's own
// failure numbers become E_FAIL, and GetErrorInfo gives the component's text for them.
// User, password and domain go to the component only: no trace or event of this class holds them.
// No exception leaves an operation.
#pragma once

#include <string>

#include "abi/IExchangeAccess.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

namespace quodeck::directory {

class CExchangeAccess {
 public:
  CExchangeAccess() = default;
  CExchangeAccess(const CExchangeAccess&) = delete;
  CExchangeAccess& operator=(const CExchangeAccess&) = delete;

  // Releases a component held from an earlier call, creates a new one and initialises it.
  // A creation failure is returned unchanged; a non-zero return code of the component gives
  // E_FAIL and the event "Initialize ExchangeAccess Initialize returned a failure code ...".
  // `connection` 0 uses `user`, `password` and `domain`; 2 presents the calling thread's user.
  // Null texts are passed as empty ones.
  HRESULT Initialize(INT version, INT connection, const std::string& ewsUrl, const char* mailbox, const char* user,
                     const char* password, const char* domain);
  // E_POINTER before a successful creation. A returned value replaces its out string; one the
  // component does not give leaves it as it was.
  HRESULT GetMessgageInfo(const std::string& itemId, const std::string& attachmentId, std::string& messageId,
                          std::string& fileName);
  // Downloads the attachment (see IExchangeAccess::DownloadAttachment). `size` receives the
  // attachment's size whatever the maximum was; the caller compares. `text` receives its file
  // name.
  HRESULT DownloadAttachment(const std::string& attachmentId, const std::string& path, DWORD maxSize, LONG* size,
                             std::string& text);
  // Appends the component's last error text to `text` and stores its number. Without a
  // component the text becomes "Null pointer found for ZbExchangeAccess  " and S_OK is returned.
  HRESULT GetErrorInfo(std::string& text, DWORD& errorNumber);

  LONG ReturnCode() const { return m_nReturnCode; }

 private:
  platform::com::ComPtr<IExchangeAccess> m_spExchange;
  LONG m_nReturnCode = 0;
};

}  // namespace quodeck::directory
