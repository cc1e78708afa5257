#include "host/isapi/HostRequest.h"

#include <string>
#include <utility>

#include "host/isapi/HostEvent.h"
#include "host/isapi/ResponseText.h"
#include "host/net/HttpMessage.h"
#include "platform/win32/Handle.h"

namespace host::isapi {

namespace {

// A raw head longer than this is no head.
constexpr std::size_t kMaxRawHead = 64 * 1024;

// What a filter may write after a head without a length before the host gives up framing it
// (the head then goes out as it is and the connection closes after the answer).
constexpr std::size_t kMaxHeldFilterBody = 64 * 1024;

constexpr DWORD kUnframedBytesEventId = 2;

// One warning per request whose answer carried bytes its head does not frame: the module or a
// filter wrote a second answer behind the first (or a body after a head that has none), which
// a client would have read as the answer to its next request. The path only: a query may carry
// what the log must not (and the path's own secrets, a ";" parameter, are masked on the way).
void ReportUnframedBytes(const RequestFacts& facts, const SentAnswer& sent) noexcept {
  try {
    const std::string text = "the answer (status " + std::to_string(sent.Status()) + ") to " + facts.method + " " +
                             facts.url + " carried " + std::to_string(sent.Dropped()) +
                             " bytes past what its head frames; they were not sent and the connection closes";
    WriteHostEvent(EVENTLOG_WARNING_TYPE, kUnframedBytesEventId, text);
  } catch (...) {
    // Nothing left to report through.
  }
}

}  // namespace

HostRequest::HostRequest(RequestFacts facts, net::ResponseChannelPtr channel, FilterConnection* filters, HostStats& stats)
    : facts_(std::move(facts)), channel_(std::move(channel)), filters_(filters), stats_(stats), sent_(channel_->IsHead()) {}

HostRequest::~HostRequest() { Complete(500, true); }

FilterOutcome HostRequest::PreprocHeaders(RequestHead& head) { return Notify(head, true); }

FilterOutcome HostRequest::AuthComplete(RequestHead& head) { return Notify(head, false); }

FilterOutcome HostRequest::Notify(RequestHead& head, bool preproc) {
  if (filters_ == nullptr) return FilterOutcome::Continue;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  liveHead_ = &head;
  Follow(head);
  const FilterOutcome outcome = preproc ? filters_->PreprocHeaders(*this, head) : filters_->AuthComplete(*this, head);
  liveHead_ = nullptr;
  Follow(head);
  FlushHeldHeadLocked();
  return outcome;
}

void HostRequest::Follow(const RequestHead& head) {
  followedHead_ = &head;
  followedChanges_ = head.changes;
  facts_.method = head.method;
  facts_.rawUrl = head.url;
  facts_.version = head.version;
  facts_.headers = head.headers;
  if (!router_ || (routed_ && followedUrl_ == head.url)) return;
  routed_ = true;
  followedUrl_ = head.url;
  if (!router_(head.url, facts_.url, facts_.queryString)) {
    facts_.url.clear();
    facts_.queryString.clear();
  }
}

HANDLE HostRequest::UserToken() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<platform::win32::KernelObject> token = platform::win32::LookupHandle(userToken_);
  if (!token) return nullptr;
  // One handle per token per request: the filters of a request share it.
  for (HANDLE handed : filterTokens_) {
    if (platform::win32::LookupHandle(handed) == token) return handed;
  }
  HANDLE handle = platform::win32::RegisterHandle(std::move(token));
  if (handle != nullptr) filterTokens_.push_back(handle);
  return handle;
}

bool HostRequest::Transition(AnswerState from, AnswerState to) {
  return IsAnswerTransition(from, to) && state_.compare_exchange_strong(from, to);
}

void HostRequest::BreakLocked() { Transition(AnswerState::HeadSent, AnswerState::Broken); }

bool HostRequest::SendHead(ResponseHead head, bool* already) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (State() != AnswerState::Open) {
    if (already != nullptr) *already = true;
    return false;
  }
  return SendHeadLocked(std::move(head));
}

bool HostRequest::SendBody(std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (State() == AnswerState::Completed) return false;
  if (!HeadSent()) return WriteRaw(bytes);
  return SendBodyLocked(bytes);
}

