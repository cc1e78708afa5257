// The extension's request context on what a client sends: the query string and the raw header
// block. Parameters and headers are read without a crash, a header value never runs past its
// line, and a name inside another header's value is never taken for a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/CommonInfo.h"
#include "fuzz/support/FuzzInput.h"
#include "tests/support/servercontext/FakeServerContext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string query = fields.Next();
  const std::string raw = fields.Next();
  const std::string name = fields.Next();

  quodeck::test::FakeServerContext context;
  context.variables["ALL_RAW"] = raw;
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  quodeck::extension::CommonInfo info(&request);
  info.ParseQueryString(query);
  ci_string value;
  std::int32_t number = 0;
  info.GetParam("cmd", value);
  info.GetParamInt("n", number);

  for (const std::string& header : {name, std::string("ZB_CRITERIA:")}) {
    std::string text;
    info.GetRawHeader(header, text);
    if (text.find("\r\n") != std::string::npos) std::abort();
    info.GetRawHeaderInt(header, number);
  }
  // A criterion header planted only inside a value is not found (the input's own lines, with no
  // "z" left in them, come first).
  std::string lines = raw;
  std::erase_if(lines, [](char c) { return c == 'z' || c == 'Z'; });
  quodeck::test::FakeServerContext planted;
  planted.variables["ALL_RAW"] = lines + "\r\nX-Note: a ZB_CRITERIA: 5\r\n";
  request.base.pServerContext = &planted;
  quodeck::extension::CommonInfo second(&request);
  std::int32_t criterion = -1;
  second.GetRawHeaderInt("ZB_CRITERIA:", criterion);
  if (criterion != -1) std::abort();
  return 0;
}
