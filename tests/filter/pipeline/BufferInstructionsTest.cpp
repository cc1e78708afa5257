// Buffer instructions: the list's ordering rules for Add and Merge, the removal of repeated
// instructions and the instruction's own text. Lists are written and read as short
// descriptions: "ADD text@position", "DEL count@position" (positions as offsets into one
// response buffer).
#include "filter/pipeline/BufferInstructions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tervalis::RemoveDuplicateInstructions;

// Only the addresses count here: instructions point into this array and its bytes are never read.
// Every position in a Spec must be an offset inside it, so that Describe can subtract the start
// and get the same offset back.
char g_buffer[64];

// Make copies the fields whatever the kind is, so a case can also describe an instruction that Add
// must refuse, such as an ADD with a null text or a DELETE with a count of 0.
struct Spec {
  DWORD kind;
  int at;
  const char* text;  // ADD
  DWORD count;       // DELETE
};

Spec Add(const char* text, int at) { return {CBufferInstruction::INSTRUCTION_ADD, at, text, 0}; }
Spec Del(DWORD count, int at) { return {CBufferInstruction::INSTRUCTION_DELETE, at, nullptr, count}; }

// An instruction that counts its destruction.
int g_destroyed = 0;
// Lists hold these through the base class, so the count relies on its virtual destructor. The
// counter is shared by the tests; each one that reads it sets it to 0 first.
struct Counted : CBufferInstruction {
  ~Counted() override { ++g_destroyed; }
};

// The raw pointer is handed on to the list's Add, which takes ownership even when it refuses the
// instruction, so callers must not delete it.
CBufferInstruction* Make(const Spec& spec) {
  auto* instruction = new Counted();
  instruction->m_dwKind = spec.kind;
  instruction->m_pPosition = g_buffer + spec.at;
  if (spec.text) instruction->SetText(spec.text);
  instruction->m_dwCount = spec.count;
  return instruction;
}

// Walks the nodes from First up to the sentinel, which holds no instruction to print; an empty
// list gives an empty string. Whatever is not an ADD is printed as DEL, which is enough because
// Add lets no other kind into a list.
std::string Describe(const CBufferInstructionList& list) {
  std::string out;
  for (CBufferInstructionNode* n = list.First(); n != list.Sentinel(); n = n->m_pNext) {
    const CBufferInstruction* i = n->m_Instruction.Get();
    if (!out.empty()) out += ", ";
    int at = static_cast<int>(i->m_pPosition - g_buffer);
    if (i->m_dwKind == CBufferInstruction::INSTRUCTION_ADD) {
      out += "ADD " + std::string(i->m_pszText) + "@" + std::to_string(at);
    } else {
      out += "DEL " + std::to_string(i->m_dwCount) + "@" + std::to_string(at);
    }
  }
  return out;
}

// Adds every spec in order; the results of Add in order.
std::vector<DWORD> Fill(CBufferInstructionList& list, const std::vector<Spec>& specs) {
  std::vector<DWORD> results;
  for (const Spec& spec : specs) results.push_back(list.Add(Make(spec)));
  return results;
}

TEST(BufferInstructions, AddKeepsTheListInPositionOrderAndRefusesInvalidInstructions) {
  const DWORD none = CBufferInstruction::INSTRUCTION_NONE;
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    std::vector<DWORD> results;
    const char* list;
  };
  // At one position a new ADD goes in front of everything, and a new DELETE goes behind the ADDs
  // but in front of the earlier DELETEs. With a@5, DEL 5@5, b@5 the list grows from "a" to "a, DEL
  // 5" to "b, a, DEL 5".
  const std::vector<Case> cases = {
      {"ADD without text", {Add("a", 1), Add(nullptr, 1)}, {0, 13}, "ADD a@1"},
      {"DELETE of 0 bytes", {Add("a", 1), Del(0, 1)}, {0, 13}, "ADD a@1"},
      {"no kind yet", {Add("a", 1), Spec{none, 1, "t", 1}}, {0, 13}, "ADD a@1"},
      {"unknown kind", {Spec{2, 1, "t", 1}}, {13}, ""},
      {"ADDs before DELETEs, the last added first", {Add("a", 5), Del(5, 5), Add("b", 5)}, {0, 0, 0},
       "ADD b@5, ADD a@5, DEL 5@5"},
      {"DELETEs: the last added first", {Del(1, 5), Del(2, 5)}, {0, 0}, "DEL 2@5, DEL 1@5"},
      {"ascending positions", {Add("c", 9), Del(2, 1), Add("a", 4), Del(1, 9)}, {0, 0, 0, 0},
       "DEL 2@1, ADD a@4, ADD c@9, DEL 1@9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_destroyed = 0;
    int refused = 0;
    for (DWORD r : c.results) refused += r != 0 ? 1 : 0;
    {
      // The inner scope ends the list's life before the last count, so instructions destroyed on
      // refusal can be told from those the list releases itself.
      CBufferInstructionList list;
      EXPECT_EQ(Fill(list, c.specs), c.results);
      EXPECT_EQ(Describe(list), c.list);
      EXPECT_EQ(g_destroyed, refused);  // a refused instruction is destroyed at once
      EXPECT_EQ(list.Size(), c.specs.size() - static_cast<std::size_t>(refused));
    }
    // Refused and listed instructions together make up all the specs, each destroyed exactly once:
    // for "ADD without text" one at the refusal and one with the list.
    EXPECT_EQ(g_destroyed, static_cast<int>(c.specs.size()));
  }
  CBufferInstructionList list;
  EXPECT_EQ(list.Add(nullptr), 13u);
}

