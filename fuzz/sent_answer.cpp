// What went out for an answer, read back (host/isapi/SentAnswer.h) from arbitrary bytes, whole and
// cut in three at points the input picks: what may go out and the verdict never depend on how the
// bytes were cut into blocks; what may go out is a prefix that holds no byte past what its
// readable head frames (BodyBound: none after a 1xx, 204 or 304 head or for a HEAD request, the
// Content-Length's bytes otherwise); and a framed answer's body is exactly the length its head
// frames (a Content-Length, or none at all after a 204 or 304, whatever length that head names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/isapi/ResponseText.h"
#include "host/isapi/SentAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = data[0] % (size - 1);
  const std::size_t second = first + data[1] % (size - 1 - first);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t a = std::min(first, bytes.size());
  const std::size_t b = std::min(second, bytes.size());

  for (bool headRequest : {false, true}) {
    host::isapi::SentAnswer whole(headRequest);
    const std::size_t wholeOut = whole.Admit(bytes);
    host::isapi::SentAnswer cut(headRequest);
    const std::string_view pieces[] = {bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)};
    std::size_t cutOut = 0;
    bool refused = false;
    for (std::string_view piece : pieces) {
      const std::size_t out = cut.Admit(piece);
      if (out > piece.size() || (refused && out != 0)) std::abort();  // after a refusal nothing goes
      refused = refused || out < piece.size();
      cutOut += out;
    }
    if (wholeOut != cutOut || whole.Dropped() != cut.Dropped() || whole.Dropped() != bytes.size() - wholeOut) std::abort();
    if (whole.SelfFramed() != cut.SelfFramed()) std::abort();
    host::isapi::ResponseHead head;
    std::size_t offset = 0;
    const bool readable = host::isapi::ParseRawHead(bytes.substr(0, 64 * 1024), head, offset) ==
                          host::isapi::RawHeadResult::Complete;
    if (readable) {
      const auto bound = headRequest ? std::optional<std::uint64_t>(0) : host::isapi::BodyBound(head);
      if (bound && wholeOut - offset > *bound) std::abort();
      if (bound && wholeOut - offset != std::min<std::uint64_t>(*bound, bytes.size() - offset)) std::abort();
    } else if (whole.Dropped() != 0) {
      std::abort();  // bytes that are no whole readable head bound nothing
    }
    if (whole.SelfFramed()) {
      if (!readable) std::abort();
      const auto length = host::isapi::FramedBodyLength(head);
      if (!length || bytes.size() - offset != (headRequest ? 0 : *length)) std::abort();
    }
  }
  return 0;
}
