// The response rebuild over an arbitrary page with an arbitrary instruction list, positions
// anywhere in and around the buffer. The input: one byte for the number of instructions, then
// per instruction a kind byte, a position (two bytes, an offset from 8 bytes before the buffer),
// and for an ADD a text up to a zero byte, for a DELETE a count byte; the rest is the page.
// Whatever is asked: no access outside the buffers; a refusal leaves the response as it was;
// a rebuilt response keeps its zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"
#include "filter/pipeline/ResponseRebuild.h"
#include "fuzz/support/DropEvents.h"
#include "fuzz/support/FuzzInput.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::DropEvents();  // the rebuild reports refusals as events
  quodeck::fuzz::Fields in(data, size);
  const int wanted = in.Byte() % 8;
  quodeck::fuzz::WantedInstruction list[8];
  for (int i = 0; i < wanted; ++i) list[i] = quodeck::fuzz::NextInstruction(in);
  const std::string page(in.Rest());
  if (page.empty()) return 0;

  CFilterContext context;
  context.m_OutboundContext = tervalis::NewOutboundContext();
  COutboundContext& outbound = *context.m_OutboundContext.Get();
  Check(tervalis::AppendToBigBuffer(outbound, page.data(), page.size()) == tervalis::AppendResult::Appended);
  const char* end = tervalis::FindInBufferN(outbound.m_pszBigBuffer, "\r\n\r\n", outbound.m_dwBigBufferLength);
  outbound.m_dwHeaderSize = end != nullptr ? static_cast<DWORD>(end + 4 - outbound.m_pszBigBuffer) : 0;
  context.m_CommonPointers = SwHandle<CCommonPointers>(new CCommonPointers());
  context.m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(outbound.m_pszBigBuffer);
  for (int i = 0; i < wanted; ++i) {
    auto* instruction = new CBufferInstruction();
    // Positions from 8 bytes before the buffer on.
    instruction->m_dwKind = list[i].add ? CBufferInstruction::INSTRUCTION_ADD : CBufferInstruction::INSTRUCTION_DELETE;
    instruction->m_pPosition = reinterpret_cast<char*>(base + static_cast<std::ptrdiff_t>(list[i].position) - 8);
    if (list[i].add) instruction->SetText(list[i].text.c_str());
    instruction->m_dwCount = list[i].count;
    context.m_pcobBufferInstructionList->Add(instruction);
  }
  const DWORD rc = tervalis::BuildBlock(context);
  const std::string held(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength);
  Check(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength] == '\0');
  if (rc != 0) {
    Check(held == page);
    return 0;
  }
  return 0;
}
