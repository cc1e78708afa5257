// One request as the host runs it between the filters, the login, the extension and the client:
// it keeps the request's facts (the server variables), raises the filter notifications, and
// turns what a module writes into the answer on the wire. No sockets: the answer goes out
// through a net::ResponseChannel, which the tests replace with a recording one.
//
// The answer, whoever makes it:
//   - a head (SendHead: status, reason, header fields) gets the headers the filters added
//     (AddResponseHeaders) and goes through the filters' SEND_RESPONSE once, where they read and
//     change its fields and status; it is then framed by the host: the connection is kept
//     only when the head frames its body (FramedBodyLength: a Content-Length, or a 204 or 304,
//     which have none; never a 1xx; the host adds no length: a module that sends none answers
//     with "Connection: close") and the client keeps it; every head gets
//     "X-Content-Type-Options: nosniff" unless it names that field itself;
//   - then body bytes (SendBody); the head and every body block pass the filters' SEND_RAW_DATA
//     as they go out, and go out as the filters left them (an emptied block is withheld); with
//     no filter loaded, a head waits for the first body bytes (or Complete) and leaves with
//     them in one write, so a client gone shows only at that write;
//   - raw bytes (WriteRaw) written before any head are the module's own head and body: the head
//     is read from them (status line and fields) and then sent as above;
//   - Complete ends it once: nothing sent yet gives an empty answer with the given status;
//     END_OF_REQUEST is raised while the answer is still open (a filter's WriteClient there
//     reaches the client); the channel is finished: kept only when the head promised it (above)
//     and the bytes that went out, whoever wrote them, frame themselves (SentAnswer.h): a filter
//     that rebuilt the answer with a Content-Length that says what it sent keeps the connection,
//     one whose bytes no longer match the head's length closes it, as does a client gone.
// A filter's own answer (SF_REQ_SEND_RESPONSE_HEADER, then WriteClient) bypasses the response
// notifications; a head that says nothing of its length is held until the notification ends
// and then framed with the length of what the filter wrote meanwhile ("Content-Length: 0" for a
// bare redirect), so the connection may be kept. Raw bytes a filter writes before any head are
// its own whole answer: the host adds only "X-Content-Type-Options: nosniff" to its head (held
// until the head is whole) and closes the connection after it.
// No byte the head on the wire does not frame reaches the client (SentAnswer::Admit): none after
// a 204 or 304 head or a 1xx one (the host performs no protocol switch), none past a
// Content-Length, none after the head of the answer to a HEAD request, whoever wrote them (the
// module, a filter's rebuild or its WriteClient). A second answer written behind the first would
// otherwise reach a client that pipelines as the answer to its next request. Such bytes are
// dropped, logged once per request (a warning of the event source "isapi-host", event id 2, at
// Complete) and the connection closes after the answer.
// While a filter notification runs, the variables a filter reads follow the request head as the
// filters leave it (headers, HTTP_URL, and URL and QUERY_STRING through the router).
// Thread-safety: SendHead, SendBody, WriteRaw and Complete may come from any thread; they are
// serialised, so a request's notifications never overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/isapi/FilterChain.h"
#include "host/isapi/ResponseText.h"
#include "host/isapi/SentAnswer.h"
#include "host/isapi/ServerVariables.h"
#include "host/net/HttpMessage.h"

namespace host::isapi {

// Counts the tests read: heads sent to clients and requests completed.
struct HostStats {
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> completions{0};
};

// Where a request's answer is. It only moves forward, and only along these transitions:
//   Open              -> CollectingRawHead  raw bytes began a head that is not complete yet
//   Open              -> HeadSent           a head went out: the module's, the host's own (an
//                                           empty one at Complete), or a filter's own answer (its
//                                           head with a length, or WriteClient bytes before any
//                                           head)
//   Open              -> HoldingFilterHead  a filter's own head without a length waits for the
//                                           end of its notification
//   CollectingRawHead -> HeadSent           the raw head is complete, or no HTTP head, or
//                                           malformed or cut short by Complete (a 500 instead);
//                                           or a filter answered itself (the partial head is
//                                           dropped)
//   CollectingRawHead -> HoldingFilterHead  a filter's own head without a length (the partial
//                                           head is dropped)
//   HoldingFilterHead -> HeadSent           the notification ended (the head is framed with what
//                                           the filter wrote) or the filter wrote too much to hold
//   HeadSent          -> Broken             the client is gone, a filter failed or ended the
//                                           request while the answer went out, or the module's
//                                           raw head was malformed: nothing more goes out
//   HeadSent, Broken  -> Completed          Complete, after END_OF_REQUEST
enum class AnswerState : std::uint8_t { Open, CollectingRawHead, HoldingFilterHead, HeadSent, Broken, Completed };

// Whether `from` -> `to` is one of the transitions above.
constexpr bool IsAnswerTransition(AnswerState from, AnswerState to) {
  using enum AnswerState;
  switch (from) {
    case Open: return to == CollectingRawHead || to == HoldingFilterHead || to == HeadSent;
    case CollectingRawHead: return to == HoldingFilterHead || to == HeadSent;
    case HoldingFilterHead: return to == HeadSent;
    case HeadSent: return to == Broken || to == Completed;
    case Broken: return to == Completed;
    case Completed: return false;
  }
  return false;
}

class HostRequest final : public FilterRequestHost {
 public:
  // `filters` may be null (no filter loaded); it must outlive this request (it is the
  // connection's, and a connection is not ended while a request is in flight).
  HostRequest(RequestFacts facts, net::ResponseChannelPtr channel, FilterConnection* filters, HostStats& stats);
  ~HostRequest();  // completes a request nobody completed (with a close)