bool HostRequest::WriteRaw(std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const AnswerState state = State();
  if (state == AnswerState::Completed || state == AnswerState::Broken) return false;
  if (HeadSent()) return SendBodyLocked(bytes);
  if (state == AnswerState::Open) Transition(AnswerState::Open, AnswerState::CollectingRawHead);
  // A head that comes whole in one write (the usual case) is read where it lies; only one
  // split over writes is collected.
  const bool inPlace = rawHead_.empty();
  if (inPlace) rawHeadSearch_ = HeadSearch{};  // a head starts here: its end is searched from its start
  if (!inPlace) rawHead_.append(bytes);
  const std::string_view written = inPlace ? bytes : std::string_view(rawHead_);
  ResponseHead head;
  std::size_t bodyOffset = 0;
  switch (ParseRawHead(written, head, bodyOffset, &rawHeadSearch_)) {
    case RawHeadResult::NeedMore:
      if (inPlace) rawHead_.assign(bytes);
      if (rawHead_.size() <= kMaxRawHead) return true;
      [[fallthrough]];
    case RawHeadResult::Malformed: {
      // The module's head cannot be passed on: the client gets a plain failure instead.
      rawHead_.clear();
      net::HttpResponse failure = net::PlainResponse(500);
      ResponseHead plain{500, std::string(net::ReasonPhrase(500)), failure.headers};
      plain.headers.emplace_back("Content-Length", std::to_string(failure.body.size()));
      SendHeadLocked(std::move(plain));
      SendBodyLocked(failure.body);
      BreakLocked();  // nothing the module writes later goes out
      return false;
    }
    case RawHeadResult::NotHttp: {
      // Bytes without a head: they are the body of a plain 200 with no length.
      const std::string collected = std::exchange(rawHead_, std::string());
      const std::string_view body = inPlace ? bytes : std::string_view(collected);
      return SendHeadLocked(ResponseHead{200, "OK", {}}) && SendBodyLocked(body);
    }
    case RawHeadResult::Complete: {
      const std::string collected = std::exchange(rawHead_, std::string());
      const std::string_view rest = (inPlace ? bytes : std::string_view(collected)).substr(bodyOffset);
      if (filters_ == nullptr) {
        // No filter sees the blocks one by one: the body written with the head leaves with it,
        // in one write and without a copy (HEAD: without it).
        return SendHeadLocked(std::move(head), channel_->IsHead() ? std::string_view() : rest);
      }
      if (!SendHeadLocked(std::move(head))) return false;
      return rest.empty() || SendBodyLocked(rest);
    }
  }
  return false;
}

void HostRequest::Answer(net::HttpResponse response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (State() == AnswerState::Open) {
    ResponseHead head{response.status, std::string(net::ReasonPhrase(response.status)), {}};
    for (const auto& [name, value] : response.headers) {
      if (!net::EqualsNoCase(name, "Content-Length")) head.headers.emplace_back(name, value);
    }
    head.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    // With no filter to see the blocks one by one, head and body leave in one write.
    bool together = filters_ == nullptr && !response.omitBody && !channel_->IsHead();
    if (SendHeadLocked(std::move(head), together ? std::string_view(response.body) : std::string_view())) {
      if (!together && !response.omitBody) SendBodyLocked(response.body, &response.body);
    }
  }
  CompleteLocked(response.status, response.close);
}

void HostRequest::Complete(unsigned status, bool forceClose) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CompleteLocked(status, forceClose);
}

bool HostRequest::SendHeadLocked(ResponseHead head, std::string_view body) {
  // From Open or CollectingRawHead only: one head per answer.
  if (!Transition(State(), AnswerState::HeadSent)) return false;
  if (filters_ != nullptr) {
    // The headers the filters added earlier in the request (AddResponseHeaders) are part of the
    // head SEND_RESPONSE shows: a filter there reads, replaces or removes them like the module's.
    // Those added during the notification itself join the head after it.
    auto takeAdded = [&] {
      std::string added = filters_->TakeAddedResponseHeaders();
      std::size_t ignored = 0;
      if (!added.empty()) ParseHeaderLines(added, head, ignored);
    };
    takeAdded();
    FilterOutcome outcome = filters_->SendResponse(*this, head);
    takeAdded();
    if (outcome == FilterOutcome::Error || outcome == FilterOutcome::Finished || outcome == FilterOutcome::FinishedKeepConn) {
      // A filter ended the answer here; what it sent itself stands.
      BreakLocked();
      return false;
    }
  }
  // The host frames the answer: the connection is kept only for a head that says how long its
  // body is. The module's own Connection fields are replaced by the host's.
  std::erase_if(head.headers, [](const auto& field) { return net::EqualsNoCase(field.first, "Connection"); });
  const std::optional<std::uint64_t> framed = FramedBodyLength(head);
  keep_ = channel_->ClientKeepsConnection() && framed.has_value();
  if (!keep_) {
    head.headers.emplace_back("Connection", "close");
  } else if (facts_.version == "HTTP/1.0") {
    head.headers.emplace_back("Connection", "keep-alive");
  }
  if (!HasField(head, "Server")) head.headers.emplace_back("Server", kServerSoftware);
  if (!HasField(head, net::kNoSniffField)) head.headers.emplace_back(net::kNoSniffField, net::kNoSniffValue);
  ++stats_.answers;
  if (filters_ == nullptr) {
    // No filter can change these bytes: what frames them is known here (keep_ holds exactly
    // when the head frames its body and says no "Connection: close"), so they are not read back.
    std::string formatted = FormatHead(head);
    sent_.ExpectOwnHead(formatted.size(), head);
    // A head with no body bytes yet waits for the first of them (or the end): head and body
    // then leave in one write, as most modules write them in two.
    if (body.empty() && !channel_->IsHead()) {
      heldOut_ = std::move(formatted);
      return true;
    }
    return SendOutLocked(formatted, body);
  }
  std::string block = FormatHead(head);
  block.append(body);
  return SendRawLocked(std::move(block), body.empty() && !channel_->IsHead());
}

