/*
 * Removes buffer instructions that repeat an earlier one at the same position, so the same text is
 * not inserted twice nor the same bytes deleted twice: the list walk picks the pairs and Repeats
 * decides whether the two are equal.
 */
#include "filter/pipeline/BufferInstructions.h"

#include <cstring>
#include <string_view>

#include "common/Log.h"
#include "platform/text/ci_string.h"

namespace tervalis {

namespace {

// Null text never matches, not even another null, and a kind other than ADD or DELETE never counts
// as a repeat, so such instructions stay in the list.
bool Repeats(const CBufferInstruction& first, const CBufferInstruction& later) {
  if (first.m_dwKind != later.m_dwKind || first.m_pPosition != later.m_pPosition) return false;
  if (first.m_dwKind == CBufferInstruction::INSTRUCTION_ADD) {
    if (first.m_pszText == nullptr || later.m_pszText == nullptr) return false;
    return quodeck::EqualsNoCase(first.m_pszText, later.m_pszText);
  }
  if (first.m_dwKind == CBufferInstruction::INSTRUCTION_DELETE) return first.m_dwCount == later.m_dwCount;
  return false;
}

}  // namespace

void RemoveDuplicateInstructions(CFilterContext& context) {
  CBufferInstructionList* list = context.m_pcobBufferInstructionList.Get();
  if (list == nullptr) return;
  CBufferInstructionNode* const sentinel = list->Sentinel();
  for (CBufferInstructionNode* r = list->First(); r != sentinel; r = r->m_pNext) {
    const CBufferInstruction* first = r->m_Instruction.Get();
    if (first == nullptr) continue;
    for (CBufferInstructionNode* l = r->m_pNext; l != sentinel;) {
      const CBufferInstruction* later = l->m_Instruction.Get();
      if (later == nullptr) {
        l = l->m_pNext;
        continue;
      }
      if (later->m_pPosition != first->m_pPosition) break;
      if (!Repeats(*first, *later)) {
        // Going on past a different instruction means repeats need not be adjacent: of ADD "ab",
        // DELETE 3, ADD "AB" at one position, the last is removed.
        l = l->m_pNext;
        continue;
      }
      if (first->m_dwKind == CBufferInstruction::INSTRUCTION_ADD) {
        // Traced before Erase, which may destroy the instruction. Repeats has refused null text by
        // now, so strlen gets a string.
        LogPrint("RemoveDuplicateInstructions size %d, Insert: %s Location: %p",
                 static_cast<int>(std::strlen(later->m_pszText)), later->m_pszText,
                 static_cast<const void*>(later->m_pPosition));
      } else {
        LogPrint("RemoveDuplicateInstructions, Delete: %d Location: %p", static_cast<int>(later->m_dwCount),
                 static_cast<const void*>(later->m_pPosition));
      }
      l = list->Erase(l);
    }
  }
}

}  // namespace tervalis
