#include "filter/pipeline/CSendRawDataNotification.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/CImpersonationScope.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "filter/pipeline/BufferInstructions.h"
#include "filter/pipeline/CAuthCompleteNotification.h"
#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/CEndNotifications.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CServiceWorkerList.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/PageParsing.h"
#include "filter/pipeline/RawResponse.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/ResponseRebuild.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/ItemIds.h"
#include "platform/com/Unknown.h"
#include "platform/security/Token.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"

namespace {

constexpr DWORD kDefaultResponseLimit = 1048576;
// The header block may be this long before it is complete, beyond the body's limit.
constexpr DWORD kHeaderRoom = 64 * 1024;

tervalis::FilterRequest& RequestOf(CFilterContext* context) { return *tervalis::FilterRequest::Of(context); }

// The answer goes out from now on, rebuilt or as it came: every later block passes through.
void MarkSent(CFilterContext* context) { RequestOf(context).MarkSent(); }

// Item 21 of the settings the request took at its pre-processing.
DWORD ResponseLimit(CFilterContext* context) {
  std::int32_t limit = static_cast<std::int32_t>(kDefaultResponseLimit);
  if (!tervalis::FilterRequest::Of(context)->Settings().ReadItem(tervalis::item::kLargestResponse, limit)) {
    return kDefaultResponseLimit;
  }
  return limit < 0 ? 0 : static_cast<DWORD>(limit);
}

bool IsUsableToken(HANDLE token) { return token != nullptr && token != INVALID_HANDLE_VALUE; }

std::string Variable(CFilterContext* context, const char* name) {
  return tervalis::VariableOf(tervalis::VariablesOf(context), name);
}

}  // namespace

bool CSendRawDataNotification::PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                      void* notification, DWORD* result) {
  std::string step = " Start ";
  bool whole = false;
  try {
    whole = Process(context, pfc, static_cast<HTTP_FILTER_RAW_DATA*>(notification), result, step);
    LogPrint("NotifySendRawData::PreProcessNotification exited with %d", whole ? 1 : 0);
    return whole;
  } catch (const platform::com::ComError& e) {
    const unsigned hr = static_cast<unsigned>(e.Error());
    LogPrint("SendRawData PreProcessNotification got EXCEPTION HR 0x%x, %s %s", hr, e.what(), step.c_str());
    GetTervalisGeneralSettings()->LogFilterEvent(EVENTLOG_ERROR_TYPE,
                                                 "SendRawData PreProcessNotification got COM EXCEPTION HR 0x%x, %s %s", hr,
                                                 e.what(), step.c_str());
  } catch (const std::exception& e) {
    LogPrint("SendRawData PreProcessNotification exit with std EXCEPTION %d  %s Ret %s %s", 0, e.what(), "false",
             step.c_str());
    GetTervalisGeneralSettings()->LogFilterEvent(
        EVENTLOG_ERROR_TYPE, "SendRawData PreProcessNotification exit with std EXCEPTION Error: %d %s %s", 0, e.what(),
        step.c_str());
  } catch (...) {
    LogPrint("SendRawData PreProcessNotification exit with EXCEPTION %d Ret %s", 0, step.c_str());
    GetTervalisGeneralSettings()->LogFilterEvent(
        EVENTLOG_ERROR_TYPE, "SendRawData PreProcessNotification exit with GE EXCEPTION ERROR: %d %s", 0, step.c_str());
  }
  return false;
}

bool CSendRawDataNotification::Process(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                                       DWORD* result, std::string& step) {
  if (!TakesBlock(context, pfc, raw, result)) return false;
  step = " AppendBlock ";
  const DWORD limit = ResponseLimit(context);
  if (!AppendBlock(context, pfc, raw, result, limit)) return false;

  step = " CheckFullHeaders ";
  bool sendNow = false;
  CheckFullHeaders(context, sendNow);
  if (!sendNow) DropBytesPastTheLength(context);
  if (!sendNow) ReserveKnownBody(context, limit);
  if (!sendNow && !PageWanted(context)) {
    RequestOf(context).LeaveAlone("no worker wants the page");
    sendNow = true;
  }
  bool whole = false;
  if (!sendNow) {
    step = " CheckWholeResponse ";
    whole = CheckWholeResponse(context, sendNow);
  }
  if (!sendNow && whole) {
    step = " GetCommonPointers ";
    sendNow = !PrepareForWorkers(context);
  }
  if (sendNow) {
    SendBuffered(context, raw);
    return false;
  }
  WithholdBlock(context, raw);
  return whole;
}

