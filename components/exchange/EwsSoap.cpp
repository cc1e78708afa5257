#include "components/exchange/EwsSoap.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <pugixml.hpp>

#include "common/TextHelpers.h"

namespace quodeck::ews {

namespace {

constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view full = node.name();
  const std::size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// The namespace URI of an element: its prefix looked up in the xmlns declarations of the
// element and its ancestors (bounded by the depth check). Null for an unbound prefix.
const char* NamespaceOf(const pugi::xml_node& node) {
  std::string_view full = node.name();
  const std::size_t colon = full.find(':');
  std::string declaration = "xmlns";
  if (colon != std::string_view::npos) {
    const std::string_view prefix = full.substr(0, colon);
    if (prefix == "xml") return kXmlNamespace;
    declaration.append(":").append(prefix);
  }
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(declaration.c_str())) return a.value();
  }
  return colon == std::string_view::npos ? "" : nullptr;
}

bool Is(const pugi::xml_node& node, const char* ns, std::string_view local) {
  if (node.type() != pugi::node_element || LocalName(node) != local) return false;
  const char* uri = NamespaceOf(node);
  return uri != nullptr && std::strcmp(uri, ns) == 0;
}

pugi::xml_node Child(const pugi::xml_node& node, const char* ns, std::string_view local) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (Is(child, ns, local)) return child;
  }
  return pugi::xml_node();
}

pugi::xml_node FirstElement(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return pugi::xml_node();
}

// True when no node of the document lies more than `limit` levels below it. Walks the tree
// with an explicit position (first child, next sibling, parent), never by recursion.
bool WithinDepth(const pugi::xml_document& document, std::size_t limit) {
  std::size_t depth = 0;
  pugi::xml_node node = document.first_child();
  if (node) depth = 1;
  while (node) {
    if (depth > limit) return false;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      continue;
    }
    while (node != document && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == document) break;
    node = node.next_sibling();
  }
  return true;
}

ParseResult Failure(LONG error, std::string text) { return ParseResult{error, std::move(text)}; }

// Parses the answer and finds the operation's first response message (see the header for the
// order of the checks).
ParseResult OpenAnswer(const char* operation, std::string_view answer, long httpStatus, pugi::xml_document& document,
                       pugi::xml_node& message) {
  const std::string op(operation);
  const pugi::xml_parse_result parsed =
      document.load_buffer(answer.data(), answer.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) {
    if (httpStatus != 200) return Failure(EWSACCESS_HTTP_STATUS, op + " answered HTTP status " + std::to_string(httpStatus));
    return Failure(EWSACCESS_BAD_RESPONSE, op + ": the answer is not XML (" + parsed.description() + " at offset " +
                                               std::to_string(parsed.offset) + ")");
  }
  if (!WithinDepth(document, kMaxAnswerDepth)) {
    return Failure(EWSACCESS_BAD_RESPONSE,
                   op + ": the answer is nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
  }
  const pugi::xml_node envelope = document.document_element();
  const pugi::xml_node body = Is(envelope, kSoapNamespace, "Envelope") ? Child(envelope, kSoapNamespace, "Body")
                                                                       : pugi::xml_node();
  if (!body) {
    if (httpStatus != 200) return Failure(EWSACCESS_HTTP_STATUS, op + " answered HTTP status " + std::to_string(httpStatus));
    return Failure(EWSACCESS_BAD_RESPONSE, op + ": the answer is not a SOAP envelope");
  }
  if (pugi::xml_node fault = Child(body, kSoapNamespace, "Fault")) {
    // faultcode, faultstring and detail are unqualified; the detail's ResponseCode is EWS's.
    const std::string code = Child(Child(fault, "", "detail"), kErrorsNamespace, "ResponseCode").text().get();
    return Failure(EWSACCESS_EWS_ERROR, op + " failed: " + (code.empty() ? std::string("SOAP fault") : code) + " " +
                                            Child(fault, "", "faultstring").text().get());
  }
  if (httpStatus != 200) return Failure(EWSACCESS_HTTP_STATUS, op + " answered HTTP status " + std::to_string(httpStatus));
  const pugi::xml_node messages =
      Child(Child(body, kMessagesNamespace, op + "Response"), kMessagesNamespace, "ResponseMessages");
  message = Child(messages, kMessagesNamespace, op + "ResponseMessage");
  if (!message) return Failure(EWSACCESS_BAD_RESPONSE, op + ": the answer holds no response message");
  if (std::strcmp(message.attribute("ResponseClass").value(), "Success") != 0) {
    return Failure(EWSACCESS_EWS_ERROR, op + " failed: " + Child(message, kMessagesNamespace, "ResponseCode").text().get() +
                                            " " + Child(message, kMessagesNamespace, "MessageText").text().get());
  }
  return ParseResult{};
}

// Opens the answer and, when it is a success, reads its response message with `read`.
template <class Read>
ParseResult ReadAnswer(const char* operation, std::string_view answer, long httpStatus, Read read) {
  pugi::xml_document document;
  pugi::xml_node message;
  const ParseResult result = OpenAnswer(operation, answer, httpStatus, document, message);
  return result.Ok() ? read(message) : result;
}

// The envelope of one request; returns the Body to put the operation in.
pugi::xml_node Envelope(pugi::xml_document& doc, LONG version, const std::string& impersonatedSid) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node envelope = doc.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap") = kSoapNamespace;
  envelope.append_attribute("xmlns:t") = kTypesNamespace;
  envelope.append_attribute("xmlns:m") = kMessagesNamespace;
  pugi::xml_node header = envelope.append_child("soap:Header");
  header.append_child("t:RequestServerVersion").append_attribute("Version") = ServerVersion(version);
  if (!impersonatedSid.empty()) {
    header.append_child("t:ExchangeImpersonation").append_child("t:ConnectingSID").append_child("t:SID").text() =
        impersonatedSid.c_str();
  }
  return envelope.append_child("soap:Body");
}

