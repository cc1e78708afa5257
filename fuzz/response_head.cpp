// Response heads as a module writes them: a raw answer's head, a status text and a header text.
// Whatever is accepted formats back into a head that holds no CR, LF or NUL inside a field, so
// nothing a module writes can split the answer the host sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/isapi/ResponseText.h"

namespace {

void CheckFields(const host::isapi::ResponseHead& head) {
  auto clean = [](const std::string& text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  };
  if (!clean(head.reason) || head.status < 100 || head.status > 999) std::abort();
  for (const auto& [name, value] : head.headers) {
    if (name.empty() || !clean(name) || !clean(value) || name.find(':') != std::string::npos) std::abort();
  }
  std::string formatted = host::isapi::FormatHead(head);
  if (formatted.size() < 4 || formatted.compare(formatted.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  host::isapi::ResponseHead head;
  std::size_t offset = 0;
  if (host::isapi::ParseRawHead(bytes, head, offset) == host::isapi::RawHeadResult::Complete) {
    if (offset > bytes.size()) std::abort();
    CheckFields(head);
  }
  host::isapi::ResponseHead fromText;
  std::string_view firstLine = bytes.substr(0, bytes.find('\n'));
  if (host::isapi::ParseStatusText(firstLine, fromText.status, fromText.reason) &&
      host::isapi::ParseHeaderLines(bytes.substr(std::min(bytes.size(), firstLine.size() + 1)), fromText, offset)) {
    CheckFields(fromText);
  }
  return 0;
}
