#include "directory/ConvertID.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/text/Base64.h"

namespace {

// Lengths and counts are written as one byte each.
constexpr std::size_t kMaxOneByte = 255;

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

std::size_t AttachmentBytes(const std::list<CStoreObjectId>& attachments) {
  std::size_t total = 0;
  for (const CStoreObjectId& a : attachments) total += static_cast<std::size_t>(a.m_objectPart.m_nLength) + 4;
  return total;
}

// Checks what the one-byte fields of a layout must hold.
bool PartsFit(const CEWSIdBuilder& b) {
  if (b.m_folderID.m_bMalformed || b.m_secondPart.m_bMalformed) return false;
  if (b.MailboxId.size() > kMaxOneByte || b.m_attachments.size() > kMaxOneByte) return false;
  for (const CStoreObjectId& a : b.m_attachments) {
    if (a.IsMalformed()) return false;
  }
  return true;
}

void AppendPart(std::vector<BYTE>& out, const CIdPart& part) {
  out.insert(out.end(), part.m_bytes.begin(), part.m_bytes.end());
}

// Count byte and one entry per attachment: kind, 0, length, bytes, type byte.
void AppendAttachments(std::vector<BYTE>& out, const std::list<CStoreObjectId>& attachments, bool mailboxLayout) {
  out.push_back(static_cast<BYTE>(attachments.size()));
  for (const CStoreObjectId& a : attachments) {
    BYTE kind = 18;
    if (mailboxLayout && a.m_text.size() == 8 && a.m_text.compare(0, 2, "BA") == 0) kind = 6;
    out.push_back(kind);
    out.push_back(0);
    out.push_back(static_cast<BYTE>(a.m_objectPart.m_nLength));
    AppendPart(out, a.m_objectPart);
    out.push_back(a.m_objectPart.m_nTypeByte);
  }
}

bool Encode(const std::vector<BYTE>& bytes, std::string& out) {
  if (bytes.size() > 2147483647u / 4u) return false;
  out = EncodeIdBase64(bytes);
  return true;
}

}  // namespace

std::string EncodeIdBase64(const std::vector<BYTE>& bytes) {
  return platform::text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<BYTE> DecodeIdBase64(const std::string& text) {
  // Not Decode64: an id is binary and may hold zero bytes, which Decode64 stops at.
  std::string bytes;
  DecodeBase64(text, bytes);
  return std::vector<BYTE>(bytes.begin(), bytes.end());
}

CIdPart ParseIdPart(const std::string& text) {
  CIdPart part;
  std::vector<BYTE> bytes = DecodeIdBase64(text);
  const std::size_t n = bytes.size();
  if (n == 0) return part;
  // Long form: a byte 8 and an eight-byte number come before the counted part.
  const std::size_t p = bytes[n - 1] == 16 ? 9 : 0;
  if (p + 1 >= n) return part;  // nothing usable: no bytes, type 0
  const std::size_t length = bytes[p];
  // The part's bytes are p+1 .. p+length and its type byte follows them.
  if (p + 1 + length >= n) {
    part.m_bMalformed = true;
    return part;
  }
  if (length != 0) {
    part.m_bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p + 1),
                        bytes.begin() + static_cast<std::ptrdiff_t>(p + 1 + length));
    part.m_nLength = static_cast<INT>(length);
  }
  part.m_nTypeByte = bytes[p + 1 + length];
  part.m_nObjectType = part.m_nTypeByte < 29 ? part.m_nTypeByte : 0;
  return part;
}

CStoreObjectId ParseStoreObjectId(const std::string& text, INT storeType) {
  CStoreObjectId record;
  record.m_text = text;
  if (StartsWithIgnoringCase(text, "PSF.")) {
    record.m_nKind = 1;
    record.m_objectPart = ParseIdPart(text.substr(4));
    record.m_nStoreType = 1;
    return record;
  }
  if (StartsWithIgnoringCase(text, "PSI.")) {
    record.m_nKind = 2;
    std::size_t dot = text.rfind('.');
    if (dot == 3) {
      record.m_nStoreType = storeType;
      return record;
    }
    record.m_leadingPart = ParseIdPart(text.substr(4, dot - 4));
    record.m_objectPart = ParseIdPart(text.substr(dot + 1));
    record.m_objectPart.m_nObjectType = 1;
    record.m_nStoreType = 2;
    return record;
  }
  if (StartsWithIgnoringCase(text, "OUM.") || StartsWithIgnoringCase(text, "AMB.")) record.m_text = text.substr(4);
  record.m_nKind = 0;
  record.m_objectPart = ParseIdPart(record.m_text);
  record.m_nStoreType = storeType;
  return record;
}

