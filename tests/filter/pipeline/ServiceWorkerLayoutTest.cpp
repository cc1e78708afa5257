// The service-worker records as a separately built worker sees them: bytes at fixed offsets.
// This file includes the public header alone (no other header of the tree), as a worker does.
// Each case writes a distinct value at a documented offset of a record and reads it back
// through the record's field, then checks the readers against nodes and texts laid out by hand.
#include "abi/ServiceWorker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds the record layouts to fixed numbers, since a worker built on its own reads these bytes
// without the filter's code. QD_AT turns a member into a row of documented and compiled figures,
// and ExpectLayout compares the rows and the record's total size. The later tests go below the
// field names: they copy raw bytes out of records, or link maps, lists and handles by hand and run
// the header's readers over them. Storage built by hand passes to the record that points at it,
// which releases it at the end of the test. No test depends on another having run.
struct FieldAt {
  const char* name;
  std::size_t offset;  // documented
  std::size_t size;    // documented width
  std::size_t actualOffset;
  std::size_t actualSize;
};

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
// The documented numbers are typed in as literals, so a change in the header moves only the
// compiled side and shows up as a difference. Both offsetof and sizeof work on the type alone, so
// no record has to be built. QD_AT(SwText, m_nLength, 16, 8) yields the name "m_nLength", 16, 8
// and the two compiled figures.
#define QD_AT(Record, member, offset, width) \
  FieldAt { #member, offset, width, offsetof(Record, member), sizeof(Record::member) }

// Uses EXPECT throughout, so one run reports every field that moved and not just the first. The
// total size is compared separately because a field added after the last row, or changed tail
// padding, would leave the offsets in the rows intact.
void ExpectLayout(const char* record, std::size_t actualSize, std::size_t documentedSize,
                  const std::vector<FieldAt>& fields) {
  SCOPED_TRACE(record);
  EXPECT_EQ(actualSize, documentedSize);
  for (const FieldAt& f : fields) {
    // Nests inside the record's trace, so a failure names both the record and the field.
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.actualOffset, f.offset);
    EXPECT_EQ(f.actualSize, f.size);
  }
}

// The building blocks come first because the records embed them: their sizes of 40, 32 and 24
// return as field widths in the next test.
TEST(ServiceWorkerLayout, MemberLayoutsHaveTheirDocumentedSizesAndOffsets) {
  // m_chars and m_pHeap both sit at offset 0: the same 16 bytes hold either the characters or a
  // pointer to them, and the capacity at offset 24 tells which.
  ExpectLayout("text member", sizeof(SwText), 40,
               {QD_AT(SwText, m_chars, 0, 16), QD_AT(SwText, m_pHeap, 0, 8), QD_AT(SwText, m_nLength, 16, 8),
                QD_AT(SwText, m_nCapacity, 24, 8), QD_AT(SwText, m_nReserved, 32, 8)});
  using L = SwList<SwText>;
  ExpectLayout("list member", sizeof(L), 32,
               {QD_AT(L, m_pFirst, 0, 8), QD_AT(L, m_pLast, 8, 8), QD_AT(L, m_pEnd, 16, 8),
                QD_AT(L, m_pReserved, 24, 8)});
  using H = SwHandle<CDLLContext>;
  ExpectLayout("counted handle", sizeof(H), 24,
               {QD_AT(H, m_pObject, 0, 8), QD_AT(H, m_pCount, 8, 8), QD_AT(H, m_pPolicy, 16, 8)});
  ExpectLayout("map", sizeof(SwMap), 32,
               {QD_AT(SwMap, m_pReserved0, 0, 8), QD_AT(SwMap, m_pHead, 8, 8), QD_AT(SwMap, m_nCount, 16, 8),
                QD_AT(SwMap, m_pReserved1, 24, 8)});
  // Three links take 24 bytes and two texts 80, so the flag bytes land at 104 and 105; 8-byte
  // alignment then rounds 106 up to 112.
  ExpectLayout("map node", sizeof(SwMapNode), 112,
               {QD_AT(SwMapNode, m_pLeft, 0, 8), QD_AT(SwMapNode, m_pParent, 8, 8), QD_AT(SwMapNode, m_pRight, 16, 8),
                QD_AT(SwMapNode, m_Name, 24, 40), QD_AT(SwMapNode, m_Value, 64, 40),
                QD_AT(SwMapNode, m_chColour, 104, 1), QD_AT(SwMapNode, m_chIsHead, 105, 1)});
}

