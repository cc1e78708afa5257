// EWS answers read by the Exchange access component's SOAP layer: the same bytes as a GetItem,
// a GetAttachment, a GetFolder (root folder properties) and an UpdateFolder answer, under a
// status of 200 or of an error, then the file extension taken from the attachment's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/exchange/EwsSoap.h"
#include "fuzz/support/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::Fields fields(data, size);
  const long status = fields.Byte() < 0xF0 ? 200 : 500;
  const std::string attachmentId = fields.Next();
  const std::string_view answer = fields.Rest();

  quodeck::ews::ItemInfo item;
  quodeck::ews::ParseGetItemResponse(answer, status, attachmentId, item);

  quodeck::ews::AttachmentContent attachment;
  const std::size_t limit = 64;
  const quodeck::ews::ParseResult read = quodeck::ews::ParseGetAttachmentResponse(answer, status, limit, attachment);
  if (read.Ok() && (attachment.bytes.size() != attachment.size || attachment.size > limit)) std::abort();
  // The extension never chooses where the file goes.
  const std::string extension = quodeck::ews::SafeExtension(attachment.name);
  if (extension.find('/') != std::string::npos || extension.find("..") != std::string::npos) std::abort();

  const std::vector<quodeck::ews::FolderProperty> asked{{"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 1, "Integer", ""},
                                                        {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 2, "String", ""}};
  std::vector<std::optional<std::string>> values;
  quodeck::ews::ParseGetFolderPropertiesResponse(answer, status, asked, values);
  if (values.size() != asked.size()) std::abort();
  quodeck::ews::ParseUpdateFolderResponse(answer, status);
  return 0;
}
