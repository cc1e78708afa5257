// Client addresses and the address ranges of the settings: parsed, normalised, compared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/IPAddress.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const std::string from = fields.Next();
  const std::string to = fields.Next();
  const std::string client = fields.Next();

  IPAddress address;
  const bool parsed = ParseIPAddress(client, address);
  ci_string text = to_ci_string(from);
  IPAddress normal;
  if (NormalizeIPAddress(text, normal)) {
    // The canonical text reads back as the same address.
    IPAddress again;
    ci_string canonical = text;
    if (!NormalizeIPAddress(canonical, again) || !(again == normal) || canonical != text) std::abort();
  }
  const IPRange range = NormalizeIPRange({to_ci_string(from), to_ci_string(to)});
  if (parsed) {
    range.Contains(address);
    CompareIPAddress(address, range.from);
    if (CompareIPAddress(address, address) != 0) std::abort();
  }
  return 0;
}
