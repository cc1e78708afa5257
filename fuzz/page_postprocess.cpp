// The post-processing of a converted page on what a client and a stored page may hold: the
// page, the query string and the server variables that name the server (SERVER_NAME,
// SERVER_PORT, HTTPS, Front-End-HTTPS) and a trusted front end's proxy URI. Whatever they hold:
// no crash, the response is always ready to send, of the headers only Content-Length changes
// and it counts the body exactly, the bytes after a zero byte go out unchanged, and no request
// value brings its own markup: the page gains no apostrophe and no more "<" or double quotes
// than the fixed markup of the print rules holds.
//
// Input fields (zero-separated): a flags byte (bit 0: Internet Explorer; bit 1: SSL offloaded;
// bits 2-3: settings set -1, 1 (printing suppressed), 2 (PDF documents whole) or -1), the page,
// the query, SERVER_NAME, SERVER_PORT, HTTPS, Front-End-HTTPS, the proxy URI; what is left
// follows the page after a zero byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/PagePostProcess.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

// Settings set 1 suppresses printing, set 2 converts PDF documents whole.
CQDGeneralSettings* Settings() {
  static CQDGeneralSettings* settings = [] {
    auto* s = new CQDGeneralSettings();
    const std::string ini = quodeck::fuzz::WriteInput("engine.ini", "[KVHTMLOptionsEx]\nOutputCharSet = KVCS_UTF8\n");
    const std::string xml = quodeck::fuzz::WriteInput(
        "Settings/SWSettings.xml",
        "<SETTINGS><GENERALSETTINGS><ITEM ID=\"1\" DESCR=\"engine INI root\" VALUE=\"" + ini +
            "\"/></GENERALSETTINGS>"
            "<SETTING ID=\"1\" DESCR=\"No printing\"><ITEMS><ITEM ID=\"65\" DESCR=\"p\" VALUE=\"0\"/>"
            "<ITEM ID=\"72\" DESCR=\"a\" VALUE=\"2\"/></ITEMS></SETTING>"
            "<SETTING ID=\"2\" DESCR=\"PDF\"><ENGINES><ENGINE ID=\"2\" DESCR=\"PDF\"><OPTIONS>"
            "<OPTION ID=\"9\" DESCR=\"amount\" VALUE=\"0\"/></OPTIONS></ENGINE></ENGINES></SETTING></SETTINGS>");
    if (s->m_Handle.m_Settings.Load(xml) != 0) std::abort();
    return s;
  }();
  return settings;
}

std::size_t Count(const std::string& text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CQDGeneralSettings* settings = Settings();
  quodeck::fuzz::Fields fields(data, size);
  const std::uint8_t flags = fields.Byte();
  const std::string page = fields.Next();
  std::string query = fields.Next();
  quodeck::test::FakeServerContext context;
  context.variables["SERVER_NAME"] = fields.Next();
  context.variables["SERVER_PORT"] = fields.Next();
  context.variables["HTTPS"] = fields.Next();
  context.variables["HTTP_Front-End-HTTPS"] = fields.Next();
  const std::string proxyUri = fields.Next();
  const std::string tail = fields.Rest().empty() ? std::string() : '\0' + std::string(fields.Rest());

  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.lpszQueryString = query.data();
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  request.base.pECB = &ecb;
  request.pSettings = settings;
  settings->m_bSSLOffloaded = (flags & 2) != 0;
  quodeck::extension::CommonInfo info(&request);
  info.ParseQueryString(query);
  info.m_bInternetExplorer = (flags & 1) != 0;
  const int set = (flags >> 2) & 3;
  info.m_nSettingID = set == 1 ? 1 : set == 2 ? 2 : -1;
  info.m_strProxyURI = proxyUri;

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-ZBProduct: QD_ISAPI\r\n\r\n";
  std::string response = head + page + tail;
  if (!quodeck::extension::CheckFile(info, response, head.size())) std::abort();
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const std::string body = response.substr(end + 4);
  if (response.substr(0, end + 4) != "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nX-ZBProduct: QD_ISAPI\r\n\r\n" &&
      response != head + page + tail) {
    std::abort();
  }
  if (body.size() < tail.size() || body.compare(body.size() - tail.size(), tail.size(), tail) != 0) std::abort();
  // The print rules' style links, head and the blocks around the body hold 18 "<" and 20
  // double quotes (the resource text is not loaded here).
  const std::string rewritten = body.substr(0, body.size() - tail.size());
  if (Count(rewritten, '<') > Count(page, '<') + 18 || Count(rewritten, '"') > Count(page, '"') + 20 ||
      Count(rewritten, '\'') > Count(page, '\'')) {
    std::abort();
  }
  return 0;
}
