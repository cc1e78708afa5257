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
#include "fuzz/support/FuzzInput.h"
#include "platform/eventlog/EventLog.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The rebuild reports refusals as events: kept nowhere while fuzzing.
class NullSink : public platform::eventlog::EventSink {
 public:
  DWORD Write(const platform::eventlog::EventRecord&) override { return 0; }
};

struct Wanted {
  DWORD kind;
  std::ptrdiff_t offset;
  std::string text;
  DWORD count;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool sink = [] {
    platform::eventlog::InstallSink(std::make_shared<NullSink>());
    return true;
  }();
  (void)sink;
  quodeck::fuzz::Fields in(data, size);
  const int wanted = in.Byte() % 8;
  Wanted list[8];
  for (int i = 0; i < wanted; ++i) {
    list[i].kind = in.Byte() % 2;
    list[i].offset = static_cast<std::ptrdiff_t>(in.Byte()) * 256 + in.Byte() - 8;
    if (list[i].kind == CBufferInstruction::INSTRUCTION_ADD) {
      list[i].text = in.Next();
      list[i].count = 0;
    } else {
      list[i].count = in.Byte();
    }
  }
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
    instruction->m_dwKind = list[i].kind;
    instruction->m_pPosition = reinterpret_cast<char*>(base + list[i].offset);
    if (list[i].kind == CBufferInstruction::INSTRUCTION_ADD) instruction->SetText(list[i].text.c_str());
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
