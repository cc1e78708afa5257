// The records of one request a service worker is handed (CDLLContext at every call, and what
// it reaches from there: the request's variables, Exchange URLs, custom properties, buffered
// response and its landmarks, subscription records, the filter's callbacks and the filter
// context), the status codes a worker answers with, and the three exports of a worker
// library. Part of the service-worker plug-in interface (abi/ServiceWorker.h); every record
// keeps the layout its static_asserts fix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "abi/serviceworker/Containers.h"
#include "abi/serviceworker/FilterRecords.h"
#include "abi/serviceworker/InstructionList.h"
#include "abi/serviceworker/Win32Vocabulary.h"

// ---- Worker status codes (CDLLContext::m_dwStatus, set before HttpFilterProc returns) ----

inline constexpr DWORD CONTROL_NONE = 0;        // nothing; the next worker is called
inline constexpr DWORD IGNORE_REQUEST = 1;      // this worker is not called again for the request
                                                // (end of request excepted); the next one is
inline constexpr DWORD REDIRECTED_REQUEST = 2;  // no further worker for the request (end of
                                                // request excepted)
inline constexpr DWORD REPLACE_BUFFER = 3;      // the replacement buffer answers the request (at
                                                // SEND_RAW_DATA: becomes the body); no further worker
inline constexpr DWORD COMPLETED_REQUEST = 4;   // the worker answered; no further worker
// Any other value is traced as "UNDEFINED" and acts as CONTROL_NONE.

// A request's query parameters and its collected server variables and request headers, shared
// by the filter context and every CDLLContext of the request.
struct CHeadersAndIISVariables {
  // The unescaped query string split into name/value pairs; names compare ignoring case.
  SwMap m_QueryParameters;
  // Server variables ("URL", "REMOTE_ADDR", ...) and request headers, the latter stored with
  // their trailing colon ("Cookie:"), plus "HTTP_X_OWA_EXPLICITLOGONUSER", "ZB_USERNAME" and
  // "ZB_USERSID" added by the filter. Names compare byte by byte.
  SwMap m_Variables;

  static constexpr SwNameOrder kQueryOrder = SwNameOrder::NoCase;
  static constexpr SwNameOrder kVariableOrder = SwNameOrder::Bytes;

  const SwText* FindQueryParameter(std::string_view name) const noexcept {
    return m_QueryParameters.Find(name, kQueryOrder);
  }
  const SwText* FindVariable(std::string_view name) const noexcept { return m_Variables.Find(name, kVariableOrder); }

  // The variable `name` into `value` (true). Not found: a name that ends with ":" gives false;
  // any other is looked up once more as the request header of that name ("name:"). An empty
  // name is a caller's error: std::out_of_range. `value` is left as it was when nothing is found.
  bool Lookup(std::string_view name, std::string& value) const {
    if (name.empty()) throw std::out_of_range("CHeadersAndIISVariables::Lookup: empty name");
    if (const SwText* found = FindVariable(name)) {
      value.assign(found->View());
      return true;
    }
    if (name.back() == ':') return false;
    std::string header(name);
    header += ':';
    if (const SwText* found = FindVariable(header)) {
      value.assign(found->View());
      return true;
    }
    return false;
  }
};

static_assert(offsetof(CHeadersAndIISVariables, m_QueryParameters) == 0);
static_assert(offsetof(CHeadersAndIISVariables, m_Variables) == 32);
static_assert(sizeof(CHeadersAndIISVariables) == 64);

// The request's Exchange URLs, set once at pre-processing.
struct CExchangeURLs {
  SwText m_strVirtualDirectory;     // "/owa", followed by "/" and the explicit logon user if any
  SwText m_strOwnServer;            // "http[s]://<local address>:<port>"
  SwText m_strPublicServer;         // "http[s]://<host>" (default port removed)
  SwText m_strOwnBase;              // virtual directory + "/", or the own server when it is empty
  SwText m_strPublicBase;           // virtual directory + "/", or the public server when it is empty
  SwText m_strOwnScripts;           // own server + "/Scripts/"
  SwText m_strPublicScripts;        // public server + "/Scripts/"
};