TEST(ServiceWorkerLayout, RecordsHaveTheirDocumentedSizesAndOffsets) {
  using D = CDLLContext;
  // The rows start at 0x08 because the virtual table pointer fills the first 8 bytes. Padding
  // counts as layout too: m_dwFeature ends at 0x5C, yet the next 8-byte field begins at 0x60.
  ExpectLayout("CDLLContext", sizeof(D), 296,
               {QD_AT(D, m_dwNotificationType, 0x08, 4), QD_AT(D, m_strReserved, 0x10, 40),
                QD_AT(D, m_CustomProperties, 0x38, 32), QD_AT(D, m_dwFeature, 0x58, 4),
                QD_AT(D, m_nReserved60, 0x60, 8), QD_AT(D, m_dwStatus, 0x68, 4), QD_AT(D, m_cbReplacement, 0x6C, 4),
                QD_AT(D, m_pReplacement, 0x70, 8), QD_AT(D, m_Callbacks, 0x78, 24),
                QD_AT(D, m_OutboundContext, 0x90, 24), QD_AT(D, m_HeadersAndVariables, 0xA8, 24),
                QD_AT(D, m_ExchangeURLs, 0xC0, 24), QD_AT(D, m_pfc, 0xD8, 8), QD_AT(D, m_pNotification, 0xE0, 8),
                QD_AT(D, m_pFilterContext, 0xE8, 8), QD_AT(D, m_dwServiceWorkerID, 0xF0, 4),
                QD_AT(D, m_nCriteriaID, 0xF4, 4), QD_AT(D, m_nReservedF8, 0xF8, 4), QD_AT(D, m_nRuleType, 0xFC, 4),
                QD_AT(D, m_strSessionID, 0x100, 40)});

  using P = CCustomPropertyRecord;
  // This record has no virtual table, so its first field is at 0. The single byte at 0x88 ends at
  // 137, and alignment brings the size to 144.
  ExpectLayout("custom-property record", sizeof(P), 144,
               {QD_AT(P, m_dwSWID, 0x00, 4), QD_AT(P, m_nType, 0x04, 4), QD_AT(P, m_dwItemID, 0x08, 4),
                QD_AT(P, m_strValue, 0x10, 40), QD_AT(P, m_strGUID, 0x38, 40), QD_AT(P, m_strPropertyName, 0x60, 40),
                QD_AT(P, m_bUpdated, 0x88, 1)});

  using C = CFilterCallbackPrototypes;
  // The slots are equally wide, so swapping two of them would keep the total at 72. Only the
  // offsets reveal it, and a worker built earlier would call the wrong function.
  ExpectLayout("CFilterCallbackPrototypes", sizeof(C), 72,
               {QD_AT(C, m_pReserved08, 0x08, 8), QD_AT(C, WorkerSubmitBufferCommands, 0x10, 8),
                QD_AT(C, WorkerTrace, 0x18, 8), QD_AT(C, m_pReserved20, 0x20, 8), QD_AT(C, WorkerGetProperty, 0x28, 8),
                QD_AT(C, WorkerSetProperty, 0x30, 8), QD_AT(C, WorkerRefreshProperty, 0x38, 8),
                QD_AT(C, WorkerWriteClient, 0x40, 8)});

  using F = CFilterContext;
  // Starts with flag bytes at 0, 1 and 2 and no table; byte 3 is padding before the 4-byte
  // m_nCriteriaID. At the end, 0x148 plus 4 gives 332, rounded up to 336.
  ExpectLayout("CFilterContext", sizeof(F), 336,
               {QD_AT(F, m_bReserved, 0x000, 1), QD_AT(F, m_bHandled, 0x001, 1), QD_AT(F, m_bIgnore, 0x002, 1),
                QD_AT(F, m_nCriteriaID, 0x004, 4), QD_AT(F, m_DLLContexts, 0x008, 32),
                QD_AT(F, m_HeadersAndVariables, 0x028, 24), QD_AT(F, m_ExchangeURLs, 0x040, 24),
                QD_AT(F, m_OutboundContext, 0x058, 24), QD_AT(F, m_pcobBufferInstructionList, 0x070, 24),
                QD_AT(F, m_CommonPointers, 0x088, 24), QD_AT(F, m_hUserToken, 0x0A0, 8),
                QD_AT(F, m_hDuplicatedUserToken, 0x0A8, 8), QD_AT(F, m_bReservedB0, 0x0B0, 1),
                QD_AT(F, m_bProxied, 0x0B1, 1), QD_AT(F, m_strUserName, 0x0B8, 40), QD_AT(F, m_strUserSID, 0x0E0, 40),
                QD_AT(F, m_SubscriptionMatches, 0x108, 32), QD_AT(F, m_bPageConditions, 0x128, 1),
                QD_AT(F, m_HeldRawData, 0x130, 24), QD_AT(F, m_dwHeldBlocks, 0x148, 4)});

  using S = CSubscriptionMatch;
  ExpectLayout("CSubscriptionMatch", sizeof(S), 128,
               {QD_AT(S, m_dwSWID, 0x00, 4), QD_AT(S, m_nType, 0x04, 4), QD_AT(S, m_strPAGE, 0x08, 40),
                QD_AT(S, m_strSUBPAGE, 0x30, 40), QD_AT(S, m_CONTENTTYPES, 0x58, 32), QD_AT(S, m_bMatched, 0x78, 1)});

  using V = CHeadersAndIISVariables;
  ExpectLayout("CHeadersAndIISVariables", sizeof(V), 64,
               {QD_AT(V, m_QueryParameters, 0, 32), QD_AT(V, m_Variables, 32, 32)});

  using U = CExchangeURLs;
  // Seven texts of 40 bytes lie back to back, which makes 280. Their widths are identical, so the
  // offsets alone guard their order.
  ExpectLayout("CExchangeURLs", sizeof(U), 280,
               {QD_AT(U, m_strVirtualDirectory, 0x00, 40), QD_AT(U, m_strOwnServer, 0x28, 40),
                QD_AT(U, m_strPublicServer, 0x50, 40), QD_AT(U, m_strOwnBase, 0x78, 40),
                QD_AT(U, m_strPublicBase, 0xA0, 40), QD_AT(U, m_strOwnScripts, 0xC8, 40),
                QD_AT(U, m_strPublicScripts, 0xF0, 40)});

  using B = CBufferInstruction;
  // m_bTextOwned is 4 bytes wide, unlike the one-byte flags of other records; narrowing it would
  // leave m_dwCount at 36 through alignment, so its width is checked as well.
  ExpectLayout("CBufferInstruction", sizeof(B), 40,
               {QD_AT(B, m_dwKind, 8, 4), QD_AT(B, m_pPosition, 16, 8), QD_AT(B, m_pszText, 24, 8),
                QD_AT(B, m_bTextOwned, 32, 4), QD_AT(B, m_dwCount, 36, 4)});
  using BL = CBufferInstructionList;
  // Unlike SwList, whose elements are contiguous, this list links separate nodes around a sentinel
  // and has a virtual table in front.
  ExpectLayout("CBufferInstructionList", sizeof(BL), 32,
               {QD_AT(BL, m_pSentinel, 8, 8), QD_AT(BL, m_nCount, 16, 8), QD_AT(BL, m_pReserved, 24, 8)});
  using BN = CBufferInstructionNode;
  ExpectLayout("instruction list node", sizeof(BN), 40,
               {QD_AT(BN, m_pNext, 0, 8), QD_AT(BN, m_pPrev, 8, 8), QD_AT(BN, m_Instruction, 16, 24)});

  using O = COutboundContext;
  // The 4-byte numbers come in pairs here, so the pointer at 16 and the handle at 48 are aligned
  // without padding. Adding or removing a single number would shift or pad what follows.
  ExpectLayout("COutboundContext", sizeof(O), 80,
               {QD_AT(O, m_dwBigBufferLength, 8, 4), QD_AT(O, m_dwRawStatus, 12, 4), QD_AT(O, m_pszBigBuffer, 16, 8),
                QD_AT(O, m_dwZeroLength, 24, 4), QD_AT(O, m_dwChunked, 28, 4), QD_AT(O, m_dwRawContentLength, 32, 4),
                QD_AT(O, m_dwExpectedContentLength, 36, 4), QD_AT(O, m_dwHeaderSize, 40, 4),
                QD_AT(O, m_dwHttpStatus, 44, 4), QD_AT(O, m_CommonPointers, 48, 24), QD_AT(O, m_dwFullHeaders, 72, 4),
                QD_AT(O, m_dwSent, 76, 4)});

  using CP = CCommonPointers;
  // A 4-byte length in front of a pointer leaves 4 bytes of padding: m_dwHeadersLength at 40 ends
  // at 44, and the next pointer starts at 48.
  ExpectLayout("CCommonPointers", sizeof(CP), 200,
               {QD_AT(CP, m_pszTop, 8, 8), QD_AT(CP, m_pszBottom, 16, 8), QD_AT(CP, m_pszHeadersBegin, 24, 8),
                QD_AT(CP, m_pszHeadersEnd, 32, 8), QD_AT(CP, m_dwHeadersLength, 40, 4),
                QD_AT(CP, m_pszContentLengthHeaderBegin, 48, 8), QD_AT(CP, m_pszContentLengthHeaderEnd, 56, 8),
                QD_AT(CP, m_dwContentLengthHeader, 64, 4), QD_AT(CP, m_pszMetaTagsBegin, 72, 8),
                QD_AT(CP, m_pszMetaTagsEnd, 80, 8), QD_AT(CP, m_dwMetaTagsLength, 88, 4),
                QD_AT(CP, m_pszCommentBegin, 96, 8), QD_AT(CP, m_pszCommentEnd, 104, 8),
                QD_AT(CP, m_dwCommentLength, 112, 4), QD_AT(CP, m_pszHTMLBegin, 120, 8),
                QD_AT(CP, m_pszHeadBegin, 128, 8), QD_AT(CP, m_pszHeadEnd, 136, 8), QD_AT(CP, m_dwHeadLength, 144, 4),
                QD_AT(CP, m_pszBodyBegin, 152, 8), QD_AT(CP, m_pszBodyOnLoad, 160, 8), QD_AT(CP, m_pszBodyEnd, 168, 8),
                QD_AT(CP, m_dwBodyLength, 176, 4), QD_AT(CP, m_pszScriptInsertionPoint1, 184, 8),
                QD_AT(CP, m_pszScriptInsertionPoint2, 192, 8)});

  // Only the last field is checked by name; the bytes ahead of it are covered by its offset, 268,
  // and the total of 272.
  ExpectLayout("HTTP_FILTER_VERSION", sizeof(HTTP_FILTER_VERSION), 272,
               {QD_AT(HTTP_FILTER_VERSION, dwFlags, 268, 4)});
  ExpectLayout("HTTP_FILTER_RAW_DATA", sizeof(HTTP_FILTER_RAW_DATA), 24,
               {QD_AT(HTTP_FILTER_RAW_DATA, pvInData, 0, 8), QD_AT(HTTP_FILTER_RAW_DATA, cbInData, 8, 4)});
}