bool CSendRawDataNotification::TakesBlock(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw,
                                          DWORD* result) {
  if (!CBaseNotification::PreProcessNotification(context, pfc, raw, result)) {
    ReleasePassThroughRequest(context, pfc);
    return false;
  }
  if (raw == nullptr) return false;
  if (context->m_OutboundContext.Get() == nullptr) {
    LogPrint("[CSendRawDataNotification::PreProcessNotification] OutboundContext is NULL doesn't do any processing. ");
    return false;
  }
  if (LogPrintOn()) {  // every raw block passes here: the variables are looked up for the line only
    LogPrint("CSendRawDataNotification::PreProcessNotification URL=<%s> QueryString=<%s> User-Agent=<%s>",
             MaskedUrl(Variable(context, "URL")), MaskedParameters(Variable(context, "QUERY_STRING")),
             Variable(context, "HTTP_USER_AGENT").c_str());
  }
  if (RequestOf(context).AnswerSent()) {
    LogPrint("[CSendRawDataNotification::PreProcessNotification] Already sent a buffer, need to pass remaining buffers "
             "through.");
    *result = SF_STATUS_REQ_NEXT_NOTIFICATION;
    return false;
  }
  // An empty block changes nothing.
  return raw->pvInData != nullptr && raw->cbInData != 0;
}

bool CSendRawDataNotification::AppendBlock(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                           HTTP_FILTER_RAW_DATA* raw, DWORD* result, DWORD limit) {
  tervalis::FilterRequest& request = RequestOf(context);
  COutboundContext* outbound = context->m_OutboundContext.Get();
  const std::uint64_t bound = request.HeadWhole()
                                  ? static_cast<std::uint64_t>(outbound->m_dwHeaderSize) + limit
                                  : static_cast<std::uint64_t>(limit) + kHeaderRoom;
  LogPrint("[AppendBlock] DataToAppendBuffer=%p(hex) dwAppendLength=%d(decimal)", raw->pvInData,
           static_cast<int>(raw->cbInData));
  const tervalis::AppendResult appended = tervalis::AppendToBigBuffer(
      *outbound, raw->pvInData, raw->cbInData,
      static_cast<std::size_t>(std::min<std::uint64_t>(bound, tervalis::kMaxBigBufferLength)));
  LogPrint("[AppendBlock] Ends.  Returning buffer %p.  rc=%d", static_cast<void*>(outbound->m_pszBigBuffer),
           appended == tervalis::AppendResult::Appended ? 1 : 0);
  switch (appended) {
    case tervalis::AppendResult::Appended:
      return true;
    case tervalis::AppendResult::Empty:  // TakesBlock let no empty block by
      return false;
    case tervalis::AppendResult::TooLarge:
      LogPrint("[NotifySendRawData] The buffered response passed the limit <%d>; released as it stands.",
               static_cast<int>(limit));
      ReleaseHeldAndPass(context, pfc, result);
      return false;
    case tervalis::AppendResult::NoMemory:
      LogPrint("[NotifySendRawData] CRITICAL ERROR AppendBlock failed");
      request.LeaveAlone("no memory for the next block");
      ReleaseHeldAndPass(context, pfc, result);
      return false;
  }
  return false;
}

void CSendRawDataNotification::DropBytesPastTheLength(CFilterContext* context) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  if (!RequestOf(context).HeadWhole() || (outbound->m_dwChunked & 0xFF) != 0) return;
  const std::uint64_t framed = static_cast<std::uint64_t>(outbound->m_dwHeaderSize) + outbound->m_dwExpectedContentLength;
  if (outbound->m_dwBigBufferLength <= framed) return;
  LogPrint("[NotifySendRawData] %d bytes past the Content-Length <%d> are dropped",
           static_cast<int>(outbound->m_dwBigBufferLength - framed),
           static_cast<int>(outbound->m_dwExpectedContentLength));
  tervalis::ShortenBigBuffer(*outbound, static_cast<std::size_t>(framed));
}