std::string Save(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

const char* ServerVersion(LONG version) {
  switch (version) {
    case 1: return "Exchange2007_SP1";
    case 2: return "Exchange2010";
    case 3: return "Exchange2010_SP1";
    default: return "Exchange2010_SP2";
  }
}

std::string BuildGetItemRequest(LONG version, const std::string& impersonatedSid, const std::string& itemId) {
  pugi::xml_document doc;
  pugi::xml_node getItem = Envelope(doc, version, impersonatedSid).append_child("m:GetItem");
  pugi::xml_node shape = getItem.append_child("m:ItemShape");
  shape.append_child("t:BaseShape").text() = "IdOnly";
  pugi::xml_node props = shape.append_child("t:AdditionalProperties");
  props.append_child("t:FieldURI").append_attribute("FieldURI") = "message:InternetMessageId";
  props.append_child("t:FieldURI").append_attribute("FieldURI") = "item:Attachments";
  getItem.append_child("m:ItemIds").append_child("t:ItemId").append_attribute("Id") = itemId.c_str();
  return Save(doc);
}

std::string BuildGetAttachmentRequest(LONG version, const std::string& impersonatedSid,
                                      const std::string& attachmentId) {
  pugi::xml_document doc;
  Envelope(doc, version, impersonatedSid)
      .append_child("m:GetAttachment")
      .append_child("m:AttachmentIds")
      .append_child("t:AttachmentId")
      .append_attribute("Id") = attachmentId.c_str();
  return Save(doc);
}

ParseResult ParseGetItemResponse(std::string_view answer, long httpStatus, const std::string& attachmentId,
                                 ItemInfo& info) {
  info = ItemInfo();
  return ReadAnswer("GetItem", answer, httpStatus, [&](const pugi::xml_node& message) {
    // The item is of any type (Message, CalendarItem, ...): the first element of Items.
    const pugi::xml_node item = FirstElement(Child(message, kMessagesNamespace, "Items"));
    if (!item) return Failure(EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no item");
    if (pugi::xml_node id = Child(item, kTypesNamespace, "InternetMessageId")) info.internetMessageId = id.text().get();
    if (attachmentId.empty()) return ParseResult{};
    const pugi::xml_node attachments = Child(item, kTypesNamespace, "Attachments");
    for (pugi::xml_node a = attachments.first_child(); a; a = a.next_sibling()) {
      if (a.type() != pugi::node_element) continue;
      if (attachmentId != Child(a, kTypesNamespace, "AttachmentId").attribute("Id").value()) continue;
      if (pugi::xml_node name = Child(a, kTypesNamespace, "Name")) info.attachmentName = name.text().get();
      break;
    }
    return ParseResult{};
  });
}

ParseResult ParseGetAttachmentResponse(std::string_view answer, long httpStatus, std::size_t maxBytes,
                                       AttachmentContent& attachment) {
  attachment = AttachmentContent();
  return ReadAnswer("GetAttachment", answer, httpStatus, [&](const pugi::xml_node& message) {
    const pugi::xml_node file = FirstElement(Child(message, kMessagesNamespace, "Attachments"));
    const pugi::xml_node content = Child(file, kTypesNamespace, "Content");
    if (!content) return Failure(EWSACCESS_BAD_RESPONSE, "GetAttachment: the answer holds no file content");
    attachment.name = Child(file, kTypesNamespace, "Name").text().get();
    std::string bytes;
    if (!DecodeBase64(content.text().get(), bytes, Base64Others::Refuse))
      return Failure(EWSACCESS_BAD_RESPONSE, "GetAttachment: the file content is not Base64");
    attachment.size = bytes.size();
    if (bytes.size() > maxBytes) {
      return Failure(EWSACCESS_TOO_LARGE, "GetAttachment: " + attachment.name + " has " + std::to_string(bytes.size()) +
                                              " bytes, more than the maximum of " + std::to_string(maxBytes));
    }
    attachment.bytes = std::move(bytes);
    return ParseResult{};
  });
}

std::size_t AttachmentLimit(LONG maxSize) {
  return maxSize > 0 ? static_cast<std::size_t>(maxSize) : static_cast<std::size_t>(EWSACCESS_MAX_ATTACHMENT_BYTES);
}

std::size_t AttachmentAnswerLimit(std::size_t attachmentBytes, std::size_t idLength) {
  return (attachmentBytes + 2) / 3 * 4 + kEnvelopeAllowance + 2 * idLength;
}

std::string SafeExtension(const std::string& name) { return AttachmentFileExtension(name); }

const char* PropertyTypeName(LONG mapiType) {
  switch (mapiType) {
    case 3: return "Integer";
    case 11: return "Boolean";
    case 31: return "String";
    default: return nullptr;
  }
}

bool CanonicalGuid(const std::string& text, std::string& out) {
  std::string_view guid = text;
  if (guid.size() == 38 && guid.front() == '{' && guid.back() == '}') guid = guid.substr(1, 36);
  if (guid.size() != 36) return false;
  std::string canonical;
  for (std::size_t i = 0; i < guid.size(); ++i) {
    const char c = guid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    canonical.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  out = std::move(canonical);
  return true;
}

bool TypedValue(const char* propertyType, const std::string& value, std::string& out) {
  const std::string type = propertyType != nullptr ? propertyType : "";
  if (type == "String") {
    out = value;
    return true;
  }
  if (type == "Boolean") {
    if (strcasecmp(value.c_str(), "true") == 0 || value == "1") {
      out = "true";
    } else if (strcasecmp(value.c_str(), "false") == 0 || value == "0") {
      out = "false";
    } else {
      return false;
    }
    return true;
  }
  if (type != "Integer" || value.empty()) return false;
  const char first = value.front();
  if (first != '-' && !std::isdigit(static_cast<unsigned char>(first))) return false;
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(value.c_str(), &end, 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return false;
  out = std::to_string(number);
  return true;
}

namespace {

void AppendFieldUri(pugi::xml_node parent, const FolderProperty& property) {
  pugi::xml_node uri = parent.append_child("t:ExtendedFieldURI");
  uri.append_attribute("PropertySetId") = property.propertySetId.c_str();
  uri.append_attribute("PropertyId") = static_cast<long long>(property.propertyId);
  uri.append_attribute("PropertyType") = property.propertyType;
}

void AppendRootFolderId(pugi::xml_node parent, const std::string& mailbox) {
  pugi::xml_node id = parent.append_child("t:DistinguishedFolderId");
  id.append_attribute("Id") = "msgfolderroot";
  if (!mailbox.empty()) id.append_child("t:Mailbox").append_child("t:EmailAddress").text() = mailbox.c_str();
}

bool SameProperty(const pugi::xml_node& uri, const FolderProperty& property) {
  std::string set;
  return CanonicalGuid(uri.attribute("PropertySetId").value(), set) && set == property.propertySetId &&
         uri.attribute("PropertyId").as_llong(-1) == property.propertyId &&
         std::strcmp(uri.attribute("PropertyType").value(), property.propertyType) == 0;
}

}  // namespace

std::string BuildGetFolderPropertiesRequest(LONG version, const std::string& impersonatedSid,
                                            const std::string& mailbox,
                                            const std::vector<FolderProperty>& properties) {
  pugi::xml_document doc;
  pugi::xml_node getFolder = Envelope(doc, version, impersonatedSid).append_child("m:GetFolder");
  pugi::xml_node shape = getFolder.append_child("m:FolderShape");
  shape.append_child("t:BaseShape").text() = "IdOnly";
  pugi::xml_node additional = shape.append_child("t:AdditionalProperties");
  for (const FolderProperty& property : properties) AppendFieldUri(additional, property);
  AppendRootFolderId(getFolder.append_child("m:FolderIds"), mailbox);
  return Save(doc);
}

std::string BuildUpdateFolderPropertiesRequest(LONG version, const std::string& impersonatedSid,
                                               const std::string& mailbox,
                                               const std::vector<FolderProperty>& properties) {
  pugi::xml_document doc;
  pugi::xml_node change = Envelope(doc, version, impersonatedSid)
                              .append_child("m:UpdateFolder")
                              .append_child("m:FolderChanges")
                              .append_child("t:FolderChange");
  AppendRootFolderId(change, mailbox);
  pugi::xml_node updates = change.append_child("t:Updates");
  for (const FolderProperty& property : properties) {
    pugi::xml_node set = updates.append_child("t:SetFolderField");
    AppendFieldUri(set, property);
    pugi::xml_node extended = set.append_child("t:Folder").append_child("t:ExtendedProperty");
    AppendFieldUri(extended, property);
    extended.append_child("t:Value").text() = property.value.c_str();
  }
  return Save(doc);
}

ParseResult ParseGetFolderPropertiesResponse(std::string_view answer, long httpStatus,
                                             const std::vector<FolderProperty>& properties,
                                             std::vector<std::optional<std::string>>& values) {
  values.assign(properties.size(), std::nullopt);
  return ReadAnswer("GetFolder", answer, httpStatus, [&](const pugi::xml_node& message) {
    // The folder is of any folder type (Folder, CalendarFolder, ...): the first of Folders.
    const pugi::xml_node folder = FirstElement(Child(message, kMessagesNamespace, "Folders"));
    if (!folder) return Failure(EWSACCESS_BAD_RESPONSE, "GetFolder: the answer holds no folder");
    for (pugi::xml_node extended = folder.first_child(); extended; extended = extended.next_sibling()) {
      if (!Is(extended, kTypesNamespace, "ExtendedProperty")) continue;
      const pugi::xml_node uri = Child(extended, kTypesNamespace, "ExtendedFieldURI");
      const pugi::xml_node value = Child(extended, kTypesNamespace, "Value");
      if (!uri || !value) continue;
      for (std::size_t i = 0; i < properties.size(); ++i) {
        if (!values[i] && SameProperty(uri, properties[i])) values[i] = value.text().get();
      }
    }
    return ParseResult{};
  });
}

ParseResult ParseUpdateFolderResponse(std::string_view answer, long httpStatus) {
  return ReadAnswer("UpdateFolder", answer, httpStatus, [](const pugi::xml_node&) { return ParseResult{}; });
}

}  // namespace quodeck::ews