// Records with a virtual destructor hold the table of virtual operations in their first 8
// bytes: the first field a worker reads lies right after it.
TEST(ServiceWorkerLayout, RecordsWithVirtualDestructorsStartWithTheirTable) {
  CDLLContext context;
  void* table = nullptr;
  // Copying the bytes out, instead of reading through a cast pointer, keeps the check within the
  // language's aliasing rules.
  std::memcpy(&table, static_cast<const void*>(&context), sizeof(table));
  EXPECT_NE(table, nullptr);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&context);
  DWORD type = 0;
  std::memcpy(&type, bytes + 0x08, 4);
  // A new context already carries the pre-processing notification: 0x4000 is
  // SF_NOTIFY_PREPROC_HEADERS.
  EXPECT_EQ(type, 0x4000u);
  std::int32_t criterion = 0, reserved = 0;
  std::memcpy(&criterion, bytes + 0xF4, 4);
  std::memcpy(&reserved, bytes + 0xF8, 4);
  // The criterion starts at -1 and not 0, so a reader must not take zero for "not set".
  EXPECT_EQ(criterion, -1);
  EXPECT_EQ(reserved, -1);
}

// A worker has these numbers compiled into it, so renumbering one would change what it says to the
// filter without any build error. The comparison is therefore with literals.
TEST(ServiceWorkerLayout, ConstantsHaveTheirDocumentedValues) {
  EXPECT_EQ(CONTROL_NONE, 0u);
  EXPECT_EQ(IGNORE_REQUEST, 1u);
  EXPECT_EQ(REDIRECTED_REQUEST, 2u);
  EXPECT_EQ(REPLACE_BUFFER, 3u);
  EXPECT_EQ(COMPLETED_REQUEST, 4u);
  EXPECT_EQ(SF_NOTIFY_PREPROC_HEADERS, 0x4000u);
  EXPECT_EQ(SF_NOTIFY_AUTH_COMPLETE, 0x4000000u);
  EXPECT_EQ(SF_NOTIFY_SEND_RESPONSE, 0x40u);
  EXPECT_EQ(SF_NOTIFY_SEND_RAW_DATA, 0x400u);
  EXPECT_EQ(SF_NOTIFY_END_OF_REQUEST, 0x80u);
  EXPECT_EQ(SF_NOTIFY_END_OF_NET_SESSION, 0x100u);
  EXPECT_EQ(SF_NOTIFY_AUTHENTICATION, 0x2000u);
  EXPECT_EQ(SF_STATUS_REQ_FINISHED_KEEP_CONN, 0x08000001u);
  EXPECT_EQ(SF_STATUS_REQ_NEXT_NOTIFICATION, 0x08000002u);
  EXPECT_EQ(CBufferInstruction::INSTRUCTION_ADD, 0u);
  EXPECT_EQ(CBufferInstruction::INSTRUCTION_DELETE, 1u);
  CBufferInstruction fresh;
  // INSTRUCTION_ADD is 0, so a zeroed kind would read as an add. The all-ones start value matches
  // neither add nor delete until someone sets the kind.
  EXPECT_EQ(fresh.m_dwKind, 0xFFFFFFFFu);
  EXPECT_EQ(fresh.m_pPosition, nullptr);
  EXPECT_EQ(fresh.m_pszText, nullptr);
  EXPECT_EQ(fresh.m_bTextOwned, 0u);
  EXPECT_EQ(fresh.m_dwCount, 0u);
}