void CSendRawDataNotification::ReserveKnownBody(CFilterContext* context, DWORD limit) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  if (!RequestOf(context).HeadWhole() || (outbound->m_dwChunked & 0xFF) != 0 ||
      outbound->m_dwExpectedContentLength == 0) {
    return;
  }
  const std::uint64_t whole = static_cast<std::uint64_t>(outbound->m_dwHeaderSize) + outbound->m_dwExpectedContentLength;
  if (whole <= static_cast<std::uint64_t>(outbound->m_dwHeaderSize) + limit) {
    tervalis::ReserveBigBuffer(*outbound, static_cast<std::size_t>(whole));
  }
}

bool CSendRawDataNotification::PageWanted(CFilterContext* context) {
  if (!RequestOf(context).HeadWhole() || !context->m_bPageConditions) return true;
  const COutboundContext* outbound = context->m_OutboundContext.Get();
  return CheckOwaPageSubscribtionMatch(context, outbound->m_pszBigBuffer, outbound->m_dwBigBufferLength);
}

bool CSendRawDataNotification::PrepareForWorkers(CFilterContext* context) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  CCommonPointers* pointers = new (std::nothrow) CCommonPointers();
  SwHandle<CCommonPointers> handle;
  if (pointers != nullptr) {
    try {
      handle = SwHandle<CCommonPointers>(pointers);
    } catch (const std::bad_alloc&) {
      pointers = nullptr;
    }
  }
  if (pointers == nullptr) {
    LogPrint("SendRawData::PreprocessNotification allocation of CCommonPointers failed");
    GetTervalisGeneralSettings()->LogFilterErrorEvent(
        0, EVENTLOG_WARNING_TYPE,
        "Out of Memory in SendRawData::PreprocessNotification  allocation of CCommonPointers failed %d", 0);
    return false;
  }
  tervalis::GetCommonPointers(*pointers, outbound->m_pszBigBuffer, outbound->m_dwBigBufferLength);
  context->m_CommonPointers = handle;
  outbound->m_CommonPointers = handle;
  context->m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
  return true;
}

void CSendRawDataNotification::WithholdBlock(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw) {
  tervalis::FilterRequest& request = RequestOf(context);
  if (!request.Hold(*raw)) return;
  raw->pvInData = nullptr;
  raw->cbInData = 0;
  raw->cbInBuffer = 0;
  LogPrint("NotifySendRawData::SendRawData Clear the IIS block! Iteration: %d",
           static_cast<int>(request.HeldBlocks()));
}

void CSendRawDataNotification::ReleaseHeldAndPass(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, DWORD* result) {
  // What was withheld goes out first, then this block as it stands: nothing is lost.
  if (!RequestOf(context).LetHeldGo(pfc, "[NotifySendRawData]")) MarkSent(context);
  *result = SF_STATUS_REQ_NEXT_NOTIFICATION;
}

void CSendRawDataNotification::SendBuffered(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  // Released once: every later block of the response passes through.
  MarkSent(context);
  if (RequestOf(context).HeldBlocks() > 0) {
    raw->pvInData = outbound->m_pszBigBuffer;
    raw->cbInData = outbound->m_dwBigBufferLength;
    raw->cbInBuffer = outbound->m_dwBigBufferLength;
  }
  LogPrint("NotifySendRawData::SendRawData Send the block to client! %p length %d, SendRawData class: %d", raw->pvInData,
           static_cast<int>(raw->cbInData), static_cast<int>(m_dwNotificationType));
}

