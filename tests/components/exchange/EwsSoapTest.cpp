// The Exchange access component's SOAP layer without a network: the requests it builds and how
// it reads recorded EWS answers (success, faults, error response codes, missing elements,
// foreign namespaces, hostile nesting).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "components/exchange/EwsSoap.h"

namespace {

using namespace quodeck::ews;

// An answer as EWS sends it: the SOAP envelope with a version header of its own namespace.
std::string Answer(const std::string& body) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Header>)"
         R"(<h:ServerVersionInfo MajorVersion="14" MinorVersion="3" MajorBuildNumber="123" MinorBuildNumber="3" )"
         R"(xmlns:h="http://schemas.microsoft.com/exchange/services/2006/types" )"
         R"(xmlns="http://schemas.microsoft.com/exchange/services/2006/types"/></s:Header><s:Body )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)" +
         body + "</s:Body></s:Envelope>";
}

constexpr char kMessagesAndTypes[] =
    R"(xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
    R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types")";

std::string GetItemAnswer(const std::string& message) {
  return Answer(std::string("<m:GetItemResponse ") + kMessagesAndTypes + "><m:ResponseMessages>" + message +
                "</m:ResponseMessages></m:GetItemResponse>");
}

std::string GetAttachmentAnswer(const std::string& message) {
  return Answer(std::string("<m:GetAttachmentResponse ") + kMessagesAndTypes + "><m:ResponseMessages>" + message +
                "</m:ResponseMessages></m:GetAttachmentResponse>");
}

const std::string kItemSuccess = GetItemAnswer(
    R"(<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Items>)"
    R"(<t:Message><t:ItemId Id="AAMkAD=" ChangeKey="CQAAAA=="/><t:Attachments>)"
    R"(<t:FileAttachment><t:AttachmentId Id="ATT-1"/><t:Name>first.pdf</t:Name><t:Size>10</t:Size></t:FileAttachment>)"
    R"(<t:ItemAttachment><t:AttachmentId Id="ATT-2"/><t:Name>Forwarded &amp; more</t:Name></t:ItemAttachment>)"
    R"(</t:Attachments><t:InternetMessageId>&lt;CAF1@mail.quodeck.test&gt;</t:InternetMessageId></t:Message>)"
    R"(</m:Items></m:GetItemResponseMessage>)");

const std::string kSoapFault = Answer(
    R"(<s:Fault><faultcode xmlns:a="http://schemas.microsoft.com/exchange/services/2006/types">a:ErrorSchemaValidation)"
    R"(</faultcode><faultstring xml:lang="en-US">The request failed schema validation.</faultstring><detail>)"
    R"(<e:ResponseCode xmlns:e="http://schemas.microsoft.com/exchange/services/2006/errors">ErrorSchemaValidation)"
    R"(</e:ResponseCode><e:Message xmlns:e="http://schemas.microsoft.com/exchange/services/2006/errors">)"
    R"(The request failed schema validation.</e:Message></detail></s:Fault>)");

const std::string kErrorMessage = GetItemAnswer(
    R"(<m:GetItemResponseMessage ResponseClass="Error"><m:MessageText>The specified object was not found in the )"
    R"(store.</m:MessageText><m:ResponseCode>ErrorItemNotFound</m:ResponseCode>)"
    R"(<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey><m:Items/></m:GetItemResponseMessage>)");

struct ItemCase {
  const char* what;
  std::string answer;
  long status;
  std::string attachmentId;
  LONG error;
  std::string text;  // the start of the error text
  std::optional<std::string> messageId = std::nullopt;
  std::optional<std::string> attachmentName = std::nullopt;
};

