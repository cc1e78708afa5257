// Buffer instructions from service workers: lists built with Add from arbitrary instructions
// (invalid ones included), merged into one another (a list into itself and a null list
// included) and cleared of repeats. Whatever the workers hand over, the request's list stays
// ordered by position, keeps every instruction of a source in the source's order but exactly
// the repeated script ADDs (those the list already carries at their position), never changes
// a source, and after
// RemoveDuplicateInstructions holds no two equal instructions at one position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "filter/pipeline/BufferInstructions.h"

namespace {

char g_buffer[32];

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string Text(Input& in) {
  static const char* const kWords[] = {"a", "A", "zb_", "ZB_", "xzb_", "XzB_", "ab", "<script/>", ""};
  std::uint8_t pick = in.Byte();
  if (pick < 2 * std::size(kWords)) return kWords[pick % std::size(kWords)];
  std::string text;
  for (std::uint8_t n = in.Byte() % 8; n > 0; --n) {
    char c = static_cast<char>(in.Byte());
    text += c == '\0' ? 'z' : c;
  }
  return text;
}

std::vector<const CBufferInstruction*> Items(const CBufferInstructionList& list) {
  std::vector<const CBufferInstruction*> items;
  for (CBufferInstructionNode* n = list.First(); n != list.Sentinel(); n = n->m_pNext) {
    if (n->m_Instruction.Get() == nullptr) std::abort();  // every node holds an instruction
    items.push_back(n->m_Instruction.Get());
  }
  if (items.size() != list.Size()) std::abort();
  return items;
}

void ExpectOrdered(const std::vector<const CBufferInstruction*>& items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i - 1]->m_pPosition > items[i]->m_pPosition) std::abort();
  }
}

bool EqualNoCase(std::string_view a, std::string_view b) { return SwCompareNames(a, b, SwNameOrder::NoCase) == 0; }

// An ADD the merge may leave out: a text over two characters ending in "zb_" that an ADD of
// the destination at that position already carries.
bool Skippable(const CBufferInstruction* s, const std::vector<const CBufferInstruction*>& destination) {
  if (s->m_dwKind != CBufferInstruction::INSTRUCTION_ADD) return false;
  std::string_view text(s->m_pszText);
  if (text.size() <= 2 || !EqualNoCase(text.substr(text.size() - 3), "zb_")) return false;
  for (const CBufferInstruction* d : destination) {
    if (d->m_pPosition == s->m_pPosition && d->m_dwKind == CBufferInstruction::INSTRUCTION_ADD &&
        EqualNoCase(d->m_pszText, text)) {
      return true;
    }
  }
  return false;
}

void CheckMerge(CBufferInstructionList& destination, const CBufferInstructionList& source) {
  std::vector<const CBufferInstruction*> before = Items(destination);
  std::vector<const CBufferInstruction*> sourceBefore = Items(source);
  if (destination.Merge(&source) != 0) std::abort();
  std::vector<const CBufferInstruction*> after = Items(destination);
  ExpectOrdered(after);
  if (&source != &destination && Items(source) != sourceBefore) std::abort();

  // Lists may share instructions (earlier merges): count each instruction. Every one the
  // merge added comes from the source, and one it did not add is a repeated script ADD.
  std::map<const CBufferInstruction*, long> added, offered;
  for (const CBufferInstruction* i : after) ++added[i];
  for (const CBufferInstruction* i : before) --added[i];
  for (const CBufferInstruction* i : sourceBefore) ++offered[i];
  for (const auto& [instruction, count] : added) {
    if (count < 0 || count > offered[instruction]) std::abort();
  }
  // A repeated script ADD is left out wherever the listed one stands at its position; every
  // other instruction of the source is taken.
  for (const auto& [instruction, count] : offered) {
    const bool skippable = Skippable(instruction, before);
    if (skippable ? added[instruction] != 0 : added[instruction] != count) std::abort();
  }

  // Without shared instructions, the added ones keep the source's order.
  bool distinct = offered.size() == sourceBefore.size();
  for (const CBufferInstruction* i : before) distinct = distinct && offered.count(i) == 0;
  if (!distinct) return;
  std::vector<const CBufferInstruction*> taken;
  for (const CBufferInstruction* i : after) {
    if (offered.count(i) != 0) taken.push_back(i);
  }
  std::size_t next = 0;
  for (const CBufferInstruction* i : taken) {
    while (next < sourceBefore.size() && sourceBefore[next] != i) ++next;
    if (next == sourceBefore.size()) std::abort();
    ++next;
  }
}

void CheckNoRepeats(const CBufferInstructionList& list) {
  std::vector<const CBufferInstruction*> items = Items(list);
  ExpectOrdered(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size() && items[j]->m_pPosition == items[i]->m_pPosition; ++j) {
      if (items[i]->m_dwKind != items[j]->m_dwKind) continue;
      if (items[i]->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && EqualNoCase(items[i]->m_pszText, items[j]->m_pszText)) {
        std::abort();
      }
      if (items[i]->m_dwKind == CBufferInstruction::INSTRUCTION_DELETE && items[i]->m_dwCount == items[j]->m_dwCount) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLists = 3;
  constexpr std::uint64_t kMaxMerged = 2048;  // a list merged into itself doubles
  Input in(data, size);
  SwHandle<CBufferInstructionList> lists[kLists];
  for (auto& list : lists) list = SwHandle<CBufferInstructionList>(new CBufferInstructionList());

  for (int step = 0; step < 4096 && !in.Empty(); ++step) {
    std::uint8_t op = in.Byte();
    CBufferInstructionList& list = *lists[in.Byte() % kLists].Get();
    switch (op % 4) {
      case 0:
      case 1: {
        auto* instruction = new CBufferInstruction();
        std::uint8_t kind = in.Byte();
        instruction->m_dwKind = kind % 4 == 0 ? CBufferInstruction::INSTRUCTION_NONE : (kind % 4 == 3 ? kind : kind % 4 - 1);
        instruction->m_pPosition = g_buffer + in.Byte() % sizeof(g_buffer);
        if (in.Byte() % 4 != 0) instruction->SetText(Text(in).c_str());
        instruction->m_dwCount = in.Byte() % 4;
        bool valid = (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_ADD && instruction->m_pszText) ||
                     (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_DELETE && instruction->m_dwCount > 0);
        std::uint64_t before = list.Size();
        DWORD result = list.Add(instruction);
        if (result != (valid ? 0u : 13u) || list.Size() != before + (valid ? 1 : 0)) std::abort();
        ExpectOrdered(Items(list));
        break;
      }
      case 2: {
        std::uint8_t pick = in.Byte() % (kLists + 1);
        if (pick == kLists) {
          if (list.Merge(nullptr) != 13) std::abort();
          break;
        }
        const CBufferInstructionList& source = *lists[pick].Get();
        if (list.Size() + source.Size() > kMaxMerged) break;
        CheckMerge(list, source);
        break;
      }
      default: {
        CFilterContext context;
        for (auto& held : lists) {
          if (held.Get() == &list) context.m_pcobBufferInstructionList = held;
        }
        tervalis::RemoveDuplicateInstructions(context);
        CheckNoRepeats(list);
        break;
      }
    }
  }
  return 0;
}