static_assert(offsetof(CExchangeURLs, m_strVirtualDirectory) == 0x00);
static_assert(offsetof(CExchangeURLs, m_strOwnServer) == 0x28);
static_assert(offsetof(CExchangeURLs, m_strPublicServer) == 0x50);
static_assert(offsetof(CExchangeURLs, m_strOwnBase) == 0x78);
static_assert(offsetof(CExchangeURLs, m_strPublicBase) == 0xA0);
static_assert(offsetof(CExchangeURLs, m_strOwnScripts) == 0xC8);
static_assert(offsetof(CExchangeURLs, m_strPublicScripts) == 0xF0);
static_assert(sizeof(CExchangeURLs) == 280);

// One custom property of the user, an element of CDLLContext::m_CustomProperties.
struct CCustomPropertyRecord {
  DWORD m_dwSWID = 0;        // the service worker that owns the property
  std::int32_t m_nType = 0;  // property type, handed to Exchange unchanged
  DWORD m_dwItemID = 0;      // the property's ID
  SwText m_strValue;
  SwText m_strGUID;
  SwText m_strPropertyName;
  bool m_bUpdated = false;
};

static_assert(std::is_standard_layout_v<CCustomPropertyRecord>);
static_assert(offsetof(CCustomPropertyRecord, m_dwSWID) == 0x00);
static_assert(offsetof(CCustomPropertyRecord, m_nType) == 0x04);
static_assert(offsetof(CCustomPropertyRecord, m_dwItemID) == 0x08);
static_assert(offsetof(CCustomPropertyRecord, m_strValue) == 0x10);
static_assert(offsetof(CCustomPropertyRecord, m_strGUID) == 0x38);
static_assert(offsetof(CCustomPropertyRecord, m_strPropertyName) == 0x60);
static_assert(offsetof(CCustomPropertyRecord, m_bUpdated) == 0x88);
static_assert(sizeof(CCustomPropertyRecord) == 144);

// Record layouts of classes with a virtual destructor are fixed by offsetof too, which the
// language leaves conditionally supported for them; both compilers the tree uses support it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

// Landmarks of a buffered OWA response: pointers into the outbound context's big buffer (or
// null) and unsigned 32-bit byte counts. Workers use them to place their instructions.
class CCommonPointers {
 public:
  CCommonPointers() noexcept = default;
  virtual ~CCommonPointers() = default;

  char* m_pszTop = nullptr;
  char* m_pszBottom = nullptr;
  char* m_pszHeadersBegin = nullptr;
  char* m_pszHeadersEnd = nullptr;
  DWORD m_dwHeadersLength = 0;
  char* m_pszContentLengthHeaderBegin = nullptr;
  char* m_pszContentLengthHeaderEnd = nullptr;
  DWORD m_dwContentLengthHeader = 0;
  char* m_pszMetaTagsBegin = nullptr;  // not reliable: see the filter's page parser
  char* m_pszMetaTagsEnd = nullptr;
  DWORD m_dwMetaTagsLength = 0;
  char* m_pszCommentBegin = nullptr;
  char* m_pszCommentEnd = nullptr;
  DWORD m_dwCommentLength = 0;
  char* m_pszHTMLBegin = nullptr;
  char* m_pszHeadBegin = nullptr;
  char* m_pszHeadEnd = nullptr;
  DWORD m_dwHeadLength = 0;
  char* m_pszBodyBegin = nullptr;
  char* m_pszBodyOnLoad = nullptr;
  char* m_pszBodyEnd = nullptr;
  DWORD m_dwBodyLength = 0;
  char* m_pszScriptInsertionPoint1 = nullptr;  // insert before "</HEAD>"
  char* m_pszScriptInsertionPoint2 = nullptr;  // insert before "<BODY"
};