// The text member's bytes: inline characters below capacity 16, else a heap pointer.
TEST(ServiceWorkerLayout, TextMemberKeepsShortTextsInlineAndLongOnesOnTheHeap) {
  struct Case {
    std::string text;
    bool heap;
  };
  // The cases sit on both sides of the boundary: 15 characters and their terminator just fill the
  // 16 inline bytes, and the 16th character forces the heap.
  const Case cases[] = {{"", false}, {"abc", false}, {std::string(15, 'x'), false}, {std::string(16, 'y'), true},
                        {std::string(300, 'z'), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    SwText text;
    ASSERT_TRUE(text.Assign(c.text));
    unsigned char bytes[40];
    std::memcpy(bytes, &text, sizeof(bytes));
    std::uint64_t length = 0, capacity = 0;
    std::memcpy(&length, bytes + 16, 8);
    std::memcpy(&capacity, bytes + 24, 8);
    EXPECT_EQ(length, c.text.size());
    if (c.heap) {
      // A lower bound only, as the writer may reserve more than the text needs.
      EXPECT_GE(capacity, 16u);
      const char* heap = nullptr;
      std::memcpy(&heap, bytes, 8);
      ASSERT_NE(heap, nullptr);
      // Building the string from a bare pointer stops at the first zero byte, so this also proves
      // that the heap text is terminated.
      EXPECT_EQ(std::string(heap), c.text);
    } else {
      // The inline capacity leaves out the terminator, hence 15 and not 16.
      EXPECT_EQ(capacity, 15u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), c.text);
    }
    EXPECT_EQ(text.View(), c.text);
    EXPECT_STREQ(text.CStr(), c.text.c_str());
  }
}