TEST(EwsSoap, GetItemAnswers) {
  const std::vector<ItemCase> cases = {
      {"success, file attachment", kItemSuccess, 200, "ATT-1", EWSACCESS_OK, "", "<CAF1@mail.quodeck.test>", "first.pdf"},
      {"success, item attachment", kItemSuccess, 200, "ATT-2", EWSACCESS_OK, "", "<CAF1@mail.quodeck.test>",
       "Forwarded & more"},
      {"no attachment asked for", kItemSuccess, 200, "", EWSACCESS_OK, "", "<CAF1@mail.quodeck.test>", std::nullopt},
      {"attachment not on the item", kItemSuccess, 200, "ATT-9", EWSACCESS_OK, "", "<CAF1@mail.quodeck.test>",
       std::nullopt},
      {"item without message id or attachments",
       GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>)"
                     R"(<m:Items><t:CalendarItem><t:ItemId Id="X"/></t:CalendarItem></m:Items>)"
                     R"(</m:GetItemResponseMessage>)"),
       200, "ATT-1", EWSACCESS_OK, "", std::nullopt, std::nullopt},
      {"attachment without a name",
       GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:Items><t:Message><t:Attachments>)"
                     R"(<t:FileAttachment><t:AttachmentId Id="ATT-1"/></t:FileAttachment></t:Attachments>)"
                     R"(</t:Message></m:Items></m:GetItemResponseMessage>)"),
       200, "ATT-1", EWSACCESS_OK, "", std::nullopt, std::nullopt},
      {"SOAP fault with status 500", kSoapFault, 500, "", EWSACCESS_EWS_ERROR,
       "GetItem failed: ErrorSchemaValidation The request failed schema validation."},
      {"SOAP fault without detail",
       Answer(R"(<s:Fault><faultcode>s:Server</faultcode><faultstring>Busy</faultstring></s:Fault>)"), 500, "",
       EWSACCESS_EWS_ERROR, "GetItem failed: SOAP fault Busy"},
      {"error response code", kErrorMessage, 200, "", EWSACCESS_EWS_ERROR,
       "GetItem failed: ErrorItemNotFound The specified object was not found in the store."},
      {"401 with an empty body", "", 401, "", EWSACCESS_HTTP_STATUS, "GetItem answered HTTP status 401"},
      {"503 with an HTML page", "<html><body>Service Unavailable</body></html>", 503, "", EWSACCESS_HTTP_STATUS,
       "GetItem answered HTTP status 503"},
      {"success shape with status 500", kItemSuccess, 500, "", EWSACCESS_HTTP_STATUS,
       "GetItem answered HTTP status 500"},
      {"not XML", "NoError", 200, "", EWSACCESS_BAD_RESPONSE, "GetItem: the answer is not XML"},
      {"truncated", kItemSuccess.substr(0, kItemSuccess.size() / 2), 200, "", EWSACCESS_BAD_RESPONSE,
       "GetItem: the answer is not XML"},
      {"not an envelope", "<Envelope><Body/></Envelope>", 200, "", EWSACCESS_BAD_RESPONSE,
       "GetItem: the answer is not a SOAP envelope"},
      {"no response message", Answer(std::string("<m:GetItemResponse ") + kMessagesAndTypes + "/>"), 200, "",
       EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no response message"},
      {"another operation's answer",
       GetAttachmentAnswer(R"(<m:GetAttachmentResponseMessage ResponseClass="Success"/>)"), 200, "",
       EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no response message"},
      {"no ResponseClass", GetItemAnswer(R"(<m:GetItemResponseMessage><m:Items><t:Message/></m:Items>)"
                                         R"(</m:GetItemResponseMessage>)"),
       200, "", EWSACCESS_EWS_ERROR, "GetItem failed: "},
      {"no item", GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:Items/>)"
                                R"(</m:GetItemResponseMessage>)"),
       200, "", EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no item"},
      {"no Items element", GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"/>)"), 200, "",
       EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no item"},
      // Namespaces: the names alone do not make an EWS answer.
      {"envelope of SOAP 1.2",
       R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body/></s:Envelope>)", 200, "",
       EWSACCESS_BAD_RESPONSE, "GetItem: the answer is not a SOAP envelope"},
      {"unbound prefixes", R"(<s:Envelope><s:Body/></s:Envelope>)", 200, "", EWSACCESS_BAD_RESPONSE,
       "GetItem: the answer is not a SOAP envelope"},
      {"response in the types namespace",
       Answer(R"(<t:GetItemResponse xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types">)"
              R"(<t:ResponseMessages><t:GetItemResponseMessage ResponseClass="Success"/></t:ResponseMessages>)"
              R"(</t:GetItemResponse>)"),
       200, "", EWSACCESS_BAD_RESPONSE, "GetItem: the answer holds no response message"},
      {"item properties in the messages namespace",
       GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:Items><t:Message>)"
                     R"(<m:InternetMessageId>&lt;forged@x&gt;</m:InternetMessageId><m:Attachments><t:FileAttachment>)"
                     R"(<t:AttachmentId Id="ATT-1"/><t:Name>x.pdf</t:Name></t:FileAttachment></m:Attachments>)"
                     R"(</t:Message></m:Items></m:GetItemResponseMessage>)"),
       200, "ATT-1", EWSACCESS_OK, "", std::nullopt, std::nullopt},
      {"prefixes rebound lower down",
       Answer(R"(<x:GetItemResponse xmlns:x="http://schemas.microsoft.com/exchange/services/2006/messages">)"
              R"(<x:ResponseMessages><x:GetItemResponseMessage ResponseClass="Success"><x:Items>)"
              R"(<Message xmlns="http://schemas.microsoft.com/exchange/services/2006/types">)"
              R"(<InternetMessageId>&lt;default@ns&gt;</InternetMessageId></Message>)"
              R"(</x:Items></x:GetItemResponseMessage></x:ResponseMessages></x:GetItemResponse>)"),
       200, "", EWSACCESS_OK, "", "<default@ns>", std::nullopt},
      {"fault code in a foreign namespace",
       Answer(R"(<s:Fault><faultcode>s:Client</faultcode><faultstring>Denied</faultstring><detail>)"
              R"(<ResponseCode xmlns="urn:other">ErrorForged</ResponseCode></detail></s:Fault>)"),
       500, "", EWSACCESS_EWS_ERROR, "GetItem failed: SOAP fault Denied"},
      // A DOCTYPE is skipped and its entities are not expanded.
      {"DOCTYPE with an entity",
       R"(<!DOCTYPE s:Envelope [<!ENTITY x "expanded">]>)" + kItemSuccess.substr(kItemSuccess.find("<s:Envelope")),
       200, "ATT-1", EWSACCESS_OK, "", "<CAF1@mail.quodeck.test>", "first.pdf"},
  };
  for (const ItemCase& c : cases) {
    ItemInfo info;
    info.internetMessageId = "stale";
    const ParseResult r = ParseGetItemResponse(c.answer, c.status, c.attachmentId, info);
    EXPECT_EQ(r.error, c.error) << c.what << ": " << r.text;
    EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << c.what << ": " << r.text;
    EXPECT_EQ(r.text.empty(), c.error == EWSACCESS_OK) << c.what;
    EXPECT_EQ(info.internetMessageId, c.messageId) << c.what;
    EXPECT_EQ(info.attachmentName, c.attachmentName) << c.what;
  }
}

