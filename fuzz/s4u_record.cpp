// The S4U logon record handed to LsaLogonUser: a fixed part with two counted UTF-16 strings
// whose buffers must lie inside the record. The buffers are addresses; the input holds them as
// offsets from the record's start (added to its address here), so a mutation can aim a buffer
// anywhere inside, at the edge of, or outside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/lsa/Lsa.h"

namespace {

void Relocate(std::vector<std::uint8_t>& record, std::size_t field) {
  if (record.size() < field + 8) return;
  std::uint64_t value = 0;
  std::memcpy(&value, record.data() + field, 8);
  value += reinterpret_cast<std::uintptr_t>(record.data());
  std::memcpy(record.data() + field, &value, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> record(data, data + size);
  Relocate(record, KERB_S4U_LOGON_CLIENT_UPN + 8);
  Relocate(record, KERB_S4U_LOGON_CLIENT_REALM + 8);
  std::string client;
  std::string realm;
  platform::lsa::ParseS4uLogonRecord(record.data(), static_cast<ULONG>(record.size()), client, realm);
  return 0;
}