TEST(BufferInstructions, MergeSharesTheSourceInOnePassByTheOrderingRules) {
  struct Case {
    const char* name;
    std::vector<Spec> destination;
    std::vector<Spec> source;
    const char* merged;
  };
  // The source is itself built with Add, so its order is not the order written here: {xZB_, q} at
  // 3 becomes "q, xZB_". Merging that into "xzb_, q" first puts the new q behind both, then must
  // still find xzb_, which lies behind the walk, to skip the repeat. Only what the destination
  // held before the merge counts as a repeat, so a source's own pair is kept.
  const std::vector<Case> cases = {
      {"a DELETE goes in front of what is listed there", {Add("x", 3)}, {Del(3, 3)}, "DEL 3@3, ADD x@3"},
      {"an ADD goes behind what is listed there", {Add("x", 3)}, {Add("y", 3)}, "ADD x@3, ADD y@3"},
      {"into an empty list", {}, {Add("a", 2), Del(1, 2)}, "ADD a@2, DEL 1@2"},
      {"an empty source", {Add("a", 2)}, {}, "ADD a@2"},
      {"interleaved positions", {Add("b", 2), Add("d", 6)}, {Add("a", 1), Del(1, 4), Add("e", 8)},
       "ADD a@1, ADD b@2, DEL 1@4, ADD d@6, ADD e@8"},
      {"a repeated script ADD ending in zb_ is skipped", {Add("COOHBzb_", 3)}, {Add("coohbZB_", 3)},
       "ADD COOHBzb_@3"},
      {"three characters are enough", {Add("zb_", 3)}, {Add("ZB_", 3)}, "ADD zb_@3"},
      {"another repeated ADD is kept", {Add("x", 3)}, {Add("x", 3)}, "ADD x@3, ADD x@3"},
      {"a repeated zb_ ADD at another position is kept", {Add("azb_", 3)}, {Add("azb_", 4)},
       "ADD azb_@3, ADD azb_@4"},
      {"the source's own order stays, its ADDs behind a listed DELETE", {Del(9, 3)},
       {Add("b", 3), Add("a", 3), Del(1, 3)}, "DEL 9@3, ADD a@3, ADD b@3, DEL 1@3"},
      // The walk has passed the listed script ADD for an ADD of the source before it.
      {"a repeated zb_ ADD behind one the walk passed, at the end", {Add("q", 3), Add("xzb_", 3)},
       {Add("xZB_", 3), Add("q", 3)}, "ADD xzb_@3, ADD q@3, ADD q@3"},
      {"a repeated zb_ ADD behind one the walk passed, before a later position",
       {Add("q", 5), Add("xzb_", 3)}, {Add("XZB_", 3), Add("a", 3)}, "ADD xzb_@3, ADD a@3, ADD q@5"},
      {"a source's own repeat is kept when the list has none", {Add("q", 3)}, {Add("xzb_", 3), Add("xzb_", 3)},
       "ADD q@3, ADD xzb_@3, ADD xzb_@3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBufferInstructionList destination;
    CBufferInstructionList source;
    Fill(destination, c.destination);
    Fill(source, c.source);
    std::string before = Describe(source);
    EXPECT_EQ(destination.Merge(&source), 0u);
    EXPECT_EQ(Describe(destination), c.merged);
    EXPECT_EQ(Describe(source), before);  // the source is not changed
  }
}

TEST(BufferInstructions, MergeOfNullIsRefusedAndMergedInstructionsAreShared) {
  CBufferInstructionList destination;
  EXPECT_EQ(destination.Merge(nullptr), 13u);
  g_destroyed = 0;
  {
    auto source = std::make_unique<CBufferInstructionList>();
    Fill(*source, {Add("a", 1)});
    ASSERT_EQ(destination.Merge(source.get()), 0u);
    // One reference belongs to each list: Merge shares the instruction and does not copy it.
    EXPECT_EQ(destination.First()->m_Instruction.UseCount(), 2);
    source.reset();  // a worker frees its list right after submitting it
  }
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(Describe(destination), "ADD a@1");
  EXPECT_EQ(destination.First()->m_Instruction.UseCount(), 1);
  // A list merged into itself takes each of its instructions once more, in order.
  Fill(destination, {Del(2, 1)});
  // The source grows while it is being read, so Merge has to stop after the two instructions
  // present at the start. The repeated ADD goes behind the listed DELETE, and the repeated DELETE
  // follows because the walk is already past the first one.
  ASSERT_EQ(destination.Merge(&destination), 0u);
  EXPECT_EQ(Describe(destination), "ADD a@1, DEL 2@1, ADD a@1, DEL 2@1");
}

TEST(BufferInstructions, RemoveDuplicateInstructionsKeepsTheFirstOfEqualInstructions) {
  struct Case {
    const char* name;
    std::vector<std::vector<Spec>> workers;  // each worker's list, merged in turn
    const char* after;
  };
  // Equal instructions need not be neighbours. Merging "ADD a, DEL 1" twice at position 4 gives
  // "ADD a, DEL 1, ADD a, DEL 1", so each instruction must be compared with all earlier ones at
  // its position. Texts are compared whole and without regard to case, and the spelling merged
  // first stays.
  const std::vector<Case> cases = {
      {"two workers add the same text", {{Add("<s/>", 4)}, {Add("<s/>", 4)}}, "ADD <s/>@4"},
      {"the same text in another case", {{Add("<S/>", 4)}, {Add("<s/>", 4)}}, "ADD <S/>@4"},
      {"different texts stay", {{Add("a", 4)}, {Add("ab", 4)}}, "ADD a@4, ADD ab@4"},
      {"DELETEs of different counts stay", {{Del(3, 4)}, {Del(5, 4)}}, "DEL 5@4, DEL 3@4"},
      {"DELETEs of one count", {{Del(3, 4)}, {Del(3, 4)}, {Del(3, 4)}}, "DEL 3@4"},
      {"equal texts at other positions stay", {{Add("a", 4)}, {Add("a", 5)}}, "ADD a@4, ADD a@5"},
      {"an ADD and a DELETE at one position", {{Add("a", 4), Del(1, 4)}, {Add("a", 4), Del(1, 4)}},
       "ADD a@4, DEL 1@4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFilterContext context;
    context.m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
    for (const std::vector<Spec>& worker : c.workers) {
      // This list dies at the end of each round, so what is left in the context lives on through
      // the shared references alone.
      CBufferInstructionList list;
      Fill(list, worker);
      ASSERT_EQ(context.m_pcobBufferInstructionList->Merge(&list), 0u);
    }
    RemoveDuplicateInstructions(context);
    EXPECT_EQ(Describe(*context.m_pcobBufferInstructionList.Get()), c.after);
    // Each described instruction has exactly one '@', so counting them gives the expected size.
    // Texts in these cases must therefore not contain that character.
    EXPECT_EQ(context.m_pcobBufferInstructionList->Size(),
              static_cast<std::uint64_t>(std::count(c.after, c.after + std::strlen(c.after), '@')));
  }
  CFilterContext withoutList;
  RemoveDuplicateInstructions(withoutList);  // nothing to do
}

TEST(BufferInstructions, SetTextOwnsACopyOrNothing) {
  CBufferInstruction instruction;
  instruction.SetText("");
  // An empty text is still a text: it gets an owned copy, unlike null, which leaves the
  // instruction without any.
  ASSERT_NE(instruction.m_pszText, nullptr);
  EXPECT_STREQ(instruction.m_pszText, "");
  EXPECT_EQ(instruction.m_bTextOwned, 1u);
  std::string text = "<script src=x>";
  instruction.SetText(text.c_str());
  EXPECT_NE(instruction.m_pszText, text.c_str());
  EXPECT_EQ(std::string(instruction.m_pszText), text);
  // The argument is the very buffer about to be replaced, so the new copy must be made before the
  // old one is freed.
  instruction.SetText(instruction.m_pszText);  // its own text
  EXPECT_EQ(std::string(instruction.m_pszText), text);
  instruction.SetText(nullptr);
  EXPECT_EQ(instruction.m_pszText, nullptr);
  EXPECT_EQ(instruction.m_bTextOwned, 0u);
}

}  // namespace
