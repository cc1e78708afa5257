// Conversion of OWA item and attachment ids into EWS identifiers, done locally: the OWA ids
// are Base64 texts of small binary records; they are decoded into their parts and laid out
// again in the EWS form (optionally run-length compressed), then Base64-encoded.
//
// Every read of a decoded id stays inside the decoded bytes. An id whose declared part length
// or type byte lies beyond its end, a mailbox text longer than 255 bytes, or more than 255
// attachment pieces (the lengths and the count are written as one byte each) is refused:
// ConvertID returns false and writes nothing.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/win32/Types.h"

// One decoded part of an id. A part that was not read has no bytes, length 0 and type 0.
struct CIdPart {
  BYTE m_nTypeByte = 0;        // the byte that follows the part's bytes in the decoded id
  INT m_nObjectType = 0;       // m_nTypeByte when it is below 29, else 0
  std::vector<BYTE> m_bytes;   // the part's bytes
  INT m_nLength = 0;           // number of bytes
  // Set when the decoded id declares bytes or a type byte beyond its end; such a part is
  // refused when an identifier is built from it.
  bool m_bMalformed = false;
};

// One parsed OWA id.
struct CStoreObjectId {
  // 0 mailbox item (no prefix, "OUM." or "AMB."), 1 public folder ("PSF."),
  // 2 public-folder item ("PSI.").
  INT m_nKind = 0;
  CIdPart m_objectPart;    // the part naming the object itself
  CIdPart m_leadingPart;   // kind 2: the part between the prefix and the last dot
  std::string m_text;      // the text as parsed ("OUM."/"AMB." removed, "PSF."/"PSI." kept)
  INT m_nStoreType = 3;    // 1 for kind 1, 2 for kind 2, the caller's store type for kind 0

  bool IsMalformed() const { return m_objectPart.m_bMalformed || m_leadingPart.m_bMalformed; }
};

// Working record of one identifier build.
struct CEWSIdBuilder {
  CIdPart m_folderID;         // the first part laid out
  CIdPart m_secondPart;       // public-folder items only: the object part
  INT m_nInstruction = 0;     // 1 when the object part's object type is 16; 0 for a public folder
  INT m_nStoreType = 3;
  std::string MailboxId;      // mailbox items only
  std::list<CStoreObjectId> m_attachments;
};

// Turns an OWA item id and attachment id (both URL-unescaped in place first) into the EWS
// identifier of the attachment, or of the item alone when the attachment id is empty. `mailbox`
// is the user's mailbox text, `storeType` the store type used for ids without a prefix.
// True when an identifier was written into `ewsId`; false (and `ewsId` untouched) for an empty
// item id, an id that cannot be parsed or that is refused (see above). Never throws.
bool ConvertID(std::string& itemId, std::string& attachmentId, const std::string& mailbox, std::string& ewsId,
               INT storeType);

// Splits an attachment id at ";" and parses each piece, appending to `attachments` in order.
// False for an empty text.
bool ParseATTIds(const std::string& attachmentId, std::list<CStoreObjectId>& attachments, INT storeType);

// Parses one id text by its prefix (compared ignoring case).
CStoreObjectId ParseStoreObjectId(const std::string& text, INT storeType);

// Decodes one Base64 part text: a counted part (at position 9 when the last decoded byte is 16,
// the long form; else at 0) followed by its type byte.
CIdPart ParseIdPart(const std::string& text);

// Lays out the identifier of `record` (with `attachments`) in the layout of its kind and
// Base64-encodes it into `out`. False when a part is malformed or a length does not fit.
bool BuildEWSAttachmentID(const std::string& mailbox, const CStoreObjectId& record,
                          const std::list<CStoreObjectId>& attachments, std::string& out);

// The three layouts; each writes the Base64 text of its byte string into `out`.
bool ConcatenateMailboxID(const CEWSIdBuilder& builder, std::string& out);
bool ConcatenatePublicFolderID(const CEWSIdBuilder& builder, std::string& out);
bool ConcatenatePublicItemID(const CEWSIdBuilder& builder, std::string& out);

// Run-length compression of an uncompressed identifier string whose first byte is the layout's
// leading 0: the output starts with 1, then every run of n equal bytes b (at most 257) is b alone
// (n = 1) or b, b, n - 2. `length` is the input length on entry and the output's on return.
std::vector<BYTE> Compress(const BYTE* data, INT& length);

// RFC 4648 Base64 of binary data, with "=" padding and no line breaks, and its inverse, which
// skips characters outside the alphabet ("=" included) and keeps zero bytes.
std::string EncodeIdBase64(const std::vector<BYTE>& bytes);
std::vector<BYTE> DecodeIdBase64(const std::string& text);
