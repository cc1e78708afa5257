#include "host/isapi/SentAnswer.h"

#include <algorithm>
#include <string>

#include "host/net/HttpMessage.h"

namespace host::isapi {

namespace {

// A head longer than this is not read as one: the answer is left unbounded.
constexpr std::size_t kMaxHead = 64 * 1024;

bool SaysClose(const ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (net::EqualsNoCase(name, "Connection") && net::ContainsNoCase(value, "close")) return true;
  }
  return false;
}

}  // namespace

void SentAnswer::ExpectOwnHead(std::size_t headBytes, const ResponseHead& head) {
  if (state_ != State::Head || !head_.empty() || ownHead_ != 0 || headBytes == 0) return;
  ownHead_ = headBytes;
  // Read now: the head itself is not kept.
  status_ = head.status;
  framesItself_ = FramedBodyLength(head).has_value() && !SaysClose(head);
  ownBound_ = BodyBound(head);
}

void SentAnswer::Framed(const ResponseHead& head) {
  status_ = head.status;
  framesItself_ = FramedBodyLength(head).has_value() && !SaysClose(head);
  Bound(BodyBound(head));
}

void SentAnswer::Bound(std::optional<std::uint64_t> bound) {
  if (headRequest_) bound = 0;
  state_ = bound ? State::Body : State::Unbounded;
  bound_ = bound.value_or(0);
  body_ = 0;
}

std::size_t SentAnswer::Admit(std::string_view bytes) {
  std::size_t taken = 0;  // head bytes let go ahead of `bytes`
  if (ownHead_ != 0) {
    taken = std::min(ownHead_, bytes.size());
    ownHead_ -= taken;
    bytes.remove_prefix(taken);
    if (ownHead_ != 0) return taken;
    Bound(ownBound_);
  }
  if (state_ == State::Head && !bytes.empty()) {
    // The head is read from the bytes as they come; only an unfinished head is copied to wait
    // for the rest, and its end is searched for from where the last search stopped. Only the
    // first kMaxHead bytes are searched, so a big body costs no scan.
    std::string_view text = bytes;
    const std::size_t before = head_.size();  // bytes of the head that went out earlier
    if (before != 0) {
      head_.append(bytes);
      text = head_;
    }
    ResponseHead head;
    std::size_t bodyOffset = 0;
    switch (ParseRawHead(text.substr(0, kMaxHead), head, bodyOffset, &search_)) {
      case RawHeadResult::NeedMore:
        if (text.size() < kMaxHead) {
          if (before == 0) head_.assign(bytes);
          return taken + bytes.size();
        }
        state_ = State::Unbounded;
        break;
      case RawHeadResult::NotHttp:
      case RawHeadResult::Malformed:
        state_ = State::Unbounded;
        break;
      case RawHeadResult::Complete:
        Framed(head);
        // The head's bytes in this block go; the rest is body.
        taken += bodyOffset - before;
        bytes.remove_prefix(bodyOffset - before);
        break;
    }
    std::string().swap(head_);
    search_ = HeadSearch{};
  }
  if (state_ == State::Body) {
    const std::uint64_t room = bound_ - body_;
    const std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    body_ += fits;
    dropped_ += bytes.size() - fits;
    return taken + fits;
  }
  return taken + bytes.size();
}

bool SentAnswer::SelfFramed() const {
  return state_ == State::Body && framesItself_ && dropped_ == 0 && body_ == bound_;
}

}  // namespace host::isapi
