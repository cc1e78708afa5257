// The browser type the extension reads from a client's User-Agent header: 2 for Internet
// Explorer 5.5 and later, 1 for any other agent, whatever the version text around "MSIE" holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extension/commands/CommonInfo.h"
#include "platform/text/ci_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ci_string agent(reinterpret_cast<const char*>(data), size);
  const std::int32_t type = quodeck::extension::BrowserTypeOf(agent);
  if (type != 1 && type != 2) std::abort();
  if (agent.find("MSIE") == ci_string::npos && type != 1) std::abort();
  return 0;
}
