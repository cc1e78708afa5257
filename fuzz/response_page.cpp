// The response page on what a client sends: the query string, the Host, Cookie, HTTPS and
// Front-End-HTTPS values and the raw headers. Whatever they hold, the page is built without a
// crash, every line of its variable block is one declaration that no value ends early (no
// raw double quote inside a value, no "</", no line end), and the logged copy never carries a
// planted cadata value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "abi/RequestFramework.h"
#include "common/CByteBuffer.h"
#include "extension/commands/ResponsePage.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

void CheckVariableBlock(const std::string& page) {
  const std::string open = "<SCRIPT language=\"javascript\">\n";
  const std::size_t start = page.find(open);
  const std::size_t end = page.find("\nfunction f_ZBQDTrimSlash(", start);
  if (start == std::string::npos || end == std::string::npos) std::abort();
  const std::string block = page.substr(start + open.size(), end + 1 - start - open.size());
  if (block.find("</") != std::string::npos || block.find('\r') != std::string::npos ||
      block.find("\xE2\x80\xA8") != std::string::npos || block.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  for (std::size_t at = 0; at < block.size();) {
    std::size_t eol = block.find('\n', at);
    if (eol == std::string::npos) std::abort();  // the block ends with a whole line
    const std::string line = block.substr(at, eol - at);
    at = eol + 1;
    if (line.rfind("var ", 0) != 0 || line.back() != ';') std::abort();
    const std::size_t first = line.find('"');
    if (first == std::string::npos) continue;
    // A string declaration: exactly its two delimiting quotes, the second just before ";".
    if (line.find('"', first + 1) != line.size() - 2) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  std::string query = fields.Next();
  const std::string host = fields.Next();
  const std::string cookie = fields.Next();
  const std::string https = fields.Next();
  const std::string frontEnd = fields.Next();
  const std::string raw = fields.Next();
  const bool popup = (fields.Byte() & 1) != 0;

  quodeck::test::FakeServerContext context;
  context.variables["HTTP_HOST"] = host;
  context.variables["HTTP_COOKIE"] = cookie + "; cadata=\"PLANTED-CADATA\"";
  context.variables["HTTPS"] = https;
  context.variables["HTTP_Front-End-HTTPS"] = frontEnd;
  context.variables["ALL_RAW"] = raw;
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.lpszQueryString = query.data();
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  request.base.pECB = &ecb;

  quodeck::extension::ResponsePage page(43, "en", -1, 0, host, popup, cookie);
  page.m_bShowCounter = true;
  CByteBuffer buffer;
  page.BuildPage(buffer, &request, "7");
  const std::string answer(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
  CheckVariableBlock(answer);
  // The input's own cookie text comes first: when it holds no cadata value, the planted one is
  // the page's, and the logged copy must not show it.
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (cookie.find("cadata=\"") == std::string::npos && input.find("PLANTED") == std::string::npos &&
      quodeck::extension::MaskedForLog(answer).find("PLANTED-CADATA") != std::string::npos) {
    std::abort();
  }
  return 0;
}