static_assert(offsetof(CCommonPointers, m_pszTop) == 8);
static_assert(offsetof(CCommonPointers, m_pszBottom) == 16);
static_assert(offsetof(CCommonPointers, m_pszHeadersBegin) == 24);
static_assert(offsetof(CCommonPointers, m_pszHeadersEnd) == 32);
static_assert(offsetof(CCommonPointers, m_dwHeadersLength) == 40);
static_assert(offsetof(CCommonPointers, m_pszContentLengthHeaderBegin) == 48);
static_assert(offsetof(CCommonPointers, m_pszContentLengthHeaderEnd) == 56);
static_assert(offsetof(CCommonPointers, m_dwContentLengthHeader) == 64);
static_assert(offsetof(CCommonPointers, m_pszMetaTagsBegin) == 72);
static_assert(offsetof(CCommonPointers, m_pszMetaTagsEnd) == 80);
static_assert(offsetof(CCommonPointers, m_dwMetaTagsLength) == 88);
static_assert(offsetof(CCommonPointers, m_pszCommentBegin) == 96);
static_assert(offsetof(CCommonPointers, m_pszCommentEnd) == 104);
static_assert(offsetof(CCommonPointers, m_dwCommentLength) == 112);
static_assert(offsetof(CCommonPointers, m_pszHTMLBegin) == 120);
static_assert(offsetof(CCommonPointers, m_pszHeadBegin) == 128);
static_assert(offsetof(CCommonPointers, m_pszHeadEnd) == 136);
static_assert(offsetof(CCommonPointers, m_dwHeadLength) == 144);
static_assert(offsetof(CCommonPointers, m_pszBodyBegin) == 152);
static_assert(offsetof(CCommonPointers, m_pszBodyOnLoad) == 160);
static_assert(offsetof(CCommonPointers, m_pszBodyEnd) == 168);
static_assert(offsetof(CCommonPointers, m_dwBodyLength) == 176);
static_assert(offsetof(CCommonPointers, m_pszScriptInsertionPoint1) == 184);
static_assert(offsetof(CCommonPointers, m_pszScriptInsertionPoint2) == 192);
static_assert(sizeof(CCommonPointers) == 200);

// The request's buffered response, from the send-response notification on.
class COutboundContext {
 public:
  COutboundContext() noexcept = default;
  // Frees the big buffer (delete[]) and lets go of the common pointers.
  virtual ~COutboundContext() {
    delete[] m_pszBigBuffer;
    m_pszBigBuffer = nullptr;
    m_dwBigBufferLength = 0;
  }
  COutboundContext(const COutboundContext&) = delete;
  COutboundContext& operator=(const COutboundContext&) = delete;

  DWORD m_dwBigBufferLength = 0;      // bytes held in the big buffer
  DWORD m_dwRawStatus = 0;            // status of the buffered status line; 999 when invalid
  char* m_pszBigBuffer = nullptr;     // headers and body (new[]); null until the first block
  DWORD m_dwZeroLength = 0;           // 1: Content-Length below 1
  DWORD m_dwChunked = 0;              // 1: Transfer-Encoding "chunked"
  DWORD m_dwRawContentLength = 0;     // Content-Length of the buffered headers
  DWORD m_dwExpectedContentLength = 0;
  DWORD m_dwHeaderSize = 0;           // status line and headers with the blank line
  DWORD m_dwHttpStatus = 0;           // the status reported at send-response
  SwHandle<CCommonPointers> m_CommonPointers;
  DWORD m_dwFullHeaders = 0;          // non-zero once the header block is buffered
  DWORD m_dwSent = 0;                 // non-zero once the response went to the web server
};

static_assert(offsetof(COutboundContext, m_dwBigBufferLength) == 8);
static_assert(offsetof(COutboundContext, m_dwRawStatus) == 12);
static_assert(offsetof(COutboundContext, m_pszBigBuffer) == 16);
static_assert(offsetof(COutboundContext, m_dwZeroLength) == 24);
static_assert(offsetof(COutboundContext, m_dwChunked) == 28);
static_assert(offsetof(COutboundContext, m_dwRawContentLength) == 32);
static_assert(offsetof(COutboundContext, m_dwExpectedContentLength) == 36);
static_assert(offsetof(COutboundContext, m_dwHeaderSize) == 40);
static_assert(offsetof(COutboundContext, m_dwHttpStatus) == 44);
static_assert(offsetof(COutboundContext, m_CommonPointers) == 48);
static_assert(offsetof(COutboundContext, m_dwFullHeaders) == 72);
static_assert(offsetof(COutboundContext, m_dwSent) == 76);
static_assert(sizeof(COutboundContext) == 80);

