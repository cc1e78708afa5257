// The Exchange access component: an Exchange Web Services client (SOAP over HTTPS) that looks up
// a message's Internet message id and attachment names (GetItem), downloads an attachment
// into a file (GetAttachment), and reads and writes the per-user custom properties kept as
// extended properties of a mailbox's root folder (GetFolder, UpdateFolder).
//
// Who it connects as (Initialize's connection):
//   0  the explicit user, password and domain given to Initialize (HTTP Basic "domain\user");
//   2  the service account of <root>/platform.xml (element <ews>, see below), naming the calling
//      thread's impersonated user by SID in the ExchangeImpersonation header, so that Exchange
//      serves only that user's mailboxes. A thread that is not impersonating is refused.
// The URL must be https; certificates are verified (the system store, or the <caFile> of
// <ews>), and redirects are not followed. No password reaches an error text.
//
// <root>/platform.xml:
//   <ews>
//     <serviceAccount domain="QUODECK" name="svc-ews" passwordFile="var/ews-service.password"/>
//     <caFile>/etc/quodeck/ews-ca.pem</caFile>   (optional)
//   </ews>
// passwordFile is absolute or relative to the install root; it must be a regular file of the
// service's own user that only it may read or write (mode 0600 or stricter, at most 4 KiB), and
// holds the password on its first line.
//
// Class id CLSID_ZbExchangeAccess; the registry's class-id map names the shared object
// ("ZbExchangeAccess.so", factory symbol "QdCreateInstance").
#pragma once

#include <string>

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

inline constexpr char CLSID_ZbExchangeAccess[] = "{3A7E52C1-0B9D-4E2F-8C41-5D6E7F809A1B}";

// The component's error numbers (return code of Initialize, error codes and numbers of the
// other calls, number of GetErrorInfo).
enum ExchangeAccessError : LONG {
  EWSACCESS_OK = 0,
  EWSACCESS_NOT_INITIALIZED = 1,   // Initialize was not called or failed
  EWSACCESS_BAD_ARGUMENT = 2,      // unknown connection, missing credentials or ids
  EWSACCESS_CONFIGURATION = 3,     // <ews> missing or its password file unusable
  EWSACCESS_NO_THREAD_USER = 4,    // connection 2 on a thread that is not impersonating
  EWSACCESS_BAD_URL = 5,           // not an https URL
  EWSACCESS_TRANSPORT = 6,         // connection or TLS failure
  EWSACCESS_HTTP_STATUS = 7,       // an HTTP status other than 200 without an EWS answer (401 ...)
  EWSACCESS_EWS_ERROR = 8,         // an EWS error answer or SOAP fault
  EWSACCESS_BAD_RESPONSE = 9,      // an answer that is not the expected XML
  EWSACCESS_TOO_LARGE = 10,        // the attachment exceeds the maximum size
  EWSACCESS_FILE = 11,             // the file could not be written
  EWSACCESS_DISK_FULL = 12,        // the file could not be written: no space left on its device
};

// The extension DownloadAttachment appends to its path: ".docx" from "report.docx"; "" when the
// name has no extension of 1-16 letters, digits, "_" or "-" (a name from the server never
// chooses where a file goes). The caller finds the written file by the same rule.
inline std::string AttachmentFileExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::string();
  const std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return std::string();
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return std::string();
  }
  return "." + ext;
}

// The most bytes DownloadAttachment takes when its caller gives no maximum (100 MiB). The
// answer is held in memory while it is read, so every download needs some bound.
inline constexpr LONG EWSACCESS_MAX_ATTACHMENT_BYTES = 100 * 1024 * 1024;

// The record GetErrorInfo fills; `text` belongs to the component and stays valid until its next
// call.
struct ExchangeErrorInfo {
  LONG number = 0;
  const char* text = nullptr;
};