TEST(ServiceWorkerLayout, TextWriterReplacesGrowsAndTakesAPartOfItself) {
  SwText text;
  ASSERT_TRUE(text.Assign(std::string(40, 'a') + "tail"));
  // The source points into the buffer being written: 44 characters are stored and the view covers
  // the last 4. Freeing or overwriting that buffer before the characters are moved would lose
  // them.
  ASSERT_TRUE(text.Assign(text.View().substr(40)));  // a part of its own heap text
  EXPECT_EQ(text.View(), "tail");
  // Four characters would fit inline, yet the text stays on the heap. A reader must therefore
  // choose by capacity, never by length.
  EXPECT_GE(text.m_nCapacity, 16u);  // storage never shrinks
  ASSERT_TRUE(text.Assign("", 0));
  EXPECT_EQ(text.View(), "");
  EXPECT_TRUE(text.Empty());
  // A null source with a length above zero is refused by the return value.
  EXPECT_FALSE(text.Assign(nullptr, 3));
}

// A map laid out by hand as the filter lays it out: the reader finds names by the documented
// node fields alone.
TEST(ServiceWorkerLayout, MapReaderWalksNodesOfTheDocumentedLayout) {
  CHeadersAndIISVariables variables;
  SwMap& map = variables.m_Variables;
  // Nodes come from malloc and are constructed in place because the map takes them over and frees
  // them. Links start as null, and the final 0 marks an ordinary node, not the head.
  auto make = [](const char* name, const char* value, char colour) {
    auto* node = static_cast<SwMapNode*>(std::malloc(sizeof(SwMapNode)));
    new (node) SwMapNode{nullptr, nullptr, nullptr, {}, {}, colour, 0};
    node->m_Name.Assign(name, std::strlen(name));
    node->m_Value.Assign(value, std::strlen(value));
    return node;
  };
  // The tree must be sorted by bytes for the search to work: "Cookie:" < "URL" < "ZB_USERNAME", so
  // the middle name is the root.
  SwMapNode* root = make("URL", "/owa/", SW_MAP_BLACK);
  SwMapNode* left = make("Cookie:", "a=1", SW_MAP_RED);
  SwMapNode* right = make("ZB_USERNAME", "alice", SW_MAP_RED);
  root->m_pLeft = left;
  root->m_pRight = right;
  root->m_pParent = map.m_pHead;
  left->m_pParent = root;
  right->m_pParent = root;
  // The head node ties the tree together: its parent link is the root, its left link the smallest
  // node and its right link the largest. The root's own parent link leads back to the head.
  map.m_pHead->m_pParent = root;
  map.m_pHead->m_pLeft = left;
  map.m_pHead->m_pRight = right;
  // Nothing was inserted through the map, so the count has to be set by hand to match the nodes.
  map.m_nCount = 3;

  ASSERT_NE(variables.FindVariable("URL"), nullptr);
  EXPECT_EQ(variables.FindVariable("URL")->View(), "/owa/");
  ASSERT_NE(variables.FindVariable("Cookie:"), nullptr);
  EXPECT_EQ(variables.FindVariable("Cookie:")->View(), "a=1");
  ASSERT_NE(variables.FindVariable("ZB_USERNAME"), nullptr);
  EXPECT_EQ(variables.FindVariable("ZB_USERNAME")->View(), "alice");
  EXPECT_EQ(variables.FindVariable("url"), nullptr);  // variables compare byte by byte
  // The colon belongs to the stored name, and a name must match in full; a mere beginning is not
  // found.
  EXPECT_EQ(variables.FindVariable("Cookie"), nullptr);
  // Query parameters live in a map of their own, so a variable's name is unknown there.
  EXPECT_EQ(variables.FindQueryParameter("URL"), nullptr);

  std::vector<std::string> names;
  map.ForEach([&](std::string_view name, std::string_view) {
    names.emplace_back(name);
    return true;
  });
  // The walk goes by name order, not by links from the root: the left child comes before "URL"
  // although "URL" is the root.
  EXPECT_EQ(names, (std::vector<std::string>{"Cookie:", "URL", "ZB_USERNAME"}));
  // The map frees the nodes it holds.
}

