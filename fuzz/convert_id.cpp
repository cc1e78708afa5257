// OWA item and attachment ids turned into EWS identifiers (ConvertID), and the id Base64 both
// ways: whatever DecodeIdBase64 reads, EncodeIdBase64 writes so that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/ConvertID.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const INT storeType = fields.Byte() % 4;
  std::string itemId = fields.Next();
  std::string attachmentId = fields.Next();
  const std::string mailbox = fields.Next();

  const std::string itemText = itemId;
  std::string ewsId = "untouched";
  if (ConvertID(itemId, attachmentId, mailbox, ewsId, storeType)) {
    if (ewsId.empty()) std::abort();
  } else if (ewsId != "untouched") {
    std::abort();
  }

  const std::vector<BYTE> bytes = DecodeIdBase64(itemText);
  if (DecodeIdBase64(EncodeIdBase64(bytes)) != bytes) std::abort();
  INT length = static_cast<INT>(bytes.size());
  if (!bytes.empty() && bytes.front() == 0) Compress(bytes.data(), length);
  return 0;
}
