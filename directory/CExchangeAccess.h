// The extension's client of the Exchange access component (abi/IExchangeAccess.h).
// One object serves one retrieval on one thread: Initialize creates the component and tells it
// the EWS endpoint and how to connect, then the message information or an attachment is asked
// for with identifiers made by ConvertID. Every failure is an HRESULT; the component's own
// failure numbers become E_FAIL, and GetErrorInfo gives the component's text for them.
// User, password and domain go to the component only: no trace or event of this class holds them.
// No exception leaves an operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/IExchangeAccess.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

namespace quodeck::directory {

// One per-user custom property as the Exchange access component reads and writes it (the
// filter copies its own records into these).
struct ExchangeProperty {
  std::string GUID;          // the property set
  std::int32_t Type = 0;     // MAPI type: 3, 11 or 31
  std::uint32_t ItemID = 0;  // the id within the set
  std::string Value;
  bool Updated = false;      // only these are read or written
};
using ExchangePropertyList = std::vector<ExchangeProperty>;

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
  // The filter's form: connection 2 (the calling thread's user, no explicit credentials) on the
  // root folder of `mailbox` (null or empty: the user's own).
  HRESULT Initialize(INT version, const std::string& ewsUrl, const char* mailbox);
  // Drops the records not flagged Updated (the others keep their order) and reads the rest:
  // each record whose property the mailbox holds takes its value; the others keep theirs. A
  // read that fails, or that the component reports with a non-zero error count, is E_FAIL (or
  // the component's HRESULT) and changes no value. E_POINTER before Initialize.
  HRESULT GetCustomProperties(ExchangePropertyList& properties);
  // Writes the records flagged Updated (of a copy). 1 (S_FALSE) without a call when none is;
  // E_FAIL when the component reports a non-zero error count. E_POINTER before Initialize.
  HRESULT SetCustomProperties(ExchangePropertyList properties);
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
