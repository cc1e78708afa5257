// Buffer instructions: how a service worker describes its changes to a buffered response (an
// ADD inserts a text, a DELETE leaves bytes out), and the ordered list it hands to the filter.
// Part of the service-worker plug-in interface (abi/ServiceWorker.h); the layouts are fixed by
// the static_asserts below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "abi/serviceworker/Containers.h"
#include "abi/serviceworker/Win32Vocabulary.h"

// Record layouts of classes with a virtual destructor are fixed by offsetof too, which the
// language leaves conditionally supported for them; both compilers the tree uses support it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

// One change of the buffered response, described by a worker.
//   ADD: inserts m_pszText in front of the byte at m_pPosition.
//   DELETE: leaves out m_dwCount bytes starting at m_pPosition.
// Positions point into the response buffer the worker was given (COutboundContext's big
// buffer) and always refer to the response as it was received, before any instruction ran.
// An instruction is never changed after it was handed to the filter.
class CBufferInstruction {
 public:
  static constexpr DWORD INSTRUCTION_ADD = 0;
  static constexpr DWORD INSTRUCTION_DELETE = 1;
  static constexpr DWORD INSTRUCTION_NONE = 0xFFFFFFFF;

  CBufferInstruction() noexcept = default;
  // Frees the text when the instruction owns it.
  virtual ~CBufferInstruction() {
    if (m_bTextOwned && m_pszText) delete[] m_pszText;
  }
  CBufferInstruction(const CBufferInstruction&) = delete;
  CBufferInstruction& operator=(const CBufferInstruction&) = delete;

  // Null: frees an owned text; no text, not owned. Otherwise the instruction owns a copy of
  // `text` (new[] of length + 1 bytes, 2 for an empty text, zeroed), replacing (and freeing) an
  // owned one. std::bad_alloc when the copy cannot be had; the instruction is then unchanged.
  void SetText(const char* text) {
    if (text == nullptr) {
      if (m_bTextOwned && m_pszText) delete[] m_pszText;
      m_pszText = nullptr;
      m_bTextOwned = 0;
      return;
    }
    std::size_t length = std::strlen(text);
    char* copy = new char[length == 0 ? 2 : length + 1]();
    std::memcpy(copy, text, length);
    if (m_bTextOwned && m_pszText) delete[] m_pszText;
    m_pszText = copy;
    m_bTextOwned = 1;
  }

  DWORD m_dwKind = INSTRUCTION_NONE;
  DWORD m_dwPadding = 0;
  char* m_pPosition = nullptr;
  char* m_pszText = nullptr;
  DWORD m_bTextOwned = 0;
  DWORD m_dwCount = 0;  // DELETE: the bytes to leave out
};

static_assert(offsetof(CBufferInstruction, m_dwKind) == 8);
static_assert(offsetof(CBufferInstruction, m_pPosition) == 16);
static_assert(offsetof(CBufferInstruction, m_pszText) == 24);
static_assert(offsetof(CBufferInstruction, m_bTextOwned) == 32);
static_assert(offsetof(CBufferInstruction, m_dwCount) == 36);
static_assert(sizeof(CBufferInstruction) == 40);

// A node of CBufferInstructionList (40 bytes, on the shared C heap).
struct CBufferInstructionNode {
  CBufferInstructionNode* m_pNext;
  CBufferInstructionNode* m_pPrev;
  SwHandle<CBufferInstruction> m_Instruction;  // empty in the sentinel
};

static_assert(offsetof(CBufferInstructionNode, m_pNext) == 0);
static_assert(offsetof(CBufferInstructionNode, m_pPrev) == 8);
static_assert(offsetof(CBufferInstructionNode, m_Instruction) == 16);
static_assert(sizeof(CBufferInstructionNode) == 40);

