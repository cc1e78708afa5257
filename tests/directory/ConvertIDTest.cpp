#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/ConvertID.h"

namespace {

using Bytes = std::vector<BYTE>;

std::string B64(const Bytes& bytes) { return EncodeIdBase64(bytes); }

Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Converts and returns the decoded identifier bytes; fails the test when ConvertID fails.
Bytes Convert(std::string item, std::string att, const std::string& mailbox, INT storeType = 3) {
  std::string out;
  EXPECT_TRUE(ConvertID(item, att, mailbox, out, storeType));
  return DecodeIdBase64(out);
}

// Short-form part text: length, bytes, type byte (and whatever trails it).
const Bytes kItemPart = {3, 0xAA, 0xBB, 0xCC, 5};
// Long form: byte 8, an eight-byte number, then the counted part, its type byte; last byte 16.
const Bytes kLongItemPart = {8, 1, 2, 3, 4, 5, 6, 7, 8, 2, 0x11, 0x22, 16};

TEST(ConvertIDBase64, KnownAnswersAndRoundTrip) {
  EXPECT_EQ(EncodeIdBase64(Text("f")), "Zg==");
  EXPECT_EQ(EncodeIdBase64(Text("fo")), "Zm8=");
  EXPECT_EQ(EncodeIdBase64(Text("foobar")), "Zm9vYmFy");
  EXPECT_EQ(DecodeIdBase64("BAAAAAAA"), (Bytes{4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(DecodeIdBase64("Zm8="), Text("fo"));
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<BYTE>(i));
  EXPECT_EQ(DecodeIdBase64(EncodeIdBase64(all)), all);
}

TEST(ConvertIDParts, ShortLongAndEmptyForms) {
  CIdPart ba = ParseIdPart("BAAAAAAA");
  EXPECT_EQ(ba.m_nLength, 4);
  EXPECT_EQ(ba.m_bytes, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(ba.m_nTypeByte, 0);
  EXPECT_EQ(ba.m_nObjectType, 0);
  EXPECT_FALSE(ba.m_bMalformed);

  CIdPart item = ParseIdPart(B64(kItemPart));
  EXPECT_EQ(item.m_bytes, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(item.m_nTypeByte, 5);
  EXPECT_EQ(item.m_nObjectType, 5);

  CIdPart longForm = ParseIdPart(B64(kLongItemPart));
  EXPECT_EQ(longForm.m_bytes, (Bytes{0x11, 0x22}));
  EXPECT_EQ(longForm.m_nTypeByte, 16);
  EXPECT_EQ(longForm.m_nObjectType, 16);

  // A type byte of 29 or more gives object type 0.
  CIdPart high = ParseIdPart(B64({1, 7, 40}));
  EXPECT_EQ(high.m_nTypeByte, 40);
  EXPECT_EQ(high.m_nObjectType, 0);

  // Nothing usable (p + 1 not below n): no bytes, not refused.
  for (const Bytes& b : {Bytes{}, Bytes{9}, Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8, 16}}) {
    CIdPart none = ParseIdPart(B64(b));
    EXPECT_EQ(none.m_nLength, 0);
    EXPECT_TRUE(none.m_bytes.empty());
    EXPECT_FALSE(none.m_bMalformed);
  }
  // A zero length takes the type byte right after it.
  CIdPart zero = ParseIdPart(B64({0, 7, 9}));
  EXPECT_EQ(zero.m_nLength, 0);
  EXPECT_EQ(zero.m_nTypeByte, 7);
}

TEST(ConvertIDParts, StoreObjectIdPrefixes) {
  CStoreObjectId plain = ParseStoreObjectId(B64(kItemPart), 0);
  EXPECT_EQ(plain.m_nKind, 0);
  EXPECT_EQ(plain.m_nStoreType, 0);
  EXPECT_EQ(plain.m_objectPart.m_nLength, 3);

  for (const char* prefix : {"OUM.", "AMB.", "oum."}) {
    CStoreObjectId r = ParseStoreObjectId(prefix + B64(kItemPart), 3);
    EXPECT_EQ(r.m_nKind, 0) << prefix;
    EXPECT_EQ(r.m_text, B64(kItemPart)) << prefix;
    EXPECT_EQ(r.m_nStoreType, 3);
  }
  CStoreObjectId psf = ParseStoreObjectId("psf." + B64(kItemPart), 3);
  EXPECT_EQ(psf.m_nKind, 1);
  EXPECT_EQ(psf.m_nStoreType, 1);
  EXPECT_EQ(psf.m_text, "psf." + B64(kItemPart));

  CStoreObjectId psi = ParseStoreObjectId("PSI." + B64({2, 1, 2, 3}) + "." + B64(kItemPart), 3);
  EXPECT_EQ(psi.m_nKind, 2);
  EXPECT_EQ(psi.m_nStoreType, 2);
  EXPECT_EQ(psi.m_leadingPart.m_bytes, (Bytes{1, 2}));
  EXPECT_EQ(psi.m_objectPart.m_bytes, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(psi.m_objectPart.m_nObjectType, 1);

  CStoreObjectId psiNoDot = ParseStoreObjectId("PSI." + B64(kItemPart), 7);
  EXPECT_EQ(psiNoDot.m_nKind, 2);
  EXPECT_EQ(psiNoDot.m_nStoreType, 7);
  EXPECT_EQ(psiNoDot.m_objectPart.m_nLength, 0);
  EXPECT_EQ(psiNoDot.m_leadingPart.m_nLength, 0);
}

TEST(ConvertIDCompress, Runs) {
  struct Case {
    Bytes in;
    Bytes out;
  };
  Bytes run300 = {0};
  run300.insert(run300.end(), 300, 0x33);
  const Case cases[] = {
      {{0x00, 0x41, 0x41, 0x41, 0x42}, {0x01, 0x41, 0x41, 0x01, 0x42}},
      {{0x00, 0x07, 0x07}, {0x01, 0x07, 0x07, 0x00}},
      {{0x00}, {0x01}},
      {{0x00, 0x05}, {0x01, 0x05}},
      {run300, {0x01, 0x33, 0x33, 255, 0x33, 0x33, 41}},
  };
  for (const Case& c : cases) {
    INT length = static_cast<INT>(c.in.size());
    Bytes out = Compress(c.in.data(), length);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(length, static_cast<INT>(c.out.size()));
  }
}

TEST(ConvertIDLayouts, MailboxItemWithoutAttachment) {
  const std::string mailbox = "jsmith@quodeck.test";
  Bytes expected = Cat({{0, 3, static_cast<BYTE>(mailbox.size()), 0}, Text(mailbox), {0, 3, 0, 0xAA, 0xBB, 0xCC}});
  EXPECT_EQ(Convert(B64(kItemPart), "", mailbox, 3), expected);
  // The caller's store type goes into byte 1 for an id without prefix.
  expected[1] = 0;
  EXPECT_EQ(Convert("OUM." + B64(kItemPart), "", mailbox, 0), expected);
}

TEST(ConvertIDLayouts, MailboxItemCompressedForBAAAAAAA) {
  const std::string mailbox = "ab";
  // Uncompressed: 00 03 02 00 'a' 'b' 00 03 00 AA BB CC | 01 | 06 00 04 00 00 00 00 | 00
  Bytes uncompressed = {0, 3, 2, 0, 'a', 'b', 0, 3, 0, 0xAA, 0xBB, 0xCC, 1, 6, 0, 4, 0, 0, 0, 0, 0};
  ASSERT_EQ(uncompressed.size(), mailbox.size() + 3 + 7 + 1 + 8);
  Bytes compressed = {1, 3, 2, 0, 'a', 'b', 0, 3, 0, 0xAA, 0xBB, 0xCC, 1, 6, 0, 4, 0, 0, 3};
  EXPECT_EQ(Convert(B64(kItemPart), "BAAAAAAA", mailbox), compressed);
}

TEST(ConvertIDLayouts, MailboxItemUncompressedAttachments) {
  const std::string mailbox = "m";
  // Two pieces; the first is not "BAAAAAAA", so nothing is compressed. "BAEAAAAA" is eight
  // characters starting with "BA" (kind 6); the long piece is kind 18.
  std::string longAtt = B64(kLongItemPart);
  Bytes expected = Cat({{0, 3, 1, 0, 'm', 0, 3, 0, 0xAA, 0xBB, 0xCC, 2},
                        {6, 0, 4, 1, 0, 0, 0, 0},
                        {18, 0, 2, 0x11, 0x22, 16}});
  EXPECT_EQ(Convert(B64(kItemPart), "BAEAAAAA;" + longAtt, mailbox), expected);
}

TEST(ConvertIDLayouts, PublicFolder) {
  Bytes expected = {0, 1, 3, 0, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(Convert("PSF." + B64(kItemPart), "", "ignored@x"), expected);
  EXPECT_EQ(Convert("psf." + B64(kItemPart), "", "ignored@x"), expected);
  // The instruction is forced to 0 even for an object of type 16.
  EXPECT_EQ(Convert("PSF." + B64(kLongItemPart), "", "")[3], 0);
  // With an attachment: count byte and a kind-18 entry, never compressed.
  Bytes withAtt = {0, 1, 3, 0, 0xAA, 0xBB, 0xCC, 1, 18, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(Convert("PSF." + B64(kItemPart), "BAAAAAAA", ""), withAtt);
}

TEST(ConvertIDLayouts, PublicItem) {
  std::string id = "PSI." + B64({2, 1, 2, 9}) + "." + B64(kItemPart);
  Bytes expected = {0, 2, 0, 3, 0, 0xAA, 0xBB, 0xCC, 2, 0, 1, 2};
  EXPECT_EQ(Convert(id, "", "x"), expected);
  Bytes withAtt = Cat({expected, {1, 18, 0, 4, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(Convert(id, "BAAAAAAA", "x"), withAtt);
  // No dot after the prefix: empty parts and the caller's store type.
  EXPECT_EQ(Convert("PSI." + B64(kItemPart), "", "x", 3), (Bytes{0, 3, 0, 0, 0, 0, 0}));
}

TEST(ConvertIDPieces, SeparatorsAndUnescaping) {
  const Bytes head = {0, 3, 1, 0, 'm', 0, 3, 0, 0xAA, 0xBB, 0xCC};
  const Bytes a1 = {6, 0, 4, 1, 0, 0, 0, 0};
  const Bytes a2 = {6, 0, 4, 2, 0, 0, 0, 0};
  // A leading ";" adds nothing; an empty piece is skipped and the split goes on.
  EXPECT_EQ(Convert(B64(kItemPart), ";BAEAAAAA;BAIAAAAA", "m"), Cat({head, {2}, a1, a2}));
  EXPECT_EQ(Convert(B64(kItemPart), "BAEAAAAA;;BAIAAAAA;", "m"), Cat({head, {2}, a1, a2}));

  // Both ids are URL-unescaped in place; "+" stays "+".
  std::string item = B64({3, 0xEF, 0xBF, 0xBE, 1});  // "A++/vgE="
  ASSERT_NE(item.find('+'), std::string::npos);
  std::string escaped = item;
  escaped.replace(escaped.find('+'), 1, "%2B");
  escaped.replace(escaped.find('/'), 1, "%2f");
  std::string att = "BAEAAAAA%3BBAIAAAAA";
  std::string out;
  ASSERT_TRUE(ConvertID(escaped, att, "m", out, 3));
  EXPECT_EQ(escaped, item);
  EXPECT_EQ(att, "BAEAAAAA;BAIAAAAA");
  std::string plus = item;
  std::string attPlain;
  std::string out2;
  ASSERT_TRUE(ConvertID(plus, attPlain, "m", out2, 3));
  EXPECT_EQ(DecodeIdBase64(out2), (Bytes{0, 3, 1, 0, 'm', 0, 3, 0, 0xEF, 0xBF, 0xBE}));
}

TEST(ConvertIDRefusals, EmptyItemAndOnlySeparators) {
  std::string item;
  std::string att = "BAAAAAAA";
  std::string out = "untouched";
  EXPECT_FALSE(ConvertID(item, att, "m", out, 3));
  EXPECT_EQ(out, "untouched");
  std::string item2 = B64(kItemPart);
  std::string none = ";";  // not empty, but no piece: nothing attached
  EXPECT_TRUE(ConvertID(item2, none, "m", out, 3));
}

// Every read stays inside the decoded bytes (the asan preset checks this); such ids are refused.
TEST(ConvertIDRefusals, TruncatedAndOversizedIds) {
  const std::vector<Bytes> truncated = {
      {3, 0xAA, 0xBB, 0xCC},        // type byte missing
      {10, 1, 2, 3},                // declared length beyond the end
      {255, 1},                     // ditto, longest declared length
      {8, 1, 2, 3, 4, 5, 6, 7, 8, 200, 1, 16},  // long form declaring 200 bytes
  };
  for (const Bytes& t : truncated) {
    EXPECT_TRUE(ParseIdPart(B64(t)).m_bMalformed);
    std::string out = "untouched";
    std::string item = B64(t);
    std::string att;
    EXPECT_FALSE(ConvertID(item, att, "m", out, 3));
    EXPECT_EQ(out, "untouched");
    // Malformed as an attachment or inside a public id too.
    std::string goodItem = B64(kItemPart);
    std::string badAtt = "BAAAAAAA;" + B64(t);
    EXPECT_FALSE(ConvertID(goodItem, badAtt, "m", out, 3));
    std::string psi = "PSI." + B64(t) + "." + B64(kItemPart);
    std::string empty;
    EXPECT_FALSE(ConvertID(psi, empty, "m", out, 3));
    std::string psf = "PSF." + B64(t);
    EXPECT_FALSE(ConvertID(psf, empty, "m", out, 3));
    EXPECT_EQ(out, "untouched");
  }
  // A part of exactly 255 bytes fits; a mailbox of 256 bytes does not.
  Bytes longest = {255};
  longest.insert(longest.end(), 255, 0x5A);
  longest.push_back(1);
  std::string item = B64(longest);
  std::string att;
  std::string out;
  EXPECT_TRUE(ConvertID(item, att, std::string(255, 'm'), out, 3));
  EXPECT_EQ(DecodeIdBase64(out).size(), 255u + 255u + 7u);
  item = B64(longest);
  out = "untouched";
  EXPECT_FALSE(ConvertID(item, att, std::string(256, 'm'), out, 3));
  EXPECT_EQ(out, "untouched");
  // 255 attachment pieces fit their count byte; 256 do not.
  std::string pieces;
  for (int i = 0; i < 255; ++i) pieces += "BAEAAAAA;";
  item = B64(kItemPart);
  std::string att255 = pieces;
  EXPECT_TRUE(ConvertID(item, att255, "m", out, 3));
  std::string att256 = pieces + "BAEAAAAA";
  out = "untouched";
  EXPECT_FALSE(ConvertID(item, att256, "m", out, 3));
  EXPECT_EQ(out, "untouched");
}

}  // namespace