bool HostRequest::SendBodyLocked(std::string_view bytes, std::string* owned) {
  if (State() == AnswerState::Broken) return false;
  if (bytes.empty()) return true;
  if (channel_->IsHead()) return true;  // HEAD: the body is not sent
  // Only a filter's raw-data notification needs a block of its own to change.
  if (filters_ == nullptr) return SendOutLocked(bytes);
  return SendRawLocked(owned != nullptr ? std::move(*owned) : std::string(bytes));
}

bool HostRequest::SendRawLocked(std::string block, bool hold) {
  if (filters_ != nullptr) {
    FilterOutcome outcome = filters_->SendRawData(*this, block);
    if (outcome == FilterOutcome::Error || outcome == FilterOutcome::Finished || outcome == FilterOutcome::FinishedKeepConn) {
      BreakLocked();
      return false;
    }
    if (block.empty()) return true;  // withheld by a filter
  }
  if (hold && heldOut_.empty()) {
    // The filters have seen the head as its own block; on the wire it waits for the body.
    heldOut_ = std::move(block);
    return true;
  }
  return SendOutLocked(block);
}

bool HostRequest::SendOutLocked(std::string_view bytes, std::string_view more) {
  if (!heldOut_.empty()) {
    // A held head leaves in front of whatever goes out next, in the same write.
    std::string held = std::exchange(heldOut_, std::string());
    if (more.empty()) return SendOutLocked(held, bytes);
    held.append(bytes);
    return SendOutLocked(held, more);
  }
  if (rawAnswerHead_) {
    // A filter's raw answer whose head is not whole yet: it and whatever follows wait, in order.
    rawAnswer_.append(bytes).append(more);
    if (!AddNoSniffToRawHead(rawAnswer_, kMaxRawHead, &rawAnswerSearch_)) return true;
    return FlushRawAnswerLocked();
  }
  // Only what the head on the wire frames goes out (SentAnswer::Admit): bytes past it would be
  // read by the client as an answer of their own. They are dropped here, whoever wrote them, and
  // the connection closes after the answer (CompleteLocked).
  const std::size_t first = sent_.Admit(bytes);
  const std::size_t second = sent_.Admit(more);
  bytes = bytes.substr(0, first);
  more = more.substr(0, second);
  if (bytes.empty() && more.empty()) return true;
  if (!(more.empty() ? channel_->Send(bytes) : bytes.empty() ? channel_->Send(more) : channel_->SendBoth(bytes, more))) {
    BreakLocked();
    return false;
  }
  return true;
}

bool HostRequest::FlushRawAnswerLocked() {
  if (!rawAnswerHead_) return true;
  rawAnswerHead_ = false;
  rawAnswerSearch_ = HeadSearch{};
  const std::string bytes = std::exchange(rawAnswer_, std::string());
  return bytes.empty() || SendOutLocked(bytes);
}

void HostRequest::CompleteLocked(unsigned status, bool forceClose) {
  if (State() == AnswerState::Completed) return;
  FlushHeldHeadLocked();
  if (State() == AnswerState::CollectingRawHead) {
    // The module stopped in the middle of its head: what it wrote is no answer.
    rawHead_.clear();
    status = 500;
    forceClose = true;
  }
  if (!HeadSent()) {
    if (status < 100 || status > 999) status = 200;
    ResponseHead empty{status, std::string(net::ReasonPhrase(status)), {{"Content-Length", "0"}}};
    SendHeadLocked(std::move(empty));
  }
  if (!heldOut_.empty()) SendOutLocked(std::exchange(heldOut_, std::string()));  // a head without a body
  // END_OF_REQUEST comes while the answer is still open: a filter may still write to the client
  // there (the blocks it held back, or its rebuilt answer), and what it writes is part of the
  // answer's framing. Nothing else runs meanwhile: the module's calls wait on the lock.
  if (filters_ != nullptr) filters_->EndOfRequest(*this);
  FlushRawAnswerLocked();  // a filter's raw answer whose head never ended goes as it was written
  const bool broken = State() == AnswerState::Broken;
  Transition(State(), AnswerState::Completed);
  // A handle a filter closed already fails here harmlessly: handle values are never reused.
  for (HANDLE handed : std::exchange(filterTokens_, {})) CloseHandle(handed);
  // The connection is kept when the host promised it with the head and the bytes that went out,
  // as the filters left them, frame themselves: a filter that rebuilt the answer with a length
  // that says what it sent keeps it, one that withheld, added or changed bytes without closes it.
  const bool framed = sent_.SelfFramed();
  if (sent_.Dropped() != 0) ReportUnframedBytes(facts_, sent_);
  ++stats_.completions;  // before the connection may serve the next request
  channel_->Finish(keep_ && framed && !broken && !forceClose);
}

