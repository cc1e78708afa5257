// The view command's checks on what a client sends: the query string and the file name the
// intake decoded from it. Nothing crashes; an accepted request's extension is a plain word of at
// most 16 characters, and an attachment address, when one is made, is this server's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/CQDCMDStateView.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/support/servercontext/FakeServerContext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string query = fields.Next();
  const std::string fileName = fields.Next();

  quodeck::test::FakeServerContext context;
  context.variables = {{"HTTPS", "on"}, {"LOCAL_ADDR", "10.0.0.5"}, {"SERVER_PORT", "443"}};
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  quodeck::extension::CommonInfo info(&request);
  info.ParseQueryString(query);
  info.m_strURL = fileName;

  quodeck::extension::CQDCMDStateView view;
  if (view.ValidateRequest(info)) {
    if (info.m_strFileExtension.size() > 16) std::abort();
    for (char c : info.m_strFileExtension) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
      if (!plain) std::abort();
    }
  }
  std::string url;
  if (view.BuildDownloadURL(info, url) && url.rfind("https://10.0.0.5/owa/", 0) != 0) std::abort();
  return 0;
}
