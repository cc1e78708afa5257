#include "host/isapi/SentAnswer.h"

#include <algorithm>
#include <string>

#include "host/isapi/ResponseText.h"
#include "host/net/HttpMessage.h"

namespace host::isapi {

namespace {

// A head longer than this is not read as one: the answer is left unframed.
constexpr std::size_t kMaxHead = 64 * 1024;

bool SaysClose(const ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (net::EqualsNoCase(name, "Connection") && net::ContainsNoCase(value, "close")) return true;
  }
  return false;
}

}  // namespace

void SentAnswer::ExpectOwnHead(std::size_t headBytes, std::optional<std::uint64_t> length) {
  if (state_ != State::Head || !head_.empty() || ownHead_ != 0 || headBytes == 0) return;
  ownHead_ = headBytes;
  ownLength_ = length;
}

void SentAnswer::Add(std::string_view bytes) {
  if (ownHead_ != 0) {
    const std::size_t taken = std::min(ownHead_, bytes.size());
    ownHead_ -= taken;
    bytes.remove_prefix(taken);
    if (ownHead_ != 0) return;
    if (!ownLength_) {
      state_ = State::Unframed;
      return;
    }
    state_ = State::Body;
    length_ = *ownLength_;
    body_ = 0;
  }
  if (state_ == State::Body) {
    body_ += bytes.size();
    return;
  }
  if (state_ == State::Unframed || bytes.empty()) return;
  // The head is read from the bytes as they come; only an unfinished head is copied to wait for
  // the rest. Only the first kMaxHead bytes are searched, so a big body costs no scan.
  std::string_view text = bytes;
  if (!head_.empty()) {
    head_.append(bytes);
    text = head_;
  }
  ResponseHead head;
  std::size_t bodyOffset = 0;
  switch (ParseRawHead(text.substr(0, kMaxHead), head, bodyOffset)) {
    case RawHeadResult::NeedMore:
      if (text.size() < kMaxHead) {
        if (head_.empty()) head_.assign(bytes);
        return;
      }
      break;
    case RawHeadResult::NotHttp:
    case RawHeadResult::Malformed:
      break;
    case RawHeadResult::Complete: {
      const std::optional<std::uint64_t> length = FramedBodyLength(head);
      if (length && !SaysClose(head)) {
        state_ = State::Body;
        length_ = *length;
        body_ = text.size() - bodyOffset;
        std::string().swap(head_);
        return;
      }
      break;
    }
  }
  state_ = State::Unframed;
  std::string().swap(head_);
}

bool SentAnswer::SelfFramed(bool headRequest) const {
  if (state_ != State::Body) return false;
  return body_ == (headRequest ? 0 : length_);
}

}  // namespace host::isapi
