// One answer as the client receives it, read back from the bytes that go out for it, whoever
// writes them: the module through the raw-data filters, a filter that withheld blocks and handed
// back a rebuilt answer, a filter's WriteClient (at any notification, END_OF_REQUEST included).
// The module's own head says what the module meant; only the bytes on the wire say what the
// client will read, so the request side keeps a connection only when they frame themselves, and
// lets out no byte past what the head on the wire frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/isapi/FilterChain.h"
#include "host/isapi/ResponseText.h"

namespace host::isapi {

class SentAnswer {
 public:
  // `headRequest`: the answer is to a HEAD request, so its head frames no body bytes at all,
  // whatever its length says.
  explicit SentAnswer(bool headRequest = false) : headRequest_(headRequest) {}

  // The next bytes to go out, in order: how many of them, from the first, may go out. The head's
  // bytes go, then the body up to what the head frames (BodyBound: none after a 1xx, 204 or 304
  // head or for a HEAD request, the Content-Length's bytes, any number when the head frames no
  // bound); every byte past that is refused, and so is everything after it, a second head
  // included. Bytes that are no readable head (no "HTTP/" start, a malformed head, or a head
  // longer than 64 KiB without its end) bound nothing: they go, and the connection closes.
  std::size_t Admit(std::string_view bytes);

  // The next `headBytes` bytes to go out are `head`, which the host formatted itself with no
  // filter to change it, so its framing is known without reading them back. Admit still
  // receives those bytes and lets them go. Only before anything went out; later calls are
  // ignored (the bytes are then read as any others).
  void ExpectOwnHead(std::size_t headBytes, const ResponseHead& head);

  // The bytes Admit refused so far.
  std::uint64_t Dropped() const { return dropped_; }
  // The status of the head that went out; 0 while none was read.
  unsigned Status() const { return status_; }

  // True when what went out is one whole answer the client can tell the end of without a close:
  // a readable head with exactly one Content-Length, no Transfer-Encoding and no
  // "Connection: close", then exactly that many body bytes (none for the answer to a HEAD,
  // whatever its length says), and nothing refused. A 204 or 304 frames no body bytes at all,
  // whatever its length says (it needs none), and a 1xx head never frames an answer
  // (FramedBodyLength). A head that never ended, bytes that are no head, a body shorter than its
  // length or bytes past it: false, and only closing the connection ends the answer.
  bool SelfFramed() const;

 private:
  // The head is whole: from now on the body, up to what it bounds.
  void Framed(const ResponseHead& head);
  // ... up to `bound` body bytes (none: any number), or none for a HEAD request.
  void Bound(std::optional<std::uint64_t> bound);

  // Head: the head's bytes are still coming. Body: after a head that bounds its body (by
  // bound_). Unbounded: no readable head, or one whose body runs to the close: every byte goes.
  enum class State { Head, Body, Unbounded };
  State state_ = State::Head;
  bool headRequest_;
  std::string head_;  // the head's bytes until it is complete
  HeadSearch search_;  // how far the search for the end of head_ went
  bool framesItself_ = false;  // the head frames its body without a close
  unsigned status_ = 0;
  std::uint64_t bound_ = 0;  // Body: the body bytes the head frames
  std::uint64_t body_ = 0;   // the body bytes let go
  std::uint64_t dropped_ = 0;
  std::size_t ownHead_ = 0;  // bytes of an announced own head still to come
  std::optional<std::uint64_t> ownBound_;  // ... and the body it bounds
};

}  // namespace host::isapi
