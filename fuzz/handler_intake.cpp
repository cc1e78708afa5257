// The conversion handler's reading of a request on what a client sends: query, host, scheme
// headers, forwarded-address and proxy headers, Accept-Language and a posted body, then the
// password prompt and the link rewriting over a page. No crash; with no trusted front end the
// forwarded and proxy headers change nothing; the host only ever loses a port; the password
// never comes from more than 64 KiB; the prompt holds no markup from the request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "abi/RequestInfo.h"
#include "common/RequestBody.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "fuzz/support/FuzzInput.h"
#include "handler/CQuodeckHandler.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

std::size_t CountNoCase(const std::string& text, const char* what) {
  ci_string folded(text.c_str(), text.size());
  std::size_t count = 0;
  for (std::size_t at = folded.find(what); at != ci_string::npos; at = folded.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CQDGeneralSettings settings;
  quodeck::fuzz::Fields fields(data, size);
  quodeck::test::FakeServerContext context;
  context.method = fields.Byte() % 2 ? "POST" : "GET";
  context.query = fields.Next();
  const char* names[] = {"HTTP_HOST",   "HTTPS",           "HTTP_FRONT_END_HTTPS",  "HTTP_ACCEPT_LANGUAGE",
                         "REMOTE_ADDR", "HTTP_X_Forwarded_For", "HTTP_X_OWA_ProxyUri", "HTTP_X_Remote_Client_IP",
                         "ZB_CRITERIA", "SERVER_NAME"};
  for (const char* name : names) context.variables[name] = fields.Next();
  context.body = fields.Next();
  context.preRead = context.body.size() / 2;
  const std::string page = std::string(fields.Rest());

  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  request.pSettings = &settings;
  request.nCommand = kCommandViewAttachment;
  request.nEngineID = fields.Byte() % 2 ? 2 : 0;

  auto* handler = new CQuodeckHandler();
  handler->InitializeHandler(&request.base, nullptr);
  if (handler->CheckValidRequest() != HTTP_SUCCESS) std::abort();
  const RequestParams& params = handler->m_RequestParams;

  // Nobody is a trusted front end here: the forwarded and proxy headers count for nothing.
  if (!params.m_strProxyUri.empty()) std::abort();
  if (params.m_strClientAddress != context.variables["REMOTE_ADDR"].c_str()) std::abort();
  const std::string host = context.variables["HTTP_HOST"];
  if (host.compare(0, params.m_strHost.size(), params.m_strHost.c_str()) != 0) std::abort();
  if (handler->m_strDocPassword.size() > kMaxFormBody) std::abort();

  // The prompt holds exactly the markup of a prompt built from nothing of the request: the
  // query, the colour and the product URL add no element, quote or apostrophe.
  handler->m_strQuodeckURL = context.variables["SERVER_NAME"];
  handler->BuildErrorPage(100, 0);
  const std::string prompt = handler->m_HeaderBuffer + handler->m_BodyBuffer;
  handler->m_strQuodeckURL.clear();
  handler->m_RequestParams.m_mapParams.clear();
  handler->BuildPasswordPage("");
  const std::string plain = handler->m_HeaderBuffer + handler->m_BodyBuffer;
  for (const char* mark : {"<", "\"", "'"}) {
    if (CountNoCase(prompt, mark) != CountNoCase(plain, mark)) std::abort();
  }

  std::string rewritten = page;
  handler->CheckURLs(rewritten);
  handler->BuildErrorPage(static_cast<std::int32_t>(size), static_cast<std::int32_t>(size * 2654435761u));
  handler->Release();
  return 0;
}