TEST(ServiceWorkerLayout, QueryParametersCompareIgnoringCase) {
  CHeadersAndIISVariables variables;
  SwMap& map = variables.m_QueryParameters;
  auto* node = static_cast<SwMapNode*>(std::malloc(sizeof(SwMapNode)));
  new (node) SwMapNode{nullptr, map.m_pHead, nullptr, {}, {}, SW_MAP_BLACK, 0};
  node->m_Name.Assign("ae", 2);
  node->m_Value.Assign("Item", 4);
  map.m_pHead->m_pParent = node;
  // With a single node, the smallest and the largest are the same, so both outer links of the head
  // point to it.
  map.m_pHead->m_pLeft = map.m_pHead->m_pRight = node;
  map.m_nCount = 1;
  ASSERT_NE(variables.FindQueryParameter("AE"), nullptr);
  EXPECT_EQ(variables.FindQueryParameter("AE")->View(), "Item");
  EXPECT_EQ(variables.FindQueryParameter("a"), nullptr);
}

// A list member walked as contiguous elements.
TEST(ServiceWorkerLayout, ListMemberIsWalkedAsContiguousElements) {
  SwList<CCustomPropertyRecord> list;
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.begin(), nullptr);
  auto* storage = static_cast<CCustomPropertyRecord*>(std::malloc(2 * sizeof(CCustomPropertyRecord)));
  new (&storage[0]) CCustomPropertyRecord();
  new (&storage[1]) CCustomPropertyRecord();
  storage[0].m_dwItemID = 7;
  storage[1].m_dwItemID = 9;
  // Twenty characters exceed the inline 15, so this element owns heap memory: the list must
  // destroy its elements and not merely free the block.
  storage[1].m_strValue.Assign(std::string(20, 'v'));
  list.m_pFirst = storage;
  // m_pLast points one past the last element, so the size is m_pLast minus m_pFirst, here 2. With
  // m_pEnd at the same place there is no spare room.
  list.m_pLast = storage + 2;
  list.m_pEnd = storage + 2;
  std::vector<DWORD> ids;
  for (const CCustomPropertyRecord& r : list) ids.push_back(r.m_dwItemID);
  EXPECT_EQ(ids, (std::vector<DWORD>{7, 9}));
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list[1].m_strValue.View(), std::string(20, 'v'));
}

