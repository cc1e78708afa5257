// The texts a filter hands the host: a header name for GetHeader, SetHeader and AddHeader, and
// the header lines of AddResponseHeaders and SF_REQ_SEND_RESPONSE_HEADER. The first byte says
// whether a request line is there to be named, the first field is the name, the rest the lines.
// An accepted name is a token (its colon taken off) and names a part of the request line only
// when there is one; accepted lines are "Name: value" lines each ended by CR LF, with no line
// break, control character or empty line inside, so that no filter can add a head or a body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/FuzzInput.h"
#include "host/isapi/FilterChain.h"

namespace isapi = host::isapi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const bool requestLine = fields.Byte() % 2 == 1;
  const std::string raw = fields.Next();
  const std::string text(fields.Rest());

  isapi::HeaderName name;
  if (isapi::ParseHeaderName(raw.c_str(), requestLine, name)) {
    if (name.name.empty() || name.name.find_first_of(":()<>@,;\\\"/[]?={} \t\r\n") != std::string::npos) std::abort();
    for (char c : name.name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7E) std::abort();
    }
    if (name.part != isapi::HeaderName::Part::Header && (!requestLine || raw.back() == ':')) std::abort();
  }
  if (isapi::ParseHeaderName(nullptr, requestLine, name)) std::abort();

  std::string lines;
  if (isapi::ParseHeaderLines(text, lines)) {
    if (!lines.empty() && (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0)) std::abort();
    std::string_view rest = lines;
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      const std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) std::abort();
      for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) std::abort();
      }
      rest.remove_prefix(end + 2);
    }
  }
  return 0;
}
