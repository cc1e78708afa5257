// Document URLs and redirect targets read by the HTTP download component: the first field as a
// URL to fetch, the rest as a Location answered to it. An address is sent as given: the target
// never holds a fragment, escaping it never turns an escape into a "?" (or drops one), and it
// means what the given address meant (both decode to the same bytes); a resolved Location is
// fetched with its own path and query as they stand, and keeps the Location's "?"s.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "components/httpdownload/FetchUrl.h"
#include "fuzz/support/FuzzInput.h"

namespace hd = quodeck::httpdownload;

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Every valid %XX as its byte; any other "%" stays.
std::string Decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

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
  // The target is the given path and query, up to the fragment: the same "?"s (an escape never
  // becomes one), the same bytes once decoded, and no "#".
  const std::size_t authorityEnd = text.find_first_of("/?#", text.find("://") + 3);
  std::string_view given = authorityEnd == std::string::npos ? std::string_view() : std::string_view(text).substr(authorityEnd);
  given = given.substr(0, given.find('#'));
  const std::string expected = (given.starts_with("/") ? "" : "/") + Decoded(given);
  if (url.target.find('#') != std::string::npos || Decoded(url.target) != expected ||
      std::count(url.target.begin(), url.target.end(), '?') != std::count(given.begin(), given.end(), '?')) {
    std::abort();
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
      if (byte <= 0x20 || byte >= 0x7F || c == '#') std::abort();
    }
    // A resolved http(s) URL is already in wire form: the target fetched next is its own path
    // and query, byte for byte.
    hd::FetchUrl target;
    if (hd::ParseFetchUrl(absolute, target, error) == HTTPDOWNLOAD_OK) {
      const std::size_t slashes = absolute.find("://");
      if (slashes == std::string::npos) std::abort();
      const std::size_t end = absolute.find_first_of("/?", slashes + 3);
      const std::string own = end == std::string::npos ? std::string() : absolute.substr(end);
      if (target.target != (own.starts_with("/") ? own : "/" + own)) std::abort();
      // That target (path and query) holds exactly as many "?" as the Location before its
      // first "#" (an empty query's "?" among them) or, when nothing comes before that "#", as
      // the fetched URL's target: no "?" is dropped, added or made from an escape.
      const std::string_view reference = std::string_view(location).substr(0, location.find('#'));
      const std::string_view expected = reference.empty() ? std::string_view(url.target) : reference;
      if (std::count(target.target.begin(), target.target.end(), '?') !=
          std::count(expected.begin(), expected.end(), '?')) {
        std::abort();
      }
    }
  }
  return 0;
}