// The counted handle: copies share one count; the last release destroys the object.
TEST(ServiceWorkerLayout, CountedHandleDestroysTheObjectAtTheLastRelease) {
  // Static because a local class cannot use the function's automatic variables; the reset below
  // keeps a repeated run in the same process from starting with an old count.
  static int destroyed = 0;
  struct Probe : CCommonPointers {
    ~Probe() override { ++destroyed; }
  };
  destroyed = 0;
  SwHandle<CCommonPointers> first(new Probe());
  ASSERT_NE(first.m_pCount, nullptr);
  ASSERT_NE(first.m_pPolicy, nullptr);
  EXPECT_EQ(*first.m_pCount, 1);
  {
    SwHandle<CCommonPointers> second(first);
    EXPECT_EQ(*first.m_pCount, 2);
    // Both handles must point at the very same counter. Equal values in two counters would destroy
    // the object twice.
    EXPECT_EQ(second.m_pCount, first.m_pCount);
    EXPECT_EQ(second.m_pPolicy, first.m_pPolicy);
  }
  EXPECT_EQ(*first.m_pCount, 1);
  EXPECT_EQ(destroyed, 0);
  first.Release();
  EXPECT_EQ(destroyed, 1);
  // Release also clears the handle, so its destructor at the end of the test has nothing left to
  // give up.
  EXPECT_EQ(first.m_pObject, nullptr);
  EXPECT_EQ(first.m_pCount, nullptr);
  SwHandle<CCommonPointers> empty(nullptr);
  // A handle on null gets no counter at all, so code that looks at m_pCount directly must allow
  // for null; UseCount answers 0.
  EXPECT_EQ(empty.m_pCount, nullptr);
  EXPECT_EQ(empty.UseCount(), 0);
}