bool ParseATTIds(const std::string& attachmentId, std::list<CStoreObjectId>& attachments, INT storeType) {
  std::vector<std::string> pieces;
  if (!SplitString(attachmentId, ";", pieces)) {
    LogPrint("CEWSRetrieve::ParseATTIds failed to parse ATT ID %s", attachmentId.c_str());
    return false;
  }
  for (const std::string& piece : pieces) attachments.push_back(ParseStoreObjectId(piece, storeType));
  return true;
}

std::vector<BYTE> Compress(const BYTE* data, INT& length) {
  const INT inLength = length;
  std::vector<BYTE> out;
  out.reserve(static_cast<std::size_t>(inLength > 0 ? inLength : 0) + 1);
  out.push_back(1);  // marks a compressed string; the input's leading 0 is not copied
  INT i = 1;
  while (i < inLength) {
    const BYTE b = data[i];
    INT run = 1;
    while (i + run < inLength && run < 257 && data[i + run] == b) ++run;
    out.push_back(b);
    if (run >= 2) {
      out.push_back(b);
      out.push_back(static_cast<BYTE>(run - 2));
    }
    i += run;
  }
  length = static_cast<INT>(out.size());
  LogPrint("Compress Orig Length %d, i %d, o %d ", inLength, i, length);
  return out;
}

bool ConcatenateMailboxID(const CEWSIdBuilder& b, std::string& out) {
  if (!PartsFit(b)) return false;
  const std::size_t m = b.MailboxId.size();
  const std::size_t f = static_cast<std::size_t>(b.m_folderID.m_nLength);
  const std::size_t att = AttachmentBytes(b.m_attachments);
  std::size_t total = m + f + 7 + (b.m_attachments.empty() ? 0 : 1 + att);
  LogPrint("ConcatenateMailboxID TotalLength:%d MailboxId.length: %d, m_folderID.m_nLength: %d AttLength %d",
           static_cast<int>(total), static_cast<int>(m), static_cast<int>(f), static_cast<int>(att));
  std::vector<BYTE> bytes;
  bytes.reserve(total);
  bytes.push_back(0);
  bytes.push_back(static_cast<BYTE>(b.m_nStoreType));
  bytes.push_back(static_cast<BYTE>(m));
  bytes.push_back(0);
  bytes.insert(bytes.end(), b.MailboxId.begin(), b.MailboxId.end());
  bytes.push_back(0);
  bytes.push_back(static_cast<BYTE>(f));
  bytes.push_back(0);
  AppendPart(bytes, b.m_folderID);
  if (!b.m_attachments.empty()) AppendAttachments(bytes, b.m_attachments, true);
  if (!b.m_attachments.empty() && b.m_attachments.front().m_text == "BAAAAAAA") {
    INT length = static_cast<INT>(bytes.size());
    bytes = Compress(bytes.data(), length);
  }
  return Encode(bytes, out);
}

bool ConcatenatePublicFolderID(const CEWSIdBuilder& b, std::string& out) {
  if (!PartsFit(b)) return false;
  const std::size_t f = static_cast<std::size_t>(b.m_folderID.m_nLength);
  const std::size_t att = AttachmentBytes(b.m_attachments);
  std::size_t total = f + 4 + (b.m_attachments.empty() ? 0 : 1 + att);
  LogPrint("ConcatenatePublicFolderID TotalLength:%d, m_folderID.m_nLength: %d, AttLength %d", static_cast<int>(total),
           static_cast<int>(f), static_cast<int>(att));
  std::vector<BYTE> bytes;
  bytes.reserve(total);
  bytes.push_back(0);
  bytes.push_back(static_cast<BYTE>(b.m_nStoreType));
  bytes.push_back(static_cast<BYTE>(f));
  bytes.push_back(static_cast<BYTE>(b.m_nInstruction));
  AppendPart(bytes, b.m_folderID);
  if (!b.m_attachments.empty()) AppendAttachments(bytes, b.m_attachments, false);
  return Encode(bytes, out);
}