bool CSendRawDataNotification::CheckFullHeaders(CFilterContext* context, bool& sendNow) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  const char* buffer = outbound->m_pszBigBuffer;
  const DWORD length = outbound->m_dwBigBufferLength;
  // The head is whole once the blank line that ends it is buffered, and only then: a head cut
  // short may show any line, "Content-Length: 0" too. It is judged once, when it becomes whole:
  // what follows is body, and searching the growing buffer again at every block would cost each
  // block the whole response. Until then each block's search goes on from where the last one
  // stopped (FindHeadEnd), so a head that never ends costs one pass, not one per block.
  tervalis::FilterRequest& request = RequestOf(context);
  if (request.HeadWhole()) return true;
  LogPrint("[NotifySendRawData] Step2: Check for full headers");
  const std::size_t headEnd = tervalis::FindHeadEnd(*outbound);
  if (headEnd == 0) return true;
  request.MarkHeadWhole();
  // The head's size, up to and with its blank line.
  LogPrint("[CSendRawDataNotification::CheckFullHeaders] SubStep1: now with full headers, get headers size.");
  outbound->m_dwHeaderSize = static_cast<DWORD>(headEnd);
  LogPrint("[NotifySendRawData] Headers size is %d bytes including terminating double crlf (if present)",
           static_cast<int>(outbound->m_dwHeaderSize));
  // The status line decides whether there is a body to hold at all.
  if (outbound->m_dwRawStatus == 0) {
    outbound->m_dwRawStatus = tervalis::ParseRawStatus(buffer, length);
    LogPrint("[NotifySendRawData] Raw http status is %d", static_cast<int>(outbound->m_dwRawStatus));
  }
  const DWORD status = outbound->m_dwRawStatus;
  if (status < 200 || status == 204 || status == 304) {
    // A head that frames no body (an interim head, "no content", "not modified"): nothing behind
    // it is part of the answer, so there is nothing to buffer or rebuild. It goes out as it came;
    // the web server sends none of the bytes behind it.
    LogPrint("[NotifySendRawData] Status %d frames no body.  Let through.", static_cast<int>(status));
    sendNow = true;
    MarkSent(context);
  } else if (status == 999) {
    LogPrint("[NotifySendRawData] Detected invalid http status.  Do not modify, let through.");
    sendNow = true;
    MarkSent(context);
  }
  if (sendNow) return true;
  // The head as buffered frames the body, whatever send response saw in its headers: a body
  // read by the wrong framing (chunks where a length frames it, or the reverse) would be taken
  // for whole too early or never, and the rebuild would announce a body it cut.
  const bool chunked = tervalis::HeadIsChunked(outbound->m_pszBigBuffer, outbound->m_pszBigBuffer + outbound->m_dwHeaderSize);
  if (chunked != ((outbound->m_dwChunked & 0xFF) != 0)) {
    LogPrint("[NotifySendRawData] The buffered head is %s, send response saw it otherwise; the head's framing holds",
             chunked ? "chunked" : "not chunked");
    outbound->m_dwChunked = (outbound->m_dwChunked & ~DWORD{0xFF}) | (chunked ? 1u : 0u);
  }
  // The Content-Length of the header block.
  int value = -1;
  const bool found = tervalis::FindRawContentLength(buffer, outbound->m_dwHeaderSize, value);
  LogPrint("Raw content length  {-1 = Not Found} header: <%d>", found ? value : -1);
  if (!found) {
    LogPrint("No ContentHeader in SendRawData CheckFullHeaders");
    if ((outbound->m_dwChunked & 0xFF) == 0) {
      // Neither a length nor chunks: the body ends when the server closes the connection, so
      // the response can never be known whole. Rebuilding it at the end of its headers would
      // announce a length that cuts the body off; it goes out as it came.
      LogPrint("[NotifySendRawData] Body length unknown (no Content-Length, not chunked).  Let through.");
      sendNow = true;
      MarkSent(context);
    }
    return true;
  }
  // The head's own length is the one the body is held to, whatever send response saw.
  outbound->m_dwRawContentLength = static_cast<DWORD>(value);
  if (outbound->m_dwRawContentLength == outbound->m_dwExpectedContentLength) {
    LogPrint("[SF_NOTIFY_SENDRAWDATA] Raw content length matches response header content length.  %d", value);
  } else {
    LogPrint("[SF_NOTIFY_SENDRAWDATA] Raw content length doesn't match sendresponse content length.  Raw=<%d> RspHdr=<%d>",
             value, static_cast<int>(outbound->m_dwExpectedContentLength));
    outbound->m_dwExpectedContentLength = outbound->m_dwRawContentLength;
    if (outbound->m_dwExpectedContentLength == 0) {
      LogPrint("[SF_NOTIFY_SENDRAWDATA] Content length is 0, nothing to modify");
      sendNow = true;
      return true;
    }
  }
  // A body longer than the limit is never buffered whole.
  const DWORD limit = ResponseLimit(context);
  if (value < 0 || outbound->m_dwRawContentLength > limit) {
    LogPrint("[SF_NOTIFY_SENDRAWDATA] Raw content length <%d> is larger than our limit <%d>.  Let through.", value,
             static_cast<int>(limit));
    sendNow = true;
  }
  return true;
}