  RequestFacts& Facts() { return facts_; }
  const RequestFacts& Facts() const { return facts_; }
  // The login's token: the host's own, which the extension runs as (never handed to a filter).
  void SetUserToken(HANDLE token) { userToken_ = token; }
  HANDLE HostToken() const { return userToken_; }

  // Maps a request target to the path and query the modules see (URL, QUERY_STRING); false for
  // a target that maps to none. Set before the first notification.
  using Router = std::function<bool(std::string_view target, std::string& path, std::string& query)>;
  void SetRouter(Router router) { router_ = std::move(router); }

  // The filter notifications before the answer; the head is the request's, the filters may
  // change it, and the request's facts follow it afterwards (URL and QUERY_STRING through the
  // router). Outcome Continue when no filter is loaded.
  FilterOutcome PreprocHeaders(RequestHead& head);
  FilterOutcome AuthComplete(RequestHead& head);

  // See above. False when the client is gone (or a filter failed): nothing more goes out.
  // SendHead a second time, or after raw bytes started a head, fails too (`already` set).
  bool SendHead(ResponseHead head, bool* already = nullptr);
  bool SendBody(std::string_view bytes);
  bool WriteRaw(std::string_view bytes);
  // A whole answer of the host's own (errors, static files, 401), then Complete. Taken: with
  // filters loaded, the body is the block they see (no copy of it is made).
  void Answer(net::HttpResponse response);
  // Ends the request (see above); `status` is the empty answer's when nothing was sent;
  // `forceClose` closes the connection in any case. Later calls do nothing.
  void Complete(unsigned status = 200, bool forceClose = false);

  // Readable from any thread; a snapshot that the answer's own thread may move on at once.
  AnswerState State() const { return state_.load(); }
  bool HeadSent() const {
    const AnswerState state = State();
    return state != AnswerState::Open && state != AnswerState::CollectingRawHead;
  }
  bool Completed() const { return State() == AnswerState::Completed; }

  // The variable as the extension reads it (ServerVariables.h).
  bool ExtensionVariable(const std::string& name, std::string& value);

  // FilterRequestHost. UserToken gives the filters a handle of their own to the login's token,
  // one per request, closed by the host after END_OF_REQUEST: a filter that closes it (which it
  // must not) takes nothing from the host or from the user's later requests.
  bool ServerVariable(const std::string& name, std::string& value) override;
  bool WriteDirect(const void* data, std::size_t size) override;
  bool SendHeadDirect(const std::string& status, const std::string& headerText) override;
  HANDLE UserToken() override;

 private:
  FilterOutcome Notify(RequestHead& head, bool preproc);
  // The answer's one way to move: from `from` to `to`, one of AnswerState's transitions. False,
  // and no move, when the answer is not at `from` or the move is not one of them. Under mutex_.
  bool Transition(AnswerState from, AnswerState to);
  // The client is gone or a filter failed: HeadSent -> Broken (already Broken stays so).
  void BreakLocked();
  // The facts of the head a notification is changing (or has changed).
  void Follow(const RequestHead& head);
  // Sends a filter's own head and the body bytes written with it.
  bool SendFilterHeadLocked(ResponseHead head, std::string_view body);
  // Frames and sends a filter's head that waited for the end of its notification.
  void FlushHeldHeadLocked();
  // `body`: bytes that go out in the same block (only when no filter is loaded).
  bool SendHeadLocked(ResponseHead head, std::string_view body = {});
  // `owned`, when given, holds `bytes` and may be taken for the filters' block.
  bool SendBodyLocked(std::string_view bytes, std::string* owned = nullptr);
  // `hold`: the block is a head with no body yet; what the filters leave of it waits in
  // heldOut_ for the first body bytes (or the end), to leave in one write with them.
  bool SendRawLocked(std::string block, bool hold = false);
  // Every byte that reaches the client goes through here; `more` follows `bytes` in the same
  // write, and a held head (heldOut_) goes in front of both.
  bool SendOutLocked(std::string_view bytes, std::string_view more = {});
  // Sends a filter's raw answer held for its head as it now stands.
  bool FlushRawAnswerLocked();
  void CompleteLocked(unsigned status, bool forceClose);

  RequestFacts facts_;
  net::ResponseChannelPtr channel_;
  FilterConnection* filters_;
  HostStats& stats_;
  HANDLE userToken_ = nullptr;
  std::vector<HANDLE> filterTokens_;  // handed to the filters; closed after END_OF_REQUEST
  Router router_;
  RequestHead* liveHead_ = nullptr;   // the head a filter notification is changing
  const RequestHead* followedHead_ = nullptr;  // the head facts_ last followed, at its count
  std::uint64_t followedChanges_ = 0;          // of changes
  std::string followedUrl_;           // the target URL and QUERY_STRING were routed from
  bool routed_ = false;

  std::recursive_mutex mutex_;  // serialises the answer; a filter's callbacks run under it
  std::atomic<AnswerState> state_{AnswerState::Open};  // changed only by Transition
  std::string rawHead_;           // CollectingRawHead: the head's bytes so far
  HeadSearch rawHeadSearch_;      // ... and how far the search for its end went
  bool keep_ = false;             // decided with the head
  SentAnswer sent_;               // what went out, read back
  ResponseHead heldHead_;         // HoldingFilterHead: the filter's head and what it wrote since
  std::string heldBody_;
  std::string heldOut_;           // a head sent (as the filters left it), waiting to leave with the body
  // A filter's raw answer (WriteClient before any head) waits in rawAnswer_ until its head is
  // whole, to get the nosniff field (AddNoSniffToRawHead); every byte that goes out meanwhile
  // waits behind it.
  bool rawAnswerHead_ = false;
  std::string rawAnswer_;
  HeadSearch rawAnswerSearch_;    // how far the search for the end of rawAnswer_'s head went
};

}  // namespace host::isapi
