// EWS answers as the Exchange access component reads them: the SOAP envelope parsed without a
// DTD, a fault, the operation's response message and its class, the item's message id and
// attachment names, and an attachment's Base64 content (common's decoder, refusing
// foreign characters) and the file extension taken from its
// name. The component keeps these readers private to its source file, so this target compiles
// that file in; when the SOAP reading moves into a layer of its own, this one file is repointed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/exchange/ExchangeAccess.cpp"  // NOLINT: the readers are file-local

namespace {

void ReadAnswer(const pugi::xml_document& response, const char* operation) {
  pugi::xml_node body = FindLocal(response, "Body");
  if (pugi::xml_node fault = ChildLocal(body, "Fault")) {
    const std::string code = FindLocal(fault, "ResponseCode").text().get();
    const std::string text = ChildLocal(fault, "faultstring").text().get();
    return;
  }
  pugi::xml_node message = FindLocal(body, (std::string(operation) + "ResponseMessage").c_str());
  if (!message || std::strcmp(message.attribute("ResponseClass").value(), "Success") != 0) return;

  pugi::xml_node item = ChildLocal(message, "Items").first_child();
  if (pugi::xml_node id = ChildLocal(item, "InternetMessageId")) Wide(id.text().get());
  for (pugi::xml_node a = ChildLocal(item, "Attachments").first_child(); a; a = a.next_sibling()) {
    const std::string id = ChildLocal(a, "AttachmentId").attribute("Id").value();
    if (pugi::xml_node name = ChildLocal(a, "Name")) Wide(name.text().get());
  }

  pugi::xml_node attachment = ChildLocal(message, "Attachments").first_child();
  pugi::xml_node content = ChildLocal(attachment, "Content");
  if (!content) return;
  const std::string name = ChildLocal(attachment, "Name").text().get();
  std::string bytes;
  if (!DecodeBase64(content.text().get(), bytes, Base64Others::Refuse) && !bytes.empty()) std::abort();
  // The extension never chooses where the file goes.
  const std::string extension = SafeExtension(name);
  if (extension.find('/') != std::string::npos || extension.find("..") != std::string::npos) std::abort();
  Wide(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pugi::xml_document response;
  if (!response.load_buffer(data, size, pugi::parse_default & ~pugi::parse_doctype)) return 0;
  ReadAnswer(response, "GetItem");
  ReadAnswer(response, "GetAttachment");
  return 0;
}