bool CSendRawDataNotification::CheckWholeResponse(CFilterContext* context, bool& sendNow) {
  COutboundContext* outbound = context->m_OutboundContext.Get();
  LogPrint("[NotifySendRawData] Step3: Check for whole response.");
  if (!RequestOf(context).HeadWhole()) return false;
  if ((outbound->m_dwChunked & 0xFF) != 0) {
    LogPrint("[NotifySendRawData] Data is chunked, so verify whole chunk");
    bool complete = false;
    if (!tervalis::VerifyCompleteChunk(*outbound, complete)) {
      LogPrint("[NotifySendRawData] Verify failed with format problem.  Just send the chunk that we have.");
      sendNow = true;
      MarkSent(context);
      return false;
    }
    return complete;
  }
  const std::uint64_t needed =
      static_cast<std::uint64_t>(outbound->m_dwHeaderSize) + outbound->m_dwExpectedContentLength;
  if (outbound->m_dwBigBufferLength >= needed) {
    LogPrint(
        "[NotifySendRawData] Data is not chunked, buffer length %d meets content length %d so we have whole buffer "
        "Header size: %d, ",
        static_cast<int>(outbound->m_dwBigBufferLength), static_cast<int>(outbound->m_dwExpectedContentLength),
        static_cast<int>(outbound->m_dwHeaderSize));
    return true;
  }
  LogPrint("[NotifySendRawData] Data is not chunked, but we haven't received enough data.");
  return false;
}

