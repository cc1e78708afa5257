// Response heads as a module writes them: a raw answer's head, a status text and a header text.
// Whatever is accepted formats back into a head that holds no CR, LF or NUL inside a field, so
// nothing a module writes can split the answer the host sends; the nosniff field the host puts
// in a filter's raw head is the one change it makes there. And a search carried over the bytes
// as they grow (HeadSearch) answers each call as a fresh search of the bytes held then.
#include <algorithm>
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

// The bytes cut into growing prefixes, at lengths the bytes themselves choose (1 to 8 bytes more
// each time), searched with one HeadSearch carried from call to call: each answer is the fresh
// search's answer over the same prefix, before and after the head is whole.
void CheckCarriedSearch(std::string_view bytes) {
  bytes = bytes.substr(0, 4096);
  host::isapi::HeadSearch search;
  std::size_t held = 0;
  while (held < bytes.size()) {
    held = std::min(bytes.size(), held + 1 + static_cast<unsigned char>(bytes[held]) % 8);
    const std::string_view prefix = bytes.substr(0, held);
    host::isapi::ResponseHead carried, fresh;
    std::size_t carriedBody = 0, freshBody = 0;
    const host::isapi::RawHeadResult result = host::isapi::ParseRawHead(prefix, carried, carriedBody, &search);
    if (result != host::isapi::ParseRawHead(prefix, fresh, freshBody)) std::abort();
    if (result == host::isapi::RawHeadResult::Complete &&
        (carriedBody != freshBody || carried.status != fresh.status || carried.reason != fresh.reason ||
         carried.headers != fresh.headers)) {
      std::abort();
    }
  }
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
  CheckCarriedSearch(bytes);
  // The nosniff field goes into a whole head, once, and nothing else of the bytes changes: the
  // head reads back with the same status and fields plus the one, and the body is the same.
  std::string withField(bytes);
  if (host::isapi::AddNoSniffToRawHead(withField, 1024)) {
    host::isapi::ResponseHead before;
    host::isapi::ResponseHead after;
    std::size_t bodyBefore = 0;
    std::size_t bodyAfter = 0;
    const host::isapi::RawHeadResult was = host::isapi::ParseRawHead(bytes, before, bodyBefore);
    if (was != host::isapi::RawHeadResult::Complete || host::isapi::HasField(before, "X-Content-Type-Options")) {
      if (withField != bytes) std::abort();
    } else {
      if (host::isapi::ParseRawHead(withField, after, bodyAfter) != host::isapi::RawHeadResult::Complete) std::abort();
      if (after.status != before.status || after.reason != before.reason) std::abort();
      if (after.headers.size() != before.headers.size() + 1) std::abort();
      for (std::size_t i = 0; i < before.headers.size(); ++i) {
        if (after.headers[i] != before.headers[i]) std::abort();
      }
      if (after.headers.back() != std::pair<std::string, std::string>("X-Content-Type-Options", "nosniff")) std::abort();
      if (withField.substr(bodyAfter) != bytes.substr(bodyBefore)) std::abort();
      if (withField.size() != bytes.size() + 33) std::abort();
    }
  } else if (bytes.size() > 1024 || withField != bytes) {
    std::abort();
  }
  return 0;
}
