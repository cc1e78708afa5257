// A web server's answer as the HTTP download component's libcurl callbacks receive it: the
// header block line by line (each with its line end, as libcurl hands them over), then the body
// in pieces, under a small size limit. The first byte chooses the limit, the second the size of
// the body's pieces; then the header block up to a zero byte, then the body. The sink only ever
// sees a 200 answer's bytes, never more than the limit, and exactly what was counted as received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/httpdownload/Transfer.h"
#include "fuzz/support/FuzzInput.h"

namespace hd = quodeck::httpdownload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  hd::TransferRequest request;
  request.limit = fields.Byte() % 64;
  const std::size_t piece = 1 + fields.Byte() % 16;
  std::string head = fields.Next();
  std::string body(fields.Rest());

  hd::TransferResult result;
  std::size_t sunk = 0;
  const hd::BodySink sink = [&](const char*, std::size_t n) {
    if (result.status != 200) std::abort();
    sunk += n;
    return true;
  };
  hd::TransferState state{&request, &sink, &result};

  // The head, one line a call; a callback that answers other than the line's length ends the
  // transfer there, as libcurl ends it.
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    end = end == std::string::npos ? head.size() : end + 1;
    const std::size_t n = end - at;
    if (hd::OnHeader(head.data() + at, 1, n, &state) != n) return 0;
    at = end;
  }
  if (result.announced > static_cast<long long>(request.limit)) std::abort();

  for (at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    const std::size_t before = result.received;
    if (hd::OnBody(body.data() + at, 1, n, &state) != n) {
      // Stopped: not a 200, or the piece would pass the limit.
      if (result.status == 200 && (!result.tooLarge || before + n <= request.limit)) std::abort();
      break;
    }
  }
  if (sunk != result.received || result.received > request.limit) std::abort();
  return 0;
}
