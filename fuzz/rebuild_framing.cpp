// The framing the raw-data step gives a rebuilt answer, over arbitrary header lines and bodies,
// chunked or not, arriving in arbitrary blocks, with a few body instructions of a worker.
//
// The input: a flags byte (bit 0 chunked; bit 1 a Content-Length line of the body's length; bit
// 2 a trailer line), a block-size byte, a chunk-size byte, a byte for where the framing lines go
// among the header lines, an instruction-count byte and the instructions (NextInstruction,
// fuzz/support/FuzzInput.h); then the header lines (up to a zero byte, one per LF) and the rest
// is the body.
//
// The property: a chunked body is whole exactly once its last byte is in, and un-chunked it is
// the body that was sent. A rebuilt head has exactly one Content-Length line, equal to the body
// that follows it (without instructions: the body itself), the status line and every other header
// line unchanged and in order (the Content-Length lines and the "Transfer-Encoding: chunked"
// lines are the framing that goes). A refused rebuild leaves the answer as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"
#include "filter/pipeline/RawResponse.h"
#include "filter/pipeline/ResponseRebuild.h"
#include "fuzz/support/DropEvents.h"
#include "fuzz/support/FilterAnswer.h"
#include "fuzz/support/FuzzInput.h"
#include "platform/text/ci_string.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

using quodeck::fuzz::HeadLines;
using quodeck::fuzz::StartsWithName;

// The framing lines, as the rebuild must judge them: whole lines by name.
bool IsLengthLine(std::string_view line) { return StartsWithName(line, "Content-Length"); }
bool IsChunkedLine(std::string_view line) {
  if (!StartsWithName(line, "Transfer-Encoding")) return false;
  std::string_view value = line.substr(sizeof("Transfer-Encoding:") - 1);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  return quodeck::EqualsNoCase(value, "chunked");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quodeck::fuzz::DropEvents();  // the rebuild reports refusals as events
  quodeck::fuzz::Fields in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool chunked = (flags & 1) != 0;
  const std::size_t blockSize = 1 + in.Byte() % 64;
  const std::size_t chunkSize = 1 + in.Byte() % 32;
  const std::uint8_t place = in.Byte();
  const int wanted = in.Byte() % 4;
  quodeck::fuzz::WantedInstruction list[4];
  for (int i = 0; i < wanted; ++i) list[i] = quodeck::fuzz::NextInstruction(in);
  const std::string headText = in.Next();
  const std::string body(in.Rest());

  // The head: the input's lines (no LF, no empty line), the framing lines among them.
  std::vector<std::string> lines = quodeck::fuzz::LinesOf(headText);
  std::vector<std::string> framing;
  if (chunked) framing.push_back("Transfer-Encoding: chunked");
  if ((flags & 2) != 0) framing.push_back("Content-Length: " + std::to_string(body.size()));
  for (const std::string& line : framing) lines.insert(lines.begin() + place % (lines.size() + 1), line);
  std::string response = "HTTP/1.1 200 OK\r\n";
  for (const std::string& line : lines) response += line + "\r\n";
  response += "\r\n";
  const std::size_t headerSize = response.size();
  // A line that ends in CR and one that starts with LF do not occur; a head that still ends before
  // its last line is not this target's input.
  if (response.find("\r\n\r\n") + 4 != headerSize) return 0;
  response += chunked ? quodeck::fuzz::Chunked(body, chunkSize, (flags & 4) != 0 ? "X-Trailer: t\r\n" : "") : body;
  if (response.size() > 200000) return 0;

  // The blocks, as the raw-data step takes them.
  CFilterContext context;
  context.m_OutboundContext = tervalis::NewOutboundContext();
  COutboundContext& outbound = *context.m_OutboundContext.Get();
  outbound.m_dwChunked = chunked ? 1 : 0;
  bool whole = false;
  for (std::size_t at = 0; at < response.size(); at += blockSize) {
    Check(!whole);
    const std::size_t n = std::min(blockSize, response.size() - at);
    Check(tervalis::AppendToBigBuffer(outbound, response.data() + at, n) == tervalis::AppendResult::Appended);
    if (outbound.m_dwHeaderSize == 0) {
      const char* end = tervalis::FindInBufferN(outbound.m_pszBigBuffer, "\r\n\r\n", outbound.m_dwBigBufferLength);
      if (end == nullptr) continue;
      outbound.m_dwHeaderSize = static_cast<DWORD>(end + 4 - outbound.m_pszBigBuffer);
      Check(outbound.m_dwHeaderSize == headerSize);
    }
    if (!chunked) {
      whole = at + n == response.size();
      continue;
    }
    bool complete = false;
    Check(tervalis::VerifyCompleteChunk(outbound, complete));
    whole = complete;
  }
  Check(whole);
  const std::string held(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength);
  Check(held == response.substr(0, headerSize) + body);

  // The rebuild.
  context.m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
  for (int i = 0; i < wanted; ++i) {
    // In the body: an ADD also at its very end, a DELETE of 1 to 16 bytes.
    const std::size_t room = body.size() + (list[i].add ? 1 : 0);
    if (room == 0) continue;
    auto* instruction = new CBufferInstruction();
    instruction->m_dwKind = list[i].add ? CBufferInstruction::INSTRUCTION_ADD : CBufferInstruction::INSTRUCTION_DELETE;
    instruction->m_pPosition = outbound.m_pszBigBuffer + headerSize + list[i].position % room;
    if (list[i].add) instruction->SetText(list[i].text.c_str());
    instruction->m_dwCount = list[i].add ? 0 : 1 + list[i].count % 16;
    context.m_pcobBufferInstructionList->Add(instruction);
  }
  const bool instructed = context.m_pcobBufferInstructionList->Size() != 0;
  const DWORD rc = tervalis::BuildBlock(context);
  const std::string sent(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength);
  Check(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength] == '\0');
  if (rc != 0) {
    Check(instructed);
    Check(sent == held);
    return 0;
  }
  const std::size_t blank = sent.find("\r\n\r\n");
  Check(blank != std::string::npos);
  const std::string_view sentBody = std::string_view(sent).substr(blank + 4);
  if (!instructed) Check(sentBody == body);
  const std::vector<std::string> before = HeadLines(held), after = HeadLines(sent);
  std::vector<std::string> kept, length;
  for (const std::string& line : after) (IsLengthLine(line) ? length : kept).push_back(line);
  Check(length.size() == 1);
  Check(length[0] == "Content-Length: " + std::to_string(sentBody.size()));
  std::vector<std::string> expected;
  for (const std::string& line : before) {
    if (!IsLengthLine(line) && !IsChunkedLine(line)) expected.push_back(line);
  }
  Check(kept == expected);
  return 0;
}
