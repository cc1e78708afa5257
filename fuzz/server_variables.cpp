// The server variables an extension or a filter reads, over request headers a client chose: the
// first field is the header block ("Name: value" lines), each further field a variable name to
// read. A variable the web server defines never comes from a header, and SERVER_NAME is the Host
// header's name only when that is a plain host name or address, else the local address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/support/FuzzInput.h"
#include "host/isapi/ServerVariables.h"

namespace isapi = host::isapi;

namespace {

bool PlainHostName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

void Expect(const isapi::RequestFacts& facts, std::string_view name, const std::string& value) {
  const std::optional<std::string> found = isapi::LookupServerVariable(facts, name);
  if (!found || *found != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  isapi::RequestFacts facts;
  facts.method = "GET";
  facts.rawUrl = "/quodeck/view?id=1";
  facts.url = "/quodeck/view";
  facts.queryString = "id=1";
  facts.remoteAddress = "127.0.0.2";
  facts.localAddress = "127.0.0.1";
  facts.localPort = 8080;
  facts.logonUser = "QUODECK\\alice";
  facts.authType = "Basic";

  const std::string block = fields.Next();
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t end = block.find('\n', at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    value.erase(0, first == std::string::npos ? value.size() : first);
    facts.headers.emplace_back(line.substr(0, colon), std::move(value));
    at = end + 1;
  }

  const std::string server = isapi::ServerName(facts);
  if (server != facts.localAddress && !PlainHostName(server)) std::abort();
  if (const std::string* host = isapi::FindHeader(facts.headers, "Host"); host == nullptr && server != facts.localAddress) {
    std::abort();
  }
  Expect(facts, "SERVER_NAME", server);
  Expect(facts, "logon_user", facts.logonUser);
  Expect(facts, "REMOTE_ADDR", facts.remoteAddress);
  Expect(facts, "Auth_Type", facts.authType);
  Expect(facts, "URL", facts.url);
  Expect(facts, "QUERY_STRING", facts.queryString);

  while (!fields.Rest().empty()) {
    const std::string name = fields.Next();
    const std::optional<std::string> value = isapi::LookupServerVariable(facts, name);
    // An HTTP_ name the web server does not define reads a header's value or nothing.
    std::string upper = name;
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (value && upper.size() > 5 && upper.compare(0, 5, "HTTP_") == 0 && upper != "HTTP_URL" &&
        upper != "HTTP_METHOD" && upper != "HTTP_VERSION") {
      bool answered = false;
      for (const auto& [field, text] : facts.headers) answered = answered || text == *value;
      if (!answered) std::abort();
    }
  }
  return 0;
}
