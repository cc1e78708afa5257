// Send raw data: the response's bytes as they go out, block by block. For a request whose
// response the send-response step kept (it made the request's COutboundContext), every block is
// withheld and appended to the outbound context's big buffer until the whole response is there
// (the headers and Content-Length bytes of body, or a chunked body up to its last chunk, then
// un-chunked in place). Only then are the subscribed workers called, under the user's token;
// they read the big buffer and submit buffer instructions. The response is then rebuilt once
// (ResponseRebuild.h), or replaced by a worker's REPLACE_BUFFER, and handed to the web server in
// place of the last block. Every later block passes through untouched.
//
// Released unchanged without calling a worker (what was withheld goes out in the current
// block): status 100, an invalid status line, Content-Length 0, a chunk format error, a webmail
// page no subscribed worker wants, a response growing past item 21 of the filter settings (the
// largest body that may be buffered, 1048576 by default; the bytes past the header block count,
// chunk framing included; the block that would pass it is not buffered: the bytes withheld so
// far are written first, then the block passes), and a block that cannot be appended for want
// of memory (likewise). An empty block changes nothing. No worker runs without the user's
// duplicated token; the token is closed after the workers ran.
//
// The object holds no request state: the request's tervalis::FilterRequest holds it (the stage of
// the answer: Buffering while blocks are withheld, Sent once it went out; the disposition; the
// held blocks; whether the head is whole), with the records of its CFilterContext (the
// instruction list, the common pointers) and its COutboundContext (the big buffer).
#pragma once

#include <string>

#include "filter/pipeline/CBaseNotification.h"

class CSendRawDataNotification : public CBaseNotification {
 public:
  explicit CSendRawDataNotification(CServiceWorkerList* host) noexcept
      : CBaseNotification(host, SF_NOTIFY_SEND_RAW_DATA) {}

  // Appends the block and decides what goes out now; true only when the whole response is
  // buffered, this block withheld, and the workers are to be called. No exception leaves.
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Shares the request's outbound context with the record and sets the raw-data callbacks in
  // the request's table (buffer commands and properties on, WriteClient off). True.
  bool SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) override;
  // The base loop with the request's duplicated token on the thread; without a usable token
  // no worker is called. The token is closed and cleared afterwards either way. A revert that
  // fails ends the process after an event.
  DWORD CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification) override;
  // A worker's replacement buffer, else the rebuild (always for an un-chunked response, so its
  // framing headers are right), then the big buffer goes out in this block; the answer is
  // Sent. *result stays what the worker loop returned. True.
  bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                         DWORD* result) override;

  // Once the header block is buffered (its blank line in the buffer: a head cut before it is not
  // whole, whatever lines it shows): header size, raw status, raw Content-Length, judged once,
  // at the block that completes the head. Sets `sendNow` to release the buffered bytes at once
  // (status 100, an invalid status line, Content-Length 0 or above item 21). Always true.
  bool CheckFullHeaders(CFilterContext* context, bool& sendNow);
  // Is the whole response buffered? A chunk format error sets `sendNow` and the answer is Sent.
  bool CheckWholeResponse(CFilterContext* context, bool& sendNow);
  // With the page-conditions flag: the webmail page ("<!-- OwaPage =") and sub-page
  // ("<!-- OwaSubPage =") in the `length` bytes at `buffer` set the records of workers whose
  // PAGE or SUBPAGE differ to IGNORE_REQUEST. False when no worker of the request is left.
  bool CheckOwaPageSubscribtionMatch(CFilterContext* context, const char* buffer, DWORD length);
  // The first loaded raw-data worker whose record has REPLACE_BUFFER: its buffer goes out in this
  // block (`replaced`). Under the integrated pipeline (operating-system major version 6) the
  // buffer becomes the big buffer, which the filter frees with delete[].
  void CheckReplaceBuffer(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw, bool& replaced);
  // For a request that no longer proceeds and whose "HTTP_URL" holds a pass-through fragment:
  // finishes it early (FilterRequest::Finish). True when finished.
  bool ReleasePassThroughRequest(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc);

 private:
  // The raw-data steps below, in their order; `step` names the step reached (for the trace of
  // an exception). The result is PreProcessNotification's.
  bool Process(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD* result,
               std::string& step);
  // Is the block one the filter buffers? False for a request the base loop no longer calls
  // workers for (a pass-through one is finished here), a request without an outbound context,
  // an answer already Sent (*result then lets later blocks pass), and an empty block.
  bool TakesBlock(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD* result);
  // Appends the block to the big buffer within the bound: item 21 (`limit`) counts the bytes
  // past the header block once it is whole, and the header block may take kHeaderRoom more
  // before that. False when the buffer could not take it: past the bound, or no memory (the
  // request is then left alone); either way what was held and this block go out as they are.
  bool AppendBlock(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, DWORD* result,
                   DWORD limit);
  // Bytes past the Content-Length are no part of this answer (a second answer behind it, say):
  // once the head is whole they never stay in the buffered one, whichever block brought them,
  // so neither the workers nor the rebuilt answer see them. The host drops any that pass later.
  void DropBytesPastTheLength(CFilterContext* context);
  // A body of known length within the bound gets room for all of it now, so the blocks still
  // to come are appended without growing and copying what is held again.
  void ReserveKnownBody(CFilterContext* context, DWORD limit);
  // With a whole head and page conditions: does a worker still want the page? True otherwise.
  bool PageWanted(CFilterContext* context);
  // The whole response's landmarks and an empty instruction list for the workers. False when
  // they could not be allocated (event written): the response then goes out as it is.
  bool PrepareForWorkers(CFilterContext* context);
  // Withholds the block: the web server sends nothing of it now.
  void WithholdBlock(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw);
  // A block the buffer cannot take (past the limit, or no memory): the answer is Sent, the
  // withheld bytes are written to the client first and this block then passes as it stands.
  void ReleaseHeldAndPass(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, DWORD* result);
  // Sends what is buffered in place of this block when blocks were withheld; else leaves the block.
  void SendBuffered(CFilterContext* context, HTTP_FILTER_RAW_DATA* raw);
};