struct AttachmentCase {
  const char* what;
  std::string answer;
  std::size_t maxBytes;
  LONG error;
  std::string text;
  std::string name;
  std::string bytes;
  std::size_t size;
};

std::string AttachmentMessage(const std::string& attachment) {
  return GetAttachmentAnswer(
      R"(<m:GetAttachmentResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>)"
      R"(<m:Attachments>)" +
      attachment + "</m:Attachments></m:GetAttachmentResponseMessage>");
}

TEST(EwsSoap, GetAttachmentAnswers) {
  const std::string file =
      R"(<t:FileAttachment><t:AttachmentId Id="ATT-1"/><t:Name>report.docx</t:Name><t:Size>11</t:Size>)"
      R"(<t:Content>UEsDBCByZXBvcnQ=</t:Content></t:FileAttachment>)";
  const std::vector<AttachmentCase> cases = {
      {"success", AttachmentMessage(file), 100, EWSACCESS_OK, "", "report.docx", "PK\x03\x04 report", 11},
      {"exactly at the maximum", AttachmentMessage(file), 11, EWSACCESS_OK, "", "report.docx", "PK\x03\x04 report", 11},
      {"one byte over the maximum", AttachmentMessage(file), 10, EWSACCESS_TOO_LARGE,
       "GetAttachment: report.docx has 11 bytes, more than the maximum of 10", "report.docx", "", 11},
      {"content with line breaks",
       AttachmentMessage(R"(<t:FileAttachment><t:Name>a.txt</t:Name><t:Content>YWJj&#13;&#10;ZGVm
Zw==</t:Content></t:FileAttachment>)"),
       100, EWSACCESS_OK, "", "a.txt", "abcdefg", 7},
      {"empty content", AttachmentMessage(R"(<t:FileAttachment><t:Name>e</t:Name><t:Content/></t:FileAttachment>)"),
       100, EWSACCESS_OK, "", "e", "", 0},
      {"no name", AttachmentMessage(R"(<t:FileAttachment><t:Content>YQ==</t:Content></t:FileAttachment>)"), 100,
       EWSACCESS_OK, "", "", "a", 1},
      {"no content (an item attachment)",
       AttachmentMessage(R"(<t:ItemAttachment><t:Name>mail</t:Name><t:Message/></t:ItemAttachment>)"), 100,
       EWSACCESS_BAD_RESPONSE, "GetAttachment: the answer holds no file content", "", "", 0},
      {"no attachment", AttachmentMessage(""), 100, EWSACCESS_BAD_RESPONSE,
       "GetAttachment: the answer holds no file content", "", "", 0},
      {"content not Base64",
       AttachmentMessage(R"(<t:FileAttachment><t:Name>x</t:Name><t:Content>ab$d</t:Content></t:FileAttachment>)"),
       100, EWSACCESS_BAD_RESPONSE, "GetAttachment: the file content is not Base64", "x", "", 0},
      {"content in the messages namespace",
       AttachmentMessage(R"(<t:FileAttachment><t:Name>x</t:Name><m:Content>YQ==</m:Content></t:FileAttachment>)"),
       100, EWSACCESS_BAD_RESPONSE, "GetAttachment: the answer holds no file content", "", "", 0},
      {"error response code",
       GetAttachmentAnswer(R"(<m:GetAttachmentResponseMessage ResponseClass="Error"><m:MessageText>Access is )"
                           R"(denied.</m:MessageText><m:ResponseCode>ErrorAccessDenied</m:ResponseCode>)"
                           R"(</m:GetAttachmentResponseMessage>)"),
       100, EWSACCESS_EWS_ERROR, "GetAttachment failed: ErrorAccessDenied Access is denied.", "", "", 0},
      {"warning is not success",
       GetAttachmentAnswer(R"(<m:GetAttachmentResponseMessage ResponseClass="Warning"><m:ResponseCode>)"
                           R"(ErrorBatchProcessingStopped</m:ResponseCode></m:GetAttachmentResponseMessage>)"),
       100, EWSACCESS_EWS_ERROR, "GetAttachment failed: ErrorBatchProcessingStopped", "", "", 0},
      {"fault", kSoapFault, 100, EWSACCESS_EWS_ERROR, "GetAttachment failed: ErrorSchemaValidation", "", "", 0},
  };
  for (const AttachmentCase& c : cases) {
    AttachmentContent out;
    out.bytes = "stale";
    const ParseResult r = ParseGetAttachmentResponse(c.answer, 200, c.maxBytes, out);
    EXPECT_EQ(r.error, c.error) << c.what << ": " << r.text;
    EXPECT_EQ(r.text.rfind(c.text, 0), 0u) << c.what << ": " << r.text;
    EXPECT_EQ(out.name, c.name) << c.what;
    EXPECT_EQ(out.bytes, c.bytes) << c.what;
    EXPECT_EQ(out.size, c.size) << c.what;
  }
}