bool HostRequest::ServerVariable(const std::string& name, std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A filter reads the request as the filters have left it so far, its own changes included
  // (followed again only after a change: a filter reads dozens of variables per request).
  if (liveHead_ != nullptr && (liveHead_ != followedHead_ || liveHead_->changes != followedChanges_)) Follow(*liveHead_);
  std::optional<std::string> found = LookupServerVariable(facts_, name, VariableReader::Filter);
  if (!found) return false;
  value = std::move(*found);
  return true;
}

bool HostRequest::ExtensionVariable(const std::string& name, std::string& value) {
  std::optional<std::string> found = LookupServerVariable(facts_, name);
  if (!found) return false;
  value = std::move(*found);
  return true;
}

bool HostRequest::WriteDirect(const void* data, std::size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (State() == AnswerState::Completed) return false;
  const std::string_view bytes(static_cast<const char*>(data), size);
  if (State() == AnswerState::HoldingFilterHead) {
    if (heldBody_.size() + bytes.size() <= kMaxHeldFilterBody) {
      heldBody_.append(bytes);
      return true;
    }
    // Too much to hold: the head goes out without a length, and the connection closes after.
    Transition(AnswerState::HoldingFilterHead, AnswerState::HeadSent);
    if (!SendFilterHeadLocked(std::move(heldHead_), std::exchange(heldBody_, std::string()))) return false;
  }
  if (!HeadSent()) {
    // Bytes before any head are the filter's whole answer, head and all: the host cannot tell
    // where it ends, so it adds nothing but the nosniff field to its head, and closes the
    // connection after it.
    rawHead_.clear();
    Transition(State(), AnswerState::HeadSent);
    keep_ = false;
    rawAnswerHead_ = true;
    ++stats_.answers;
  }
  if (State() == AnswerState::Broken) return false;
  return SendOutLocked(bytes);
}

bool HostRequest::SendHeadDirect(const std::string& status, const std::string& headerText) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const AnswerState state = State();
  if (state != AnswerState::Open && state != AnswerState::CollectingRawHead) return false;
  ResponseHead head;
  std::size_t bodyOffset = 0;
  if (!ParseStatusText(status, head.status, head.reason) || !ParseHeaderLines(headerText, head, bodyOffset)) return false;
  rawHead_.clear();  // the filter's answer takes the place of a module's unfinished one
  std::string body = headerText.substr(bodyOffset);
  if (!ContentLengthOf(head) && !HasField(head, "Transfer-Encoding")) {
    // Framed when the notification ends, with the length of what the filter wrote by then.
    Transition(state, AnswerState::HoldingFilterHead);
    heldHead_ = std::move(head);
    heldBody_ = std::move(body);
    return true;
  }
  Transition(state, AnswerState::HeadSent);
  return SendFilterHeadLocked(std::move(head), body);
}

void HostRequest::FlushHeldHeadLocked() {
  if (!Transition(AnswerState::HoldingFilterHead, AnswerState::HeadSent)) return;
  heldHead_.headers.emplace_back("Content-Length", std::to_string(heldBody_.size()));
  SendFilterHeadLocked(std::move(heldHead_), std::exchange(heldBody_, std::string()));
}

bool HostRequest::SendFilterHeadLocked(ResponseHead head, std::string_view body) {
  if (State() == AnswerState::Broken) return false;
  keep_ = channel_->ClientKeepsConnection() && FramedBodyLength(head).has_value();
  std::erase_if(head.headers, [](const auto& field) { return net::EqualsNoCase(field.first, "Connection"); });
  if (!keep_) {
    head.headers.emplace_back("Connection", "close");
  } else if (facts_.version == "HTTP/1.0") {
    head.headers.emplace_back("Connection", "keep-alive");
  }
  if (!HasField(head, net::kNoSniffField)) head.headers.emplace_back(net::kNoSniffField, net::kNoSniffValue);
  ++stats_.answers;
  std::string bytes = FormatHead(head);
  bytes.append(body);
  return SendOutLocked(bytes);
}

}  // namespace host::isapi