bool CSendRawDataNotification::CheckOwaPageSubscribtionMatch(CFilterContext* context, const char* buffer,
                                                             DWORD length) {
  // Only a page some worker took by its page or sub-page is asked about.
  if (context == nullptr || buffer == nullptr || length == 0 || !RequestOf(context).Proceeds() ||
      !context->m_bPageConditions) {
    return true;
  }
  // The page's own names, from its comments. Asked again after every block: over the big buffer the searches go on from where the
  // last block's ended, so that a large page is not searched from its top each time.
  tervalis::PageCommentScans fresh;
  tervalis::PageCommentScans* scans = nullptr;
  if (COutboundContext* outbound = context->m_OutboundContext.Get();
      outbound != nullptr && buffer == outbound->m_pszBigBuffer && length == outbound->m_dwBigBufferLength) {
    scans = tervalis::PageScans(*outbound);
  }
  if (scans == nullptr) scans = &fresh;
  std::string page, subPage;
  const bool havePage =
      tervalis::ParseTemplateFrom(scans->page, buffer, length, "<!-- OwaPage =", page) && !page.empty();
  const bool haveSubPage =
      tervalis::ParseTemplateFrom(scans->subPage, buffer, length, "<!-- OwaSubPage =", subPage) && !subPage.empty();
  // A worker whose page or sub-page is not this page's leaves the request.
  if (havePage || haveSubPage) {
    for (const CSubscriptionMatch& match : context->m_SubscriptionMatches) {
      if (!match.m_bMatched || (match.m_strPAGE.Empty() && match.m_strSUBPAGE.Empty())) continue;
      SwHandle<CDLLContext>* record = tervalis::FindDLLContext(context, match.m_dwSWID);
      if (record == nullptr || !*record) continue;
      CDLLContext& dll = *record->Get();
      if (dll.m_dwStatus == CONTROL_NONE) {
        if (!match.m_strPAGE.Empty() && !quodeck::EqualsNoCase(match.m_strPAGE.View(), page)) {
          dll.m_dwStatus = IGNORE_REQUEST;
        }
        if (dll.m_dwStatus == CONTROL_NONE && !match.m_strSUBPAGE.Empty() &&
            !quodeck::EqualsNoCase(match.m_strSUBPAGE.View(), subPage)) {
          dll.m_dwStatus = IGNORE_REQUEST;
        }
      }
      LogPrint(
          "CSendRawDataNotification::CheckOwaPageSubscribtionMatch SWID: %d SubScribed: %s, Page: %s, SubPage: %s, "
          "OWAPageTemplate: %s, OWAPageSubTemplate: %s",
          static_cast<int>(match.m_dwSWID), dll.m_dwStatus == CONTROL_NONE ? "Y" : "N", match.m_strPAGE.CStr(),
          match.m_strSUBPAGE.CStr(), page.c_str(), subPage.c_str());
    }
  }
  // The page goes on while any worker is still in the request.
  for (const SwHandle<CDLLContext>& record : context->m_DLLContexts) {
    if (record && record->m_dwStatus == CONTROL_NONE) {
      LogPrint("CSendRawDataNotification::CheckOwaPageSubscribtionMatch At least SWID: %d SubScribed: %s",
               static_cast<int>(record->m_dwServiceWorkerID), "Y");
      return true;
    }
  }
  LogPrint("CSendRawDataNotification::CheckOwaPageSubscribtionMatch No SW are interested anymore in this request");
  return false;
}

bool CSendRawDataNotification::SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) {
  if (!record) return true;
  record->m_OutboundContext = context->m_OutboundContext;
  if (record->m_Callbacks) CCalbacksSW::SetCallbacks(*record->m_Callbacks.Get(), SF_NOTIFY_SEND_RAW_DATA);
  return true;
}

DWORD CSendRawDataNotification::CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc,
                                                   void* notification) {
  DWORD result = SF_STATUS_REQ_NEXT_NOTIFICATION;
  if (context == nullptr) return result;
  HANDLE token = context->m_hDuplicatedUserToken;
  if (!IsUsableToken(token)) {
    // Workers act for the user: without the user's identity none runs.
    LogPrint("CSendRawDataNotification::CallServiceWorkers no user token; no service worker is called");
  } else {
    // A revert that fails ends the process: the thread would serve the next request as the user.
    CImpersonationScope user(token, false, &tervalis::RevertFailed);
    if (user.Error() != 0) {
      LogPrintError(user.Error(),
                    "CSendRawDataNotification::CallServiceWorkers SetThreadToken failed %d; no service worker is called",
                    static_cast<int>(user.Error()));
    } else {
      result = CBaseNotification::CallServiceWorkers(context, pfc, notification);
    }
  }
  // The raw-data step is the last one that needs the user's identity.
  tervalis::CloseDuplicatedToken(*context);
  return result;
}

void CSendRawDataNotification::CheckReplaceBuffer(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw, bool& replaced) {
  replaced = false;
  if (m_pHost == nullptr || raw == nullptr) return;
  for (const auto& worker : m_pHost->m_vecServiceWorkers) {
    if (!worker || (worker->m_dwNotificationMask & SF_NOTIFY_SEND_RAW_DATA) == 0) continue;
    SwHandle<CDLLContext>* record = tervalis::FindDLLContext(context, worker->m_dwID);
    if (record == nullptr || !*record || (*record)->m_dwStatus != REPLACE_BUFFER) continue;
    CDLLContext& dll = *record->Get();
    raw->pvInData = dll.m_pReplacement;
    raw->cbInData = dll.m_cbReplacement;
    raw->cbInBuffer = dll.m_cbReplacement;
    COutboundContext* outbound = context->m_OutboundContext.Get();
    if (GetTervalisGeneralSettings()->m_dwOSMajorVersion == 6 && outbound != nullptr) {
      // The filter keeps the buffer alive until the request's state goes, and frees it then.
      delete[] outbound->m_pszBigBuffer;
      outbound->m_pszBigBuffer = reinterpret_cast<char*>(dll.m_pReplacement);
      outbound->m_dwBigBufferLength = dll.m_cbReplacement;
      dll.m_pReplacement = nullptr;
      dll.m_cbReplacement = 0;
    }
    LogPrint("Replacing buffer for Service Worker %s buffer to replace.", worker->m_strName.c_str());
    replaced = true;
    return;
  }
}

