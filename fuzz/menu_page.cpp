// The menu page on what a client sends: the query string (AB3t54Ne, Eng, bld, thm, prexp, 313,
// prf and whatever else) and the browser flag. Whatever they hold, the menu command answers
// once without a crash; a menu answer announces the page's length in bytes, carries no control
// byte but tab, CR and LF, and no request value opens an attribute or an element of its own (the
// body's onload stays the only one, no "<script" beyond the head's two).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extension/commands/CQDCMDStateMenu.h"
#include "extension/commands/CommonInfo.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

void CheckMenu(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const std::string page = answer.substr(end + 4);
  if (answer.find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n") == std::string::npos) std::abort();
  for (const char c : page) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) std::abort();
  }
  if (Count(page, "onload=\"") != 1 || Count(page, "<script") != 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const bool internetExplorer = (fields.Byte() & 1) != 0;
  std::string query(fields.Rest());

  quodeck::test::FakeControlBlock fake;
  quodeck::test::FakeServerContext context;
  fake.ecb.lpszQueryString = query.data();
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  request.base.pECB = &fake.ecb;
  request.nCommand = kCommandMenu;

  quodeck::extension::CommonInfo info(&request);
  info.ParseQueryString(query);
  info.m_strLanguage = "en";
  info.m_bInternetExplorer = internetExplorer;
  quodeck::extension::CQDCMDStateMenu state;
  if (state.ValidateRequest(info)) {
    if (!fake.headers.empty()) std::abort();  // a valid request is not answered yet
    state.ProcessRequest(info);
    if (fake.headers.size() != 1) std::abort();
    CheckMenu(fake.headers[0].text);
  } else if (fake.headers.size() > 1) {
    std::abort();
  }
  return 0;
}