// An answer nested far deeper than any real one is refused, at the top level and inside the
// response, without exhausting the stack (the parse, the check, the walk and the document's
// destruction all run without recursion).
TEST(EwsSoap, HostileNestingIsRefused) {
  for (std::size_t levels : {std::size_t{300}, std::size_t{20000}, std::size_t{200000}}) {
    std::string open, close;
    open.reserve(levels * 3);
    close.reserve(levels * 4);
    for (std::size_t i = 0; i < levels; ++i) {
      open += "<a>";
      close += "</a>";
    }
    const std::vector<std::string> answers = {
        open + close,
        Answer(open + close),
        GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:Items><t:Message>)" + open + close +
                      "</t:Message></m:Items></m:GetItemResponseMessage>"),
        AttachmentMessage("<t:FileAttachment>" + open + close + "<t:Content>YQ==</t:Content></t:FileAttachment>"),
    };
    for (const std::string& answer : answers) {
      ItemInfo info;
      ParseResult r = ParseGetItemResponse(answer, 200, "ATT-1", info);
      EXPECT_EQ(r.error, EWSACCESS_BAD_RESPONSE) << levels;
      EXPECT_NE(r.text.find("nested deeper than 256 levels"), std::string::npos) << r.text;
      AttachmentContent content;
      r = ParseGetAttachmentResponse(answer, 200, 100, content);
      EXPECT_EQ(r.error, EWSACCESS_BAD_RESPONSE) << levels;
      EXPECT_TRUE(content.bytes.empty());
    }
    // Only opened, never closed: not XML.
    ItemInfo info;
    EXPECT_EQ(ParseGetItemResponse(open, 200, "", info).error, EWSACCESS_BAD_RESPONSE) << levels;
  }
  // Nesting within the bound is read.
  std::string open, close;
  for (int i = 0; i < 200; ++i) {
    open += "<t:Extra>";
    close += "</t:Extra>";
  }
  ItemInfo info;
  const ParseResult r = ParseGetItemResponse(
      GetItemAnswer(R"(<m:GetItemResponseMessage ResponseClass="Success"><m:Items><t:Message>)" + open + close +
                    "<t:InternetMessageId>&lt;deep@ok&gt;</t:InternetMessageId></t:Message></m:Items>"
                    "</m:GetItemResponseMessage>"),
      200, "", info);
  EXPECT_TRUE(r.Ok()) << r.text;
  EXPECT_EQ(info.internetMessageId, "<deep@ok>");
}