bool CSendRawDataNotification::EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT*, void* notification,
                                                 DWORD*) {
  auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(notification);
  COutboundContext* outbound = context != nullptr ? context->m_OutboundContext.Get() : nullptr;
  if (outbound == nullptr || raw == nullptr) return true;
  // A worker's replacement buffer goes out instead of the response; nothing is rebuilt.
  bool replaced = false;
  CheckReplaceBuffer(context, raw, replaced);
  if (replaced) {
    MarkSent(context);
    LogPrint("IIS already has replacement block!");
    LogPrint("Send the block to client! %p length %d", raw->pvInData, static_cast<int>(raw->cbInData));
    return true;
  }
  // The rebuild: for instructions, and always for an un-chunked body, whose framing headers
  // must go.
  LogPrint("Getting pMyContext->m_pcobBufferInstructionList");
  const bool unchunked = (outbound->m_dwChunked & 0xFF) != 0;
  bool rebuild = unchunked;
  if (context->m_pcobBufferInstructionList) {
    tervalis::RemoveDuplicateInstructions(*context);
    const std::uint64_t count = context->m_pcobBufferInstructionList->Size();
    LogPrint("Getting count of BIL %lu", static_cast<unsigned long>(count));
    rebuild = rebuild || count != 0;
  }
  if (rebuild) {
    try {
      if (!context->m_pcobBufferInstructionList) {
        context->m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
      }
      DWORD rc = tervalis::BuildBlock(*context);
      LogPrint("BuildBlock returned %d", static_cast<int>(rc));
      if (rc == SW_RESULT_INVALID_DATA && unchunked) {
        // The workers' instructions were refused; the framing is fixed all the same.
        context->m_pcobBufferInstructionList->Clear();
        rc = tervalis::BuildBlock(*context);
        LogPrint("BuildBlock returned %d", static_cast<int>(rc));
      }
    } catch (const std::bad_alloc&) {
      LogPrint("SendRawData EndOfNotification out of memory for the instruction list; the response goes as it stands");
    }
  }
  // The answer, rebuilt or as buffered, goes out in this block; later blocks pass.
  SendBuffered(context, raw);
  LogPrint(
      "Send the block to client! Total length %d Significant %d, Header size: %d Content-Length: %d, SendRawCalls: %d",
      static_cast<int>(outbound->m_dwBigBufferLength), static_cast<int>(raw->cbInData),
      static_cast<int>(outbound->m_dwHeaderSize), static_cast<int>(outbound->m_dwExpectedContentLength),
      static_cast<int>(RequestOf(context).HeldBlocks()));
  return true;
}

bool CSendRawDataNotification::ReleasePassThroughRequest(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc) {
  if (context == nullptr) return false;
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  if (settings->m_vecPassThroughUrls.empty()) return false;
  std::string url;
  if (!tervalis::LookupVariable(context->m_HeadersAndVariables.Get(), "HTTP_URL", url)) return false;
  const ci_string text(url.c_str());
  bool passThrough = false;
  for (const ci_string& fragment : settings->m_vecPassThroughUrls) {
    if (!fragment.empty() && text.find(fragment) != ci_string::npos) {
      passThrough = true;
      break;
    }
  }
  if (!passThrough) return false;
  // The request ends here; what it held of the answer goes out first, unchanged.
  if (pfc == nullptr || pfc->pFilterContext != context) return false;
  tervalis::FilterRequest::Finish(pfc, "pass-through URL");
  return true;
}
