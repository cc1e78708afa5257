// Document URLs and redirect targets read by the HTTP download component: the first field as a
// URL to fetch, the rest as a Location answered to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/httpdownload/FetchUrl.h"
#include "fuzz/support/FuzzInput.h"

namespace hd = quodeck::httpdownload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string text = fields.Next();
  const std::string location(fields.Rest());

  hd::FetchUrl url;
  std::string error;
  if (hd::ParseFetchUrl(text, url, error) != HTTPDOWNLOAD_OK) {
    if (error.empty()) std::abort();  // every refusal says why
    return 0;
  }
  // Only http and https, and the wire form holds nothing a request line cannot.
  if (url.scheme != "http" && url.scheme != "https") std::abort();
  const std::string wire = url.Text();
  for (char c : wire) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') std::abort();
  }
  // The wire form reads back as itself, with the same host and port.
  hd::FetchUrl again;
  if (hd::ParseFetchUrl(wire, again, error) != HTTPDOWNLOAD_OK || again.Text() != wire || again.host != url.host ||
      again.port != url.port) {
    std::abort();
  }

  std::string absolute;
  if (hd::ResolveLocation(url, location, absolute)) {
    for (char c : absolute) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F) std::abort();
    }
    hd::FetchUrl target;
    hd::ParseFetchUrl(absolute, target, error);
  }
  return 0;
}