// The namespace URI of the element at `path` (local names from the root) in a built request.
struct Request {
  explicit Request(const std::string& xml) { ok = document.load_string(xml.c_str()); }
  pugi::xml_node At(std::initializer_list<const char*> path) const {
    pugi::xml_node node = document;
    for (const char* step : path) {
      pugi::xml_node found;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        std::string name = c.name();
        if (name.substr(name.find(':') + 1) == step) found = c;
      }
      node = found;
    }
    return node;
  }
  std::string NamespaceOf(pugi::xml_node node) const {
    std::string name = node.name();
    std::string prefix = name.find(':') == std::string::npos ? "" : name.substr(0, name.find(':'));
    std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    for (pugi::xml_node n = node; n; n = n.parent())
      if (n.attribute(declaration.c_str())) return n.attribute(declaration.c_str()).value();
    return "";
  }
  pugi::xml_document document;
  bool ok = false;
};

TEST(EwsSoap, RequestsCarryVersionImpersonationAndEscapedIds) {
  const std::string hostileId = "AAMk\"<&>'id";
  const Request item(BuildGetItemRequest(2, "S-1-5-21-1-2-3-1001", hostileId));
  ASSERT_TRUE(item.ok);
  EXPECT_EQ(std::string(item.At({"Envelope", "Header", "RequestServerVersion"}).attribute("Version").value()),
            "Exchange2010");
  const pugi::xml_node sid = item.At({"Envelope", "Header", "ExchangeImpersonation", "ConnectingSID", "SID"});
  EXPECT_EQ(std::string(sid.text().get()), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(item.NamespaceOf(sid), kTypesNamespace);
  const pugi::xml_node itemId = item.At({"Envelope", "Body", "GetItem", "ItemIds", "ItemId"});
  EXPECT_EQ(std::string(itemId.attribute("Id").value()), hostileId);
  EXPECT_EQ(item.NamespaceOf(itemId), kTypesNamespace);
  EXPECT_EQ(item.NamespaceOf(item.At({"Envelope", "Body", "GetItem"})), kMessagesNamespace);
  EXPECT_EQ(item.NamespaceOf(item.At({"Envelope"})), kSoapNamespace);
  std::vector<std::string> fields;
  for (pugi::xml_node f : item.At({"Envelope", "Body", "GetItem", "ItemShape", "AdditionalProperties"}).children())
    fields.push_back(f.attribute("FieldURI").value());
  EXPECT_EQ(fields, (std::vector<std::string>{"message:InternetMessageId", "item:Attachments"}));

  // Without a SID there is no impersonation header.
  const Request attachment(BuildGetAttachmentRequest(1, "", hostileId));
  ASSERT_TRUE(attachment.ok);
  EXPECT_FALSE(attachment.At({"Envelope", "Header", "ExchangeImpersonation"}));
  EXPECT_EQ(std::string(attachment.At({"Envelope", "Header", "RequestServerVersion"}).attribute("Version").value()),
            "Exchange2007_SP1");
  EXPECT_EQ(std::string(attachment.At({"Envelope", "Body", "GetAttachment", "AttachmentIds", "AttachmentId"})
                            .attribute("Id")
                            .value()),
            hostileId);

  const std::vector<std::pair<LONG, std::string>> versions = {
      {1, "Exchange2007_SP1"}, {2, "Exchange2010"}, {3, "Exchange2010_SP1"}, {0, "Exchange2010_SP2"}, {9, "Exchange2010_SP2"}};
  for (const auto& [version, name] : versions) EXPECT_EQ(ServerVersion(version), name) << version;
}

TEST(EwsSoap, DownloadBoundsAlwaysApply) {
  // No maximum from the caller: the built-in ceiling; a maximum: that maximum.
  EXPECT_EQ(AttachmentLimit(0), static_cast<std::size_t>(EWSACCESS_MAX_ATTACHMENT_BYTES));
  EXPECT_EQ(AttachmentLimit(-1), static_cast<std::size_t>(EWSACCESS_MAX_ATTACHMENT_BYTES));
  EXPECT_EQ(AttachmentLimit(5000), 5000u);
  EXPECT_EQ(AttachmentLimit(0x7FFFFFFF), 0x7FFFFFFFu);
  // The answer may hold the Base64 of that many bytes, the envelope and the id twice, no more.
  EXPECT_EQ(AttachmentAnswerLimit(3, 10), 4 + kEnvelopeAllowance + 20);
  EXPECT_EQ(AttachmentAnswerLimit(4, 0), 8 + kEnvelopeAllowance);
  const std::size_t ceiling = AttachmentAnswerLimit(AttachmentLimit(0), 100);
  EXPECT_LT(ceiling, static_cast<std::size_t>(EWSACCESS_MAX_ATTACHMENT_BYTES) / 3 * 4 + 2 * kEnvelopeAllowance);
}

// Only a plain extension of the server's file name is ever used.
TEST(EwsSoap, SafeExtensions) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"report.docx", ".docx"}, {"a.b.PDF", ".PDF"}, {"x.tar_gz-1", ".tar_gz-1"}, {"none", ""},
      {"dot.", ""}, {"../../escape", ""}, {"x.b/../../c", ""}, {"y.sh;rm", ""},
      {"long.abcdefghijklmnopq", ""}, {"ok.abcdefghijklmnop", ".abcdefghijklmnop"}, {"caf\xc3\xa9.t\xc3\xa9", ""}};
  for (const auto& [name, ext] : names) EXPECT_EQ(SafeExtension(name), ext) << name;
}

