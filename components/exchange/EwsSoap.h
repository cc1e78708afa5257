// The SOAP side of the Exchange access component: the envelopes of the two EWS operations it
// makes (GetItem, GetAttachment) and the reading of their answers. Pure functions: no
// network, no files, no configuration (the transport is EwsTransport.h, the component face
// ExchangeAccess.cpp), so every answer shape can be tried without a server.
//
// Answers are untrusted. A parse looks only at the bytes it is given; a document nested more
// than kMaxAnswerDepth elements deep is refused before anything walks it, and no step
// recurses on the document's shape (the XML parser itself is iterative), so a hostile answer
// cannot exhaust the stack. Elements are matched by namespace URI and local name, with the
// prefixes resolved through the xmlns declarations in scope: an element of another namespace
// is never taken for an EWS one. A DOCTYPE is skipped and no entity is expanded.
//
// Error numbers are those of abi/IExchangeAccess.h (ExchangeAccessError); texts start with the
// operation's name and never hold credentials.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/IExchangeAccess.h"

namespace quodeck::ews {

inline constexpr char kSoapNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kTypesNamespace[] = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr char kMessagesNamespace[] = "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr char kErrorsNamespace[] = "http://schemas.microsoft.com/exchange/services/2006/errors";

// The deepest element nesting an answer may have. Real answers stay below 20 levels.
inline constexpr std::size_t kMaxAnswerDepth = 256;

// The most bytes of answer a GetItem may bring (item properties and attachment names only).
inline constexpr std::size_t kItemAnswerLimit = 4 * 1024 * 1024;
// What a GetAttachment answer may hold around the Base64 content (envelope, names, ids).
inline constexpr std::size_t kEnvelopeAllowance = 64 * 1024;

// The RequestServerVersion for Initialize's version: 1 Exchange2007_SP1, 2 Exchange2010,
// 3 Exchange2010_SP1, anything else Exchange2010_SP2.
const char* ServerVersion(LONG version);

// The request envelopes (UTF-8, with an XML declaration). A non-empty `impersonatedSid` adds
// the ExchangeImpersonation header naming that user by SID (ConnectingSID/SID). Ids are
// written as attribute values, escaped as XML requires.
std::string BuildGetItemRequest(LONG version, const std::string& impersonatedSid, const std::string& itemId);
std::string BuildGetAttachmentRequest(LONG version, const std::string& impersonatedSid,
                                      const std::string& attachmentId);

// A parse's outcome: EWSACCESS_OK, or the error number and its text.
struct ParseResult {
  LONG error = EWSACCESS_OK;
  std::string text;
  bool Ok() const { return error == EWSACCESS_OK; }
};

// How every answer is judged, in this order:
//   not well-formed XML, deeper than kMaxAnswerDepth, or no SOAP Envelope/Body  EWSACCESS_BAD_RESPONSE
//   a SOAP Fault in the Body (EWS sends faults with status 500)           EWSACCESS_EWS_ERROR, with
//                                       the detail's ResponseCode (else "SOAP fault") and faultstring
//   an HTTP status other than 200                                          EWSACCESS_HTTP_STATUS
//   no <Operation>ResponseMessage in the messages namespace                EWSACCESS_BAD_RESPONSE
//   its ResponseClass not "Success"                                        EWSACCESS_EWS_ERROR, with
//                                       its ResponseCode and MessageText
// A status other than 200 whose body is not XML at all (a 401 with an empty body) is
// EWSACCESS_HTTP_STATUS, not a bad response.

// What GetItem tells about an item. A value the answer does not hold stays unset.
struct ItemInfo {
  std::optional<std::string> internetMessageId;
  std::optional<std::string> attachmentName;  // of the attachment asked for, when the item has it
};

// Reads a GetItem answer: the first item of the first response message; its
// InternetMessageId; and, when `attachmentId` is not empty, the Name of the attachment whose
// AttachmentId/@Id equals it. No item is EWSACCESS_BAD_RESPONSE.
ParseResult ParseGetItemResponse(std::string_view answer, long httpStatus, const std::string& attachmentId,
                                 ItemInfo& info);

// What GetAttachment brought.
struct AttachmentContent {
  std::string name;        // the attachment's file name ("" when the answer has none)
  std::string bytes;       // the decoded content; left empty when it exceeds the limit
  std::size_t size = 0;    // the decoded content's length, also when it exceeds the limit
};

// Reads a GetAttachment answer: the first attachment of the first response message, its Name
// and Base64 Content. No Content, or Content that is not Base64, is EWSACCESS_BAD_RESPONSE;
// content of more than `maxBytes` bytes is EWSACCESS_TOO_LARGE (name and size still set).
ParseResult ParseGetAttachmentResponse(std::string_view answer, long httpStatus, std::size_t maxBytes,
                                       AttachmentContent& attachment);

// The most bytes an attachment download may bring: `maxSize` when it is above 0, else the
// built-in ceiling EWSACCESS_MAX_ATTACHMENT_BYTES.
std::size_t AttachmentLimit(LONG maxSize);
// The most bytes of GetAttachment answer to receive for an attachment of at most
// `attachmentBytes`: its Base64 length, the envelope allowance and the id (written twice).
std::size_t AttachmentAnswerLimit(std::size_t attachmentBytes, std::size_t idLength);

// Extended properties of a mailbox's root folder (msgfolderroot): the per-user values the
// filter's workers keep. A property is named by its property set (a GUID), its id within the
// set and its type; the same set and id under another type is another property.
struct FolderProperty {
  std::string propertySetId;  // CanonicalGuid form
  LONG propertyId = 0;
  const char* propertyType = "String";  // PropertyTypeName form
  std::string value;                   // what UpdateFolder writes (TypedValue form)
};

// The EWS PropertyType of a MAPI type: 3 "Integer", 11 "Boolean", 31 "String"; null for any
// other type (not kept).
const char* PropertyTypeName(LONG mapiType);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case from a GUID text with or without braces;
// false for anything else.
bool CanonicalGuid(const std::string& text, std::string& out);
// The value as the type is written to EWS: Integer a signed 32-bit decimal ("+7", " 7", "7x"
// refused), Boolean "true" or "false" (from true/false/1/0 in any case), String as it is.
// False for a value the type cannot hold.
bool TypedValue(const char* propertyType, const std::string& value, std::string& out);

// GetFolder and UpdateFolder of the root folder of `mailbox` (its SMTP address; the principal's
// own mailbox when empty), asking for or setting `properties`.
std::string BuildGetFolderPropertiesRequest(LONG version, const std::string& impersonatedSid,
                                            const std::string& mailbox,
                                            const std::vector<FolderProperty>& properties);
std::string BuildUpdateFolderPropertiesRequest(LONG version, const std::string& impersonatedSid,
                                               const std::string& mailbox,
                                               const std::vector<FolderProperty>& properties);

// Reads a GetFolder answer: values[i] is the value of properties[i] when the folder holds it
// (matched by set, id and type), unset otherwise. No folder is EWSACCESS_BAD_RESPONSE.
ParseResult ParseGetFolderPropertiesResponse(std::string_view answer, long httpStatus,
                                             const std::vector<FolderProperty>& properties,
                                             std::vector<std::optional<std::string>>& values);
// Reads an UpdateFolder answer (success or the judged failure).
ParseResult ParseUpdateFolderResponse(std::string_view answer, long httpStatus);

// ".docx" from "report.docx"; "" when the name has no extension of 1-16 letters, digits, "_"
// or "-" (a name from the server never chooses where a file goes).
std::string SafeExtension(const std::string& name);

}  // namespace quodeck::ews