// A worker's subscription record for the request's URL.
struct CSubscriptionMatch {
  DWORD m_dwSWID = 0;
  std::int32_t m_nType = 0;  // Type of the matched rule or of its matched info element
  SwText m_strPAGE;
  SwText m_strSUBPAGE;
  SwList<SwText> m_CONTENTTYPES;
  bool m_bMatched = false;
};

static_assert(std::is_standard_layout_v<CSubscriptionMatch>);
static_assert(offsetof(CSubscriptionMatch, m_dwSWID) == 0x00);
static_assert(offsetof(CSubscriptionMatch, m_nType) == 0x04);
static_assert(offsetof(CSubscriptionMatch, m_strPAGE) == 0x08);
static_assert(offsetof(CSubscriptionMatch, m_strSUBPAGE) == 0x30);
static_assert(offsetof(CSubscriptionMatch, m_CONTENTTYPES) == 0x58);
static_assert(offsetof(CSubscriptionMatch, m_bMatched) == 0x78);
static_assert(sizeof(CSubscriptionMatch) == 128);

class CDLLContext;
struct CFilterContext;

// The filter's callbacks, one table per request shared by all its CDLLContext records. A slot
// is null until the notification that provides it; check before calling. None throws.
//   WorkerSubmitBufferCommands: merges the worker's list into the request's (0, or 13 for an
//     invalid argument or before the whole response is buffered).
//   WorkerTrace: one line into the filter's trace.
//   WorkerGetProperty / WorkerSetProperty / WorkerRefreshProperty: the user's custom property
//     with that ID, through CDLLContext::m_CustomProperties.
//   WorkerWriteClient: sends *byteCount bytes to the client at once.
using PFN_WorkerSubmitBufferCommands = DWORD (*)(CDLLContext* context, CBufferInstructionList* list);
using PFN_WorkerTrace = void (*)(const char* text);
using PFN_WorkerGetProperty = bool (*)(CDLLContext* context, DWORD propertyId, bool refresh);
using PFN_WorkerSetProperty = bool (*)(CDLLContext* context, DWORD propertyId);
using PFN_WorkerRefreshProperty = bool (*)(CDLLContext* context, DWORD propertyId);
using PFN_WorkerWriteClient = BOOL (*)(CDLLContext* context, void* buffer, DWORD* byteCount);

class CFilterCallbackPrototypes {
 public:
  CFilterCallbackPrototypes() noexcept = default;
  virtual ~CFilterCallbackPrototypes() = default;

  void* m_pReserved08 = nullptr;
  PFN_WorkerSubmitBufferCommands WorkerSubmitBufferCommands = nullptr;
  PFN_WorkerTrace WorkerTrace = nullptr;
  void* m_pReserved20 = nullptr;
  PFN_WorkerGetProperty WorkerGetProperty = nullptr;
  PFN_WorkerSetProperty WorkerSetProperty = nullptr;
  PFN_WorkerRefreshProperty WorkerRefreshProperty = nullptr;
  PFN_WorkerWriteClient WorkerWriteClient = nullptr;
};

static_assert(offsetof(CFilterCallbackPrototypes, m_pReserved08) == 0x08);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerSubmitBufferCommands) == 0x10);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerTrace) == 0x18);
static_assert(offsetof(CFilterCallbackPrototypes, m_pReserved20) == 0x20);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerGetProperty) == 0x28);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerSetProperty) == 0x30);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerRefreshProperty) == 0x38);
static_assert(offsetof(CFilterCallbackPrototypes, WorkerWriteClient) == 0x40);
static_assert(sizeof(CFilterCallbackPrototypes) == 72);

// One worker's record of one request, handed to its HttpFilterProc at every notification the
// worker asked for. The filter writes the fields marked (filter); the worker writes its status,
// the replacement (REPLACE_BUFFER) and, if it likes, the feature number.
class CDLLContext {
 public:
  CDLLContext() noexcept = default;
  virtual ~CDLLContext() = default;
  CDLLContext(const CDLLContext&) = delete;
  CDLLContext& operator=(const CDLLContext&) = delete;