// A list of buffer instructions, ordered by position (ascending address): a circular doubly
// linked list through a sentinel node. Walk it from First() until the node is Sentinel().
// A worker fills one with Add and hands it to WorkerSubmitBufferCommands; the filter's list
// takes its own references, so the worker may destroy its list right after.
class CBufferInstructionList {
 public:
  // An empty list; std::bad_alloc when the sentinel cannot be had.
  CBufferInstructionList() {
    m_pSentinel = NewNode(nullptr, SwHandle<CBufferInstruction>());
    m_pSentinel->m_pNext = m_pSentinel;
    m_pSentinel->m_pPrev = m_pSentinel;
  }
  virtual ~CBufferInstructionList() {
    Clear();
    FreeNode(m_pSentinel);
  }
  CBufferInstructionList(const CBufferInstructionList&) = delete;
  CBufferInstructionList& operator=(const CBufferInstructionList&) = delete;

  CBufferInstructionNode* First() const noexcept { return m_pSentinel->m_pNext; }
  CBufferInstructionNode* Sentinel() const noexcept { return m_pSentinel; }
  std::uint64_t Size() const noexcept { return m_nCount; }

  // Takes `instruction` (from `new`) into the list at once: the list owns it from here on.
  // Valid: an ADD with a text, a DELETE with a count above 0. Invalid (also: no kind yet):
  // the instruction is destroyed and 13 returned, the list unchanged. A valid one goes in front
  // of the first element whose position is greater, or equal with a kind greater than or equal
  // to its own; else at the end. So at one position ADDs come before DELETEs, and of one kind
  // the one added last comes first. 0 on success; std::bad_alloc when memory runs out (the
  // instruction is then destroyed).
  DWORD Add(CBufferInstruction* instruction) {
    SwHandle<CBufferInstruction> held(instruction);
    if (instruction == nullptr) return SW_RESULT_INVALID_DATA;
    bool valid = (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && instruction->m_pszText) ||
                 (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_DELETE && instruction->m_dwCount > 0);
    if (!valid) return SW_RESULT_INVALID_DATA;
    CBufferInstructionNode* at = First();
    for (; at != m_pSentinel; at = at->m_pNext) {
      const CBufferInstruction* listed = at->m_Instruction.Get();
      if (listed == nullptr) continue;
      if (listed->m_pPosition > instruction->m_pPosition) break;
      if (listed->m_pPosition == instruction->m_pPosition && listed->m_dwKind >= instruction->m_dwKind) break;
    }
    InsertBefore(at, std::move(held));
    return SW_RESULT_OK;
  }

  // Shares the instructions of `source` (each use count goes up; `source` is not changed) in
  // one pass over both lists in order. At one position a DELETE of the source goes in front of
  // everything already listed there and an ADD behind it. An ADD whose text is longer than two
  // characters and ends with "zb_" (any case) is skipped when an ADD of this list, as it was
  // before the merge, carries the same text (ignoring case) at that position, wherever that
  // ADD stands among the instructions there. The source's own order stays. 13 for a null
  // source, else 0; std::bad_alloc when memory runs out.
  DWORD Merge(const CBufferInstructionList* source) {
    if (source == nullptr) return SW_RESULT_INVALID_DATA;
    // First what is to be taken, judged against this list before anything goes in (a list
    // merged into itself included): the walk below inserts in front of the destination's
    // cursor, so a repeat behind the cursor is out of its sight.
    CBufferInstructionList taken;
    CBufferInstructionNode* cursor = First();
    const char* last = nullptr;
    for (CBufferInstructionNode* s = source->First(); s != source->m_pSentinel; s = s->m_pNext) {
      const CBufferInstruction* si = s->m_Instruction.Get();
      if (si == nullptr) continue;
      if (IsScriptAdd(si)) {
        if (last != nullptr && si->m_pPosition < last) cursor = First();  // out of order: search afresh
        last = si->m_pPosition;
        if (ListsScriptAdd(si, cursor)) continue;
      }
      taken.InsertBefore(taken.m_pSentinel, SwHandle<CBufferInstruction>(s->m_Instruction));
    }
    CBufferInstructionNode* s = taken.First();
    CBufferInstructionNode* d = First();
    while (s != taken.m_pSentinel) {
      const CBufferInstruction* si = s->m_Instruction.Get();
      const CBufferInstruction* di = d == m_pSentinel ? nullptr : d->m_Instruction.Get();
      if (d != m_pSentinel && (di == nullptr || si->m_pPosition > di->m_pPosition ||
                               (si->m_pPosition == di->m_pPosition &&
                                si->m_dwKind != CBufferInstruction::INSTRUCTION_DELETE))) {
        d = d->m_pNext;
        continue;
      }
      InsertBefore(d, SwHandle<CBufferInstruction>(s->m_Instruction));
      s = s->m_pNext;
    }
    return SW_RESULT_OK;
  }

