// One answer as the client receives it, read back from the bytes that went out for it, whoever
// wrote them: the module through the raw-data filters, a filter that withheld blocks and handed
// back a rebuilt answer, a filter's WriteClient (at any notification, END_OF_REQUEST included).
// The module's own head says what the module meant; only the bytes on the wire say what the
// client will read, so the request side keeps a connection only when they frame themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::isapi {

class SentAnswer {
 public:
  // The next bytes that went out, in the order they went.
  void Add(std::string_view bytes);

  // The next `headBytes` bytes to go out are a head the host formatted itself, with no filter
  // to change them, so its framing is known without reading them back: `length` is the body
  // length it frames (FramedBodyLength) when it frames itself (no "Connection: close"), else
  // empty. Add still receives those bytes and skips them. Only before anything went out; later
  // calls are ignored (the bytes are then read as any others).
  void ExpectOwnHead(std::size_t headBytes, std::optional<std::uint64_t> length);

  // True when what went out is one whole answer the client can tell the end of without a close:
  // a readable head with exactly one Content-Length, no Transfer-Encoding and no
  // "Connection: close", then exactly that many body bytes (none for the answer to a HEAD,
  // whatever its length says). A 204 or 304 frames no body bytes at all, whatever its length
  // says (it needs none), and a 1xx head never frames an answer (FramedBodyLength). A head that never ended, bytes that are no head, or a body longer
  // or shorter than its length: false, and only closing the connection ends the answer.
  bool SelfFramed(bool headRequest) const;

 private:
  enum class State { Head, Body, Unframed };
  State state_ = State::Head;
  std::string head_;  // the head's bytes until it is complete
  std::uint64_t length_ = 0;
  std::uint64_t body_ = 0;
  std::size_t ownHead_ = 0;  // bytes of an announced own head still to come
  std::optional<std::uint64_t> ownLength_;
};

}  // namespace host::isapi