TEST(EwsSoap, CustomPropertyForms) {
  EXPECT_STREQ(PropertyTypeName(3), "Integer");
  EXPECT_STREQ(PropertyTypeName(11), "Boolean");
  EXPECT_STREQ(PropertyTypeName(31), "String");
  for (LONG other : {0, 2, 20, 30, 64}) EXPECT_EQ(PropertyTypeName(other), nullptr) << other;

  struct GuidCase {
    const char* text;
    const char* canonical;  // null: refused
  };
  for (const GuidCase& c : std::vector<GuidCase>{
           {"{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}", "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2"},
           {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2"},
           {"{5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", nullptr},
           {"5a1f0c2a3b4e4f509a617c8d9e0fa1b2", nullptr},
           {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1bg", nullptr},
           {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2\"><x", nullptr},
           {"", nullptr}}) {
    std::string out = "kept";
    EXPECT_EQ(CanonicalGuid(c.text, out), c.canonical != nullptr) << c.text;
    EXPECT_EQ(out, c.canonical != nullptr ? c.canonical : "kept") << c.text;
  }

  struct ValueCase {
    const char* type;
    const char* value;
    const char* written;  // null: refused
  };
  for (const ValueCase& c : std::vector<ValueCase>{{"Integer", "42", "42"},
                                                   {"Integer", "-2147483648", "-2147483648"},
                                                   {"Integer", "2147483648", nullptr},
                                                   {"Integer", "+7", nullptr},
                                                   {"Integer", " 7", nullptr},
                                                   {"Integer", "7x", nullptr},
                                                   {"Integer", "", nullptr},
                                                   {"Boolean", "TRUE", "true"},
                                                   {"Boolean", "1", "true"},
                                                   {"Boolean", "false", "false"},
                                                   {"Boolean", "0", "false"},
                                                   {"Boolean", "yes", nullptr},
                                                   {"String", "a </b> & c", "a </b> & c"},
                                                   {"String", "", ""},
                                                   {"Binary", "x", nullptr}}) {
    std::string out;
    EXPECT_EQ(TypedValue(c.type, c.value, out), c.written != nullptr) << c.type << " " << c.value;
    if (c.written != nullptr) EXPECT_EQ(out, c.written) << c.type << " " << c.value;
  }
}

TEST(EwsSoap, RootFolderRequestsNameTheMailboxAndEscapeValues) {
  const std::vector<FolderProperty> properties{{"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 7, "String", "a </Value> & b"}};
  for (const std::string& mailbox : {std::string(), std::string("mdoe@quodeck.test")}) {
    for (bool update : {false, true}) {
      const std::string request = update ? BuildUpdateFolderPropertiesRequest(2, "S-1-5-21-1", mailbox, properties)
                                         : BuildGetFolderPropertiesRequest(2, "S-1-5-21-1", mailbox, properties);
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(request.c_str())) << request;
      const pugi::xml_node folderId = doc.select_node("//t:DistinguishedFolderId").node();
      EXPECT_STREQ(folderId.attribute("Id").value(), "msgfolderroot");
      EXPECT_EQ(folderId.select_node("t:Mailbox/t:EmailAddress").node().text().get(), mailbox);
      const pugi::xml_node uri = doc.select_node("//t:ExtendedFieldURI").node();
      EXPECT_STREQ(uri.attribute("PropertySetId").value(), "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2");
      EXPECT_STREQ(uri.attribute("PropertyId").value(), "7");
      EXPECT_STREQ(uri.attribute("PropertyType").value(), "String");
      if (update) {
        EXPECT_STREQ(doc.select_node("//t:SetFolderField/t:Folder/t:ExtendedProperty/t:Value").node().text().get(),
                     "a </Value> & b");
      } else {
        EXPECT_TRUE(doc.select_node("//m:GetFolder/m:FolderShape/t:AdditionalProperties/t:ExtendedFieldURI"));
      }
    }
  }
}

std::string GetFolderAnswer(const std::string& folder) {
  return Answer(std::string("<m:GetFolderResponse ") + kMessagesAndTypes +
                R"(><m:ResponseMessages><m:GetFolderResponseMessage ResponseClass="Success">)"
                R"(<m:ResponseCode>NoError</m:ResponseCode><m:Folders>)" +
                folder + "</m:Folders></m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>");
}

TEST(EwsSoap, GetFolderAnswersGiveTheValuesTheFolderHolds) {
  const std::vector<FolderProperty> asked{{"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 1, "Integer", ""},
                                          {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 2, "String", ""},
                                          {"5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2", 3, "Boolean", ""}};
  std::vector<std::optional<std::string>> values;
  // The set in another case, the same id under another type (not the same property), an
  // extended property of another namespace, and one not asked for.
  const ParseResult ok = ParseGetFolderPropertiesResponse(
      GetFolderAnswer(
          R"(<t:Folder><t:FolderId Id="r"/>)"
          R"(<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId="5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2" PropertyId="1" PropertyType="Integer"/><t:Value>-5</t:Value></t:ExtendedProperty>)"
          R"(<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId="5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2" PropertyId="3" PropertyType="String"/><t:Value>wrong type</t:Value></t:ExtendedProperty>)"
          R"(<x:ExtendedProperty xmlns:x="urn:other"><t:ExtendedFieldURI PropertySetId="5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2" PropertyId="2" PropertyType="String"/><t:Value>foreign</t:Value></x:ExtendedProperty>)"
          R"(<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId="5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2" PropertyId="2" PropertyType="String"/><t:Value>a &lt;/b&gt; &amp; c</t:Value></t:ExtendedProperty>)"
          R"(</t:Folder>)"),
      200, asked, values);
  ASSERT_TRUE(ok.Ok()) << ok.text;
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "-5");
  EXPECT_EQ(values[1], "a </b> & c");
  EXPECT_EQ(values[2], std::nullopt);

  EXPECT_EQ(ParseGetFolderPropertiesResponse(GetFolderAnswer(""), 200, asked, values).error, EWSACCESS_BAD_RESPONSE);
  const ParseResult denied = ParseGetFolderPropertiesResponse(
      Answer(std::string("<m:GetFolderResponse ") + kMessagesAndTypes +
             R"(><m:ResponseMessages><m:GetFolderResponseMessage ResponseClass="Error"><m:MessageText>No</m:MessageText>)"
             R"(<m:ResponseCode>ErrorAccessDenied</m:ResponseCode></m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>)"),
      200, asked, values);
  EXPECT_EQ(denied.error, EWSACCESS_EWS_ERROR);
  EXPECT_EQ(denied.text, "GetFolder failed: ErrorAccessDenied No");
  EXPECT_EQ(values, std::vector<std::optional<std::string>>(3));
  EXPECT_EQ(ParseUpdateFolderResponse("", 401).error, EWSACCESS_HTTP_STATUS);
  EXPECT_EQ(ParseUpdateFolderResponse(GetFolderAnswer("<t:Folder/>"), 200).error, EWSACCESS_BAD_RESPONSE);
}

}  // namespace
