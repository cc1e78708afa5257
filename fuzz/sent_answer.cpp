// What went out for an answer, read back (host/isapi/SentAnswer.h) from arbitrary bytes, whole and
// cut in three at points the input picks: the verdict never depends on how the bytes were cut
// into blocks, and a framed answer's body is exactly the length its readable head frames (a
// Content-Length, or none at all after a 204 or 304, whatever length that head names).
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

  host::isapi::SentAnswer whole;
  whole.Add(bytes);
  host::isapi::SentAnswer cut;
  cut.Add(bytes.substr(0, a));
  cut.Add(bytes.substr(a, b - a));
  cut.Add(bytes.substr(b));
  for (bool headRequest : {false, true}) {
    if (whole.SelfFramed(headRequest) != cut.SelfFramed(headRequest)) std::abort();
  }
  if (whole.SelfFramed(false)) {
    host::isapi::ResponseHead head;
    std::size_t offset = 0;
    if (host::isapi::ParseRawHead(bytes, head, offset) != host::isapi::RawHeadResult::Complete) std::abort();
    const auto length = host::isapi::FramedBodyLength(head);
    if (!length || bytes.size() - offset != *length) std::abort();
  }
  return 0;
}