class IExchangeAccess : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x3A7E52C2, 0x0B9D, 0x4E2F, {0x8C, 0x41, 0x5D, 0x6E, 0x7F, 0x80, 0x9A, 0x1B}};
  using Bstr = platform::com::Bstr;

  // Checks the URL and the way to connect (no request is sent). *returnCode 0 on success, an
  // ExchangeAccessError otherwise. `version` selects the RequestServerVersion (1 Exchange2007_SP1,
  // 2 Exchange2010, 3 Exchange2010_SP1, anything else Exchange2010_SP2). `mailbox` is kept for
  // messages only. S_OK, or E_POINTER without a return-code pointer.
  virtual HRESULT Initialize(LONG version, LONG connection, const Bstr& ewsUrl, const Bstr& mailbox, const Bstr& user,
                             const Bstr& password, const Bstr& domain, LONG* returnCode) = 0;
  // `reserved` is always VARIANT_TRUE.
  // Downloads the attachment into `path` followed by the extension of its file name (".docx";
  // none when the name has no usable one), written whole or not at all (mode 0600). At most
  // `maxSize` bytes when it is above 0; with 0 or less, at most EWSACCESS_MAX_ATTACHMENT_BYTES:
  // a download always has a bound, enforced while the answer is received. A larger attachment
  // gives EWSACCESS_TOO_LARGE with its size (at least the bound + 1 when the transfer was
  // cut); a file that finds no space left on its device, EWSACCESS_DISK_FULL. *text receives
  // the attachment's file name.
  virtual HRESULT DownloadAttachment(const Bstr& attachmentId, const Bstr& path, LONG maxSize, VARIANT_BOOL reserved,
                                     Bstr* text, LONG* size, LONG* errorCode) = 0;
  // The item's Internet message id and, when `attachmentId` is given, that attachment's file
  // name; a value the item does not have stays null.
  virtual HRESULT GetMessgageInfo(const Bstr& itemId, const Bstr& attachmentId, Bstr* messageId, Bstr* fileName,
                                  LONG* errorNumber) = 0;
  // The number and text of the last failure (0 and "" when the last call succeeded).
  virtual HRESULT GetErrorInfo(ExchangeErrorInfo* info) = 0;

  // Custom properties: extended properties of the root folder (msgfolderroot) of the mailbox
  // Initialize named by SMTP address (the connecting user's own mailbox when none; another's
  // only when Exchange grants the user access to it). Property i is named by guids[i] (the
  // property set, with or without braces), ids[i] (the id within the set) and types[i] (the
  // MAPI type: 3 Integer, 11 Boolean, 31 String). `guids` is a VT_BSTR array, `types` and `ids`
  // VT_VARIANT arrays of VT_I4, all one-dimensional with the same number of elements; else
  // E_INVALIDARG. A property with another type or a malformed GUID is not sent and counts in
  // *errorCount (GetErrorInfo names the last one).
  //
  // Reads the properties: *values becomes a new one-dimensional VT_BSTR array, element i the
  // value of property i as EWS gives it (Integer in decimal, Boolean "true"/"false"), or a
  // null BSTR when the folder does not hold it (never written) or it was not sent. When the
  // request fails, *values is null and every property counts in *errorCount. S_OK.
  virtual HRESULT GetCustomProperties(platform::com::SafeArrayPtr* values, const platform::com::SafeArrayPtr& guids,
                                      const platform::com::SafeArrayPtr& types, const platform::com::SafeArrayPtr& ids,
                                      LONG* errorCount) = 0;
  // Writes the properties in one request: `values` (VT_BSTR, a null element as an empty text)
  // as their types take them (Integer a 32-bit decimal, Boolean true/false/1/0). The write is
  // whole: when a property cannot be sent (its type, GUID, or a value the type cannot hold)
  // nothing is sent and those properties count in *errorCount; when the request fails every
  // property counts. S_OK.
  virtual HRESULT SetCustomProperties(const platform::com::SafeArrayPtr& values, const platform::com::SafeArrayPtr& guids,
                                      const platform::com::SafeArrayPtr& types, const platform::com::SafeArrayPtr& ids,
                                      LONG* errorCount) = 0;
};