  DWORD m_dwNotificationType = SF_NOTIFY_PREPROC_HEADERS;  // (filter) SF_NOTIFY_* of this call
  DWORD m_dwPadding0C = 0;
  SwText m_strReserved;                                     // not used by the filter
  SwList<CCustomPropertyRecord> m_CustomProperties;         // (filter) the user's custom properties
  DWORD m_dwFeature = 0;                                    // the worker's; only traced
  DWORD m_dwPadding5C = 0;
  std::uint64_t m_nReserved60 = 0;                          // not used by the filter
  DWORD m_dwStatus = CONTROL_NONE;                          // (worker) one of the status codes
  DWORD m_cbReplacement = 0;                                // (worker) bytes at m_pReplacement
  BYTE* m_pReplacement = nullptr;                           // (worker) REPLACE_BUFFER's bytes
  SwHandle<CFilterCallbackPrototypes> m_Callbacks;          // (filter)
  SwHandle<COutboundContext> m_OutboundContext;             // (filter) from send-response on
  SwHandle<CHeadersAndIISVariables> m_HeadersAndVariables;  // (filter)
  SwHandle<CExchangeURLs> m_ExchangeURLs;                   // (filter)
  HTTP_FILTER_CONTEXT* m_pfc = nullptr;                     // (filter) this notification's
  void* m_pNotification = nullptr;                          // (filter) the notification's record
  CFilterContext* m_pFilterContext = nullptr;               // (filter)
  DWORD m_dwServiceWorkerID = 0;                            // (filter)
  std::int32_t m_nCriteriaID = -1;                          // (filter) -1 until authentication
  std::int32_t m_nReservedF8 = -1;                          // not used by the filter
  std::int32_t m_nRuleType = 0;                             // (filter) Type of the subscribing rule
  SwText m_strSessionID;                                    // (filter) filled on first property use
};

static_assert(offsetof(CDLLContext, m_dwNotificationType) == 0x08);
static_assert(offsetof(CDLLContext, m_strReserved) == 0x10);
static_assert(offsetof(CDLLContext, m_CustomProperties) == 0x38);
static_assert(offsetof(CDLLContext, m_dwFeature) == 0x58);
static_assert(offsetof(CDLLContext, m_nReserved60) == 0x60);
static_assert(offsetof(CDLLContext, m_dwStatus) == 0x68);
static_assert(offsetof(CDLLContext, m_cbReplacement) == 0x6C);
static_assert(offsetof(CDLLContext, m_pReplacement) == 0x70);
static_assert(offsetof(CDLLContext, m_Callbacks) == 0x78);
static_assert(offsetof(CDLLContext, m_OutboundContext) == 0x90);
static_assert(offsetof(CDLLContext, m_HeadersAndVariables) == 0xA8);
static_assert(offsetof(CDLLContext, m_ExchangeURLs) == 0xC0);
static_assert(offsetof(CDLLContext, m_pfc) == 0xD8);
static_assert(offsetof(CDLLContext, m_pNotification) == 0xE0);
static_assert(offsetof(CDLLContext, m_pFilterContext) == 0xE8);
static_assert(offsetof(CDLLContext, m_dwServiceWorkerID) == 0xF0);
static_assert(offsetof(CDLLContext, m_nCriteriaID) == 0xF4);
static_assert(offsetof(CDLLContext, m_nReservedF8) == 0xF8);
static_assert(offsetof(CDLLContext, m_nRuleType) == 0xFC);
static_assert(offsetof(CDLLContext, m_strSessionID) == 0x100);
static_assert(sizeof(CDLLContext) == 296);

// The request's state in the filter, reached by workers through CDLLContext::m_pFilterContext.
// No virtual operations: only the filter creates and destroys it. Its members are destroyed in
// the reverse of their order: the subscription records, the SID and user-name texts, the
// common pointers, the instruction list, the outbound context, the Exchange URLs, the
// variables, then the CDLLContext handles. The tokens are not closed here.
struct CFilterContext {
  CFilterContext() noexcept = default;
  CFilterContext(const CFilterContext&) = delete;
  CFilterContext& operator=(const CFilterContext&) = delete;