bool ConcatenatePublicItemID(const CEWSIdBuilder& b, std::string& out) {
  if (!PartsFit(b)) return false;
  const std::size_t s = static_cast<std::size_t>(b.m_secondPart.m_nLength);
  const std::size_t f = static_cast<std::size_t>(b.m_folderID.m_nLength);
  std::vector<BYTE> bytes;
  bytes.reserve(s + f + 9 + AttachmentBytes(b.m_attachments));
  bytes.push_back(0);
  bytes.push_back(static_cast<BYTE>(b.m_nStoreType));
  bytes.push_back(static_cast<BYTE>(b.m_nInstruction));
  bytes.push_back(static_cast<BYTE>(s));
  bytes.push_back(0);
  AppendPart(bytes, b.m_secondPart);
  bytes.push_back(static_cast<BYTE>(f));
  bytes.push_back(0);
  AppendPart(bytes, b.m_folderID);
  if (!b.m_attachments.empty()) {
    AppendAttachments(bytes, b.m_attachments, false);
    bytes.push_back(0);
  }
  return Encode(bytes, out);
}

bool BuildEWSAttachmentID(const std::string& mailbox, const CStoreObjectId& record,
                          const std::list<CStoreObjectId>& attachments, std::string& out) {
  CEWSIdBuilder builder;
  builder.m_nInstruction = record.m_objectPart.m_nObjectType == 16 ? 1 : 0;
  if (record.m_nKind == 1) builder.m_nInstruction = 0;
  LogPrint("BuildEWSAttachmentID MailBoxID:%s Type: %d, Instruction: %d", mailbox.c_str(), record.m_nKind,
           builder.m_nInstruction);
  if (record.IsMalformed()) return false;
  builder.m_nStoreType = record.m_nStoreType;
  switch (record.m_nKind) {
    case 0:
      builder.m_folderID = record.m_objectPart;
      builder.MailboxId = mailbox;
      break;
    case 1:
      builder.m_folderID = record.m_objectPart;
      break;
    default:
      builder.m_folderID = record.m_leadingPart;
      builder.m_secondPart = record.m_objectPart;
      break;
  }
  if (!attachments.empty()) builder.m_attachments = attachments;
  switch (record.m_nKind) {
    case 0:
      return ConcatenateMailboxID(builder, out);
    case 1:
      return ConcatenatePublicFolderID(builder, out);
    default:
      return ConcatenatePublicItemID(builder, out);
  }
}

bool ConvertID(std::string& itemId, std::string& attachmentId, const std::string& mailbox, std::string& ewsId,
               INT storeType) {
  try {
    std::list<CStoreObjectId> attachments;
    bool attachmentsParsed = true;
    if (!attachmentId.empty()) {
      attachmentId = UnescapeURL(attachmentId);
      attachmentsParsed = ParseATTIds(attachmentId, attachments, storeType);
    }
    if (itemId.empty()) return false;
    itemId = UnescapeURL(itemId);
    if (!attachmentsParsed) return false;
    CStoreObjectId record = ParseStoreObjectId(itemId, storeType);
    std::string built;
    if (!BuildEWSAttachmentID(mailbox, record, attachments, built)) {
      LogPrint("ConvertID refused a malformed or oversized id EID: %s  AID: %s  mailbox length: %d",
               itemId.c_str(), attachmentId.c_str(), static_cast<int>(mailbox.size()));
      return false;
    }
    ewsId = built;
    return true;
  } catch (const std::exception& e) {
    LogPrint("ConvertID failed with STD ERROR %s EID: %s  AID: %s  mailbox: %s Storage Type %d", e.what(),
             itemId.c_str(), attachmentId.c_str(), mailbox.c_str(), storeType);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "ConvertID failed with STD ERROR %s EID: %s  AID: %s  mailbox: %s Storage Type %d",
                              e.what(), itemId.c_str(), attachmentId.c_str(), mailbox.c_str(), storeType);
  } catch (...) {
    LogPrint("ConvertID failed with GENERAL EXCEPTION EID: %s  AID: %s  mailbox: %s Storage Type %d", itemId.c_str(),
             attachmentId.c_str(), mailbox.c_str(), storeType);
    quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                              "ConvertID failed with GENERAL EXCEPTION EID: %s  AID: %s  mailbox: %s Storage Type %d",
                              itemId.c_str(), attachmentId.c_str(), mailbox.c_str(), storeType);
  }
  return false;
}