// A whole request's records torn down together release every text, list and handle (the
// sanitizer builds see a leak or a double free here).
TEST(ServiceWorkerLayout, RecordsReleaseWhatTheyHold) {
  auto* filterContext = new CFilterContext();
  filterContext->m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
  filterContext->m_ExchangeURLs = SwHandle<CExchangeURLs>(new CExchangeURLs());
  // The text lengths in this test, 64, 33 and 50, all exceed 15, so each text owns heap memory
  // that a missed destructor would leak.
  filterContext->m_ExchangeURLs->m_strPublicServer.Assign(std::string(64, 'h'));
  filterContext->m_strUserName.Assign(std::string(33, 'u'));
  auto* dll = new CDLLContext();
  dll->m_HeadersAndVariables = filterContext->m_HeadersAndVariables;
  dll->m_ExchangeURLs = filterContext->m_ExchangeURLs;
  dll->m_Callbacks = SwHandle<CFilterCallbackPrototypes>(new CFilterCallbackPrototypes());
  dll->m_OutboundContext = SwHandle<COutboundContext>(new COutboundContext());
  dll->m_OutboundContext->m_pszBigBuffer = new char[10]();
  dll->m_OutboundContext->m_CommonPointers = SwHandle<CCommonPointers>(new CCommonPointers());
  dll->m_strSessionID.Assign(std::string(50, 's'));
  // A plain pointer back to the owner, which adds nothing to any count; the filter context owns
  // the worker's record, not the other way round.
  dll->m_pFilterContext = filterContext;
  EXPECT_EQ(filterContext->m_HeadersAndVariables.UseCount(), 2);
  {
    SwHandle<CDLLContext> handle(dll);
    auto* storage = static_cast<SwHandle<CDLLContext>*>(std::malloc(sizeof(SwHandle<CDLLContext>)));
    // The copy raises the count to 2. When the block ends, the local handle goes and the one in
    // the list is left as the only owner.
    new (storage) SwHandle<CDLLContext>(handle);
    filterContext->m_DLLContexts.m_pFirst = storage;
    filterContext->m_DLLContexts.m_pLast = filterContext->m_DLLContexts.m_pEnd = storage + 1;
  }
  auto* list = new CBufferInstructionList();
  auto* instruction = new CBufferInstruction();
  instruction->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
  instruction->SetText("<script/>");
  // Zero means the instruction was taken. From here on the list owns it, so the test does not
  // delete it.
  ASSERT_EQ(list->Add(instruction), 0u);
  filterContext->m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(list);
  // This one delete sets off the whole teardown: the list's handle releases the worker's record,
  // and the shared variables and URLs go when the second of their two handles does.
  delete filterContext;
}

}  // namespace