  BYTE m_bReserved = 0;
  bool m_bHandled = false;  // a worker completed the request or replaced its output
  bool m_bIgnore = false;   // the filter leaves the request alone from now on
  BYTE m_bPadding03 = 0;
  std::int32_t m_nCriteriaID = -1;
  SwList<SwHandle<CDLLContext>> m_DLLContexts;  // one per subscribed worker, in worker order
  SwHandle<CHeadersAndIISVariables> m_HeadersAndVariables;
  SwHandle<CExchangeURLs> m_ExchangeURLs;
  SwHandle<COutboundContext> m_OutboundContext;
  SwHandle<CBufferInstructionList> m_pcobBufferInstructionList;  // from the whole response on
  SwHandle<CCommonPointers> m_CommonPointers;
  HANDLE m_hUserToken = nullptr;           // the web server's; never closed by the filter
  HANDLE m_hDuplicatedUserToken = nullptr; // the context's own; closed at end of request
  BYTE m_bReservedB0 = 0;
  bool m_bProxied = false;                 // came through a proxying server
  SwText m_strUserName;
  SwText m_strUserSID;
  SwList<CSubscriptionMatch> m_SubscriptionMatches;
  bool m_bPageConditions = false;          // a record names both a PAGE and a SUBPAGE
  HTTP_FILTER_RAW_DATA m_HeldRawData{};    // the block held back at send-raw-data
  DWORD m_dwHeldBlocks = 0;

  // The slot of the first worker record of the request with that worker ID, or null.
  SwHandle<CDLLContext>* FindDLLContextSlot(DWORD serviceWorkerId) noexcept {
    for (SwHandle<CDLLContext>& record : m_DLLContexts) {
      if (record && record->m_dwServiceWorkerID == serviceWorkerId) return &record;
    }
    return nullptr;
  }
  // A handle sharing the first worker record with that worker ID; empty when there is none.
  SwHandle<CDLLContext> FindDLLContext(DWORD serviceWorkerId) noexcept {
    SwHandle<CDLLContext>* slot = FindDLLContextSlot(serviceWorkerId);
    return slot != nullptr ? *slot : SwHandle<CDLLContext>();
  }
};

static_assert(offsetof(CFilterContext, m_bReserved) == 0x000);
static_assert(offsetof(CFilterContext, m_bHandled) == 0x001);
static_assert(offsetof(CFilterContext, m_bIgnore) == 0x002);
static_assert(offsetof(CFilterContext, m_nCriteriaID) == 0x004);
static_assert(offsetof(CFilterContext, m_DLLContexts) == 0x008);
static_assert(offsetof(CFilterContext, m_HeadersAndVariables) == 0x028);
static_assert(offsetof(CFilterContext, m_ExchangeURLs) == 0x040);
static_assert(offsetof(CFilterContext, m_OutboundContext) == 0x058);
static_assert(offsetof(CFilterContext, m_pcobBufferInstructionList) == 0x070);
static_assert(offsetof(CFilterContext, m_CommonPointers) == 0x088);
static_assert(offsetof(CFilterContext, m_hUserToken) == 0x0A0);
static_assert(offsetof(CFilterContext, m_hDuplicatedUserToken) == 0x0A8);
static_assert(offsetof(CFilterContext, m_bReservedB0) == 0x0B0);
static_assert(offsetof(CFilterContext, m_bProxied) == 0x0B1);
static_assert(offsetof(CFilterContext, m_strUserName) == 0x0B8);
static_assert(offsetof(CFilterContext, m_strUserSID) == 0x0E0);
static_assert(offsetof(CFilterContext, m_SubscriptionMatches) == 0x108);
static_assert(offsetof(CFilterContext, m_bPageConditions) == 0x128);
static_assert(offsetof(CFilterContext, m_HeldRawData) == 0x130);
static_assert(offsetof(CFilterContext, m_dwHeldBlocks) == 0x148);
static_assert(sizeof(CFilterContext) == 336);

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The three exports of a worker library, as the filter binds them.
extern "C" {
using PFN_SW_GETFILTERVERSION = BOOL (*)(HTTP_FILTER_VERSION* version);
using PFN_SW_HTTPFILTERPROC = DWORD (*)(CDLLContext* context);
using PFN_SW_TERMINATEFILTER = BOOL (*)(DWORD flags);
}