  // Unlinks `node` (not the sentinel), releases its instruction and frees it; returns the node
  // that followed it.
  CBufferInstructionNode* Erase(CBufferInstructionNode* node) noexcept {
    CBufferInstructionNode* next = node->m_pNext;
    node->m_pPrev->m_pNext = next;
    next->m_pPrev = node->m_pPrev;
    --m_nCount;
    FreeNode(node);
    return next;
  }

  // Releases every instruction: the list is empty again.
  void Clear() noexcept {
    for (CBufferInstructionNode* n = First(); n != m_pSentinel;) n = Erase(n);
  }

  CBufferInstructionNode* m_pSentinel;
  std::uint64_t m_nCount = 0;
  void* m_pReserved = nullptr;  // no data

 private:
  // An ADD whose text is longer than two characters and ends with "zb_" (any case).
  static bool IsScriptAdd(const CBufferInstruction* instruction) noexcept {
    if (instruction->m_dwKind != CBufferInstruction::INSTRUCTION_ADD || instruction->m_pszText == nullptr) return false;
    std::string_view text(instruction->m_pszText);
    return text.size() > 2 && SwCompareNames(text.substr(text.size() - 3), "zb_", SwNameOrder::NoCase) == 0;
  }
  // Whether an ADD of this list at the position of `add` carries its text (ignoring case).
  // `cursor` moves forward over the elements of lower positions and stays for the next search
  // (of the same or a higher position).
  bool ListsScriptAdd(const CBufferInstruction* add, CBufferInstructionNode*& cursor) const noexcept {
    for (; cursor != m_pSentinel; cursor = cursor->m_pNext) {
      const CBufferInstruction* i = cursor->m_Instruction.Get();
      if (i != nullptr && !(i->m_pPosition < add->m_pPosition)) break;
    }
    for (const CBufferInstructionNode* n = cursor; n != m_pSentinel; n = n->m_pNext) {
      const CBufferInstruction* i = n->m_Instruction.Get();
      if (i == nullptr) continue;
      if (i->m_pPosition != add->m_pPosition) break;
      if (i->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && i->m_pszText != nullptr &&
          SwCompareNames(add->m_pszText, i->m_pszText, SwNameOrder::NoCase) == 0) {
        return true;
      }
    }
    return false;
  }
  static CBufferInstructionNode* NewNode(CBufferInstructionNode* at, SwHandle<CBufferInstruction>&& instruction) {
    void* raw = std::malloc(sizeof(CBufferInstructionNode));
    if (raw == nullptr) throw std::bad_alloc();
    return new (raw) CBufferInstructionNode{at, at, std::move(instruction)};
  }
  static void FreeNode(CBufferInstructionNode* node) noexcept {
    node->~CBufferInstructionNode();
    std::free(node);
  }
  void InsertBefore(CBufferInstructionNode* at, SwHandle<CBufferInstruction>&& instruction) {
    CBufferInstructionNode* node = NewNode(at, std::move(instruction));
    node->m_pPrev = at->m_pPrev;
    node->m_pNext = at;
    at->m_pPrev->m_pNext = node;
    at->m_pPrev = node;
    ++m_nCount;
  }
};

static_assert(offsetof(CBufferInstructionList, m_pSentinel) == 8);
static_assert(offsetof(CBufferInstructionList, m_nCount) == 16);
static_assert(offsetof(CBufferInstructionList, m_pReserved) == 24);
static_assert(sizeof(CBufferInstructionList) == 32);

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
