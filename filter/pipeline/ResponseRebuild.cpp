#include "filter/pipeline/ResponseRebuild.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "common/Log.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/pipeline/PageParsing.h"
#include "platform/text/ci_string.h"

namespace tervalis {

namespace {

// A header line of the response's framing, CR LF included.
struct HeadLine {
  char* begin;
  DWORD length;
  bool isLength;  // a Content-Length line; else a "Transfer-Encoding: chunked" one
};

// The whole line at `line` (which FindHeaderLine found before `end`), its CR LF included; 0 when
// it does not end before `end`.
DWORD LineLength(const char* line, const char* end) {
  for (const char* at = line; end - at >= 2; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at - 1)));
    if (at == nullptr) return 0;
    if (at[1] == '\n') return static_cast<DWORD>(at + 2 - line);
  }
  return 0;
}

// Is the value of the Transfer-Encoding line at `line` (`length` bytes, CR LF included) "chunked"
// alone (any case, blanks around it)?
bool IsChunkedValue(const char* line, DWORD length) {
  constexpr std::string_view kName = "Transfer-Encoding:";
  std::string_view value(line + kName.size(), length - kName.size() - 2);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  return quodeck::EqualsNoCase(value, "chunked");
}

// The framing lines of the head [begin, end) in the order they stand: every Content-Length line
// and every Transfer-Encoding line whose value is "chunked".
std::vector<HeadLine> FramingLines(char* begin, char* end) {
  std::vector<HeadLine> lines;
  for (const bool isLength : {true, false}) {
    const std::string_view name = isLength ? "Content-Length" : "Transfer-Encoding";
    for (char* from = begin; from < end;) {
      char* line = FindHeaderLine(from, end, name);
      if (line == nullptr) break;
      const DWORD length = LineLength(line, end);
      if (length == 0) break;
      if (isLength || IsChunkedValue(line, length)) lines.push_back({line, length, isLength});
      from = line + length;
    }
  }
  std::sort(lines.begin(), lines.end(), [](const HeadLine& a, const HeadLine& b) { return a.begin < b.begin; });
  return lines;
}

// Bytes inserted and deleted, by region, and bytes written.
struct Tally {
  std::size_t written = 0;
  std::size_t headerInserts = 0, headerDeletes = 0, bodyInserts = 0, bodyDeletes = 0;
};

enum class WalkResult { Ok, DeletePastEnd, NoRoom };

// The rebuild's one pass: the instructions in list order over the `length` bytes at `buffer`,
// every byte of the result handed to `sink(from, count)` (false: no room). Positions were
// checked to lie in the buffer. `at` tells where the pass stopped.
template <class Sink>
WalkResult Walk(const char* buffer, std::size_t length, std::size_t headerSize, const CBufferInstructionList& list,
                Tally& tally, std::size_t& at, Sink&& sink) {
  std::size_t s = 0;
  at = 0;
  const auto emit = [&](const char* from, std::size_t count) {
    if (!sink(from, count)) return false;
    tally.written += count;
    return true;
  };
  for (CBufferInstructionNode* n = list.First(); n != list.Sentinel(); n = n->m_pNext) {
    const CBufferInstruction* instruction = n->m_Instruction.Get();
    if (instruction == nullptr) continue;
    const std::size_t position = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(instruction->m_pPosition) -
                                                          reinterpret_cast<std::uintptr_t>(buffer));
    at = s;
    // An instruction behind the pass (inside a range deleted before) acts where the pass stands.
    if (s < position) {
      if (!emit(buffer + s, position - s)) return WalkResult::NoRoom;
      s = position;
      at = s;
    }
    if (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_ADD) {
      const std::size_t count = std::strlen(instruction->m_pszText);
      LogPrint("Processing Add instruction size=%d string=<%50.50s...> pszTgtInsert: %zu", static_cast<int>(count),
               instruction->m_pszText, tally.written);
      if (!emit(instruction->m_pszText, count)) return WalkResult::NoRoom;
      (s < headerSize ? tally.headerInserts : tally.bodyInserts) += count;
    } else {
      const std::size_t count = instruction->m_dwCount;
      // The deleted bytes are the response's own: only their number is traced.
      LogPrint("Processing Delete instruction size=%d pszSrcInsert: %zu", static_cast<int>(count), s);
      if (count > length - s) return WalkResult::DeletePastEnd;
      const std::size_t inHeader = s < headerSize ? std::min(count, headerSize - s) : 0;
      tally.headerDeletes += inHeader;
      tally.bodyDeletes += count - inHeader;
      s += count;
    }
  }
  at = s;
  if (!emit(buffer + s, length - s)) return WalkResult::NoRoom;
  at = length;
  return WalkResult::Ok;
}

// Is every instruction inside the buffer? Reports the first one that is not.
bool CheckInstructions(CFilterContext& context, const char* buffer, std::size_t length,
                       const CBufferInstructionList& list) {
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t bottom = top + length;
  for (CBufferInstructionNode* n = list.First(); n != list.Sentinel(); n = n->m_pNext) {
    const CBufferInstruction* instruction = n->m_Instruction.Get();
    if (instruction == nullptr) continue;
    const std::uintptr_t position = reinterpret_cast<std::uintptr_t>(instruction->m_pPosition);
    const bool inside = position >= top && position <= bottom;
    if (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_ADD) {
      if (inside && instruction->m_pszText != nullptr) continue;
      TraceRequest(true, true, &context,
                   "SendRawData BuildBlock got an boundary condition failure for ADD pszTgtInsert: %p pszTgtInsertEnd: "
                   "%p Bytes: %d",
                   static_cast<const void*>(instruction->m_pPosition), static_cast<const void*>(buffer + length),
                   instruction->m_pszText != nullptr ? static_cast<int>(std::strlen(instruction->m_pszText)) : 0);
      return false;
    }
    if (instruction->m_dwKind == CBufferInstruction::INSTRUCTION_DELETE && inside && instruction->m_dwCount > 0 &&
        instruction->m_dwCount <= bottom - position) {
      continue;
    }
    TraceRequest(true, true, &context,
                 "SendRawData BuildBlock got an boundary condition failure for DELETE pszTgtInsert: %p pszTgtInsertEnd: "
                 "%p Bytes: %d",
                 static_cast<const void*>(instruction->m_pPosition), static_cast<const void*>(buffer + length),
                 static_cast<int>(instruction->m_dwCount));
    return false;
  }
  return true;
}

void AddInstruction(CBufferInstructionList& list, DWORD kind, char* position, const char* text, DWORD count) {
  auto* instruction = new CBufferInstruction();
  instruction->m_dwKind = kind;
  instruction->m_pPosition = position;
  try {
    if (text != nullptr) instruction->SetText(text);
  } catch (...) {
    delete instruction;
    throw;
  }
  instruction->m_dwCount = count;
  list.Add(instruction);
}

void ReportWalkFailure(CFilterContext& context, WalkResult result, const char* buffer, std::size_t length,
                       std::size_t at, std::size_t room, std::size_t needed) {
  if (result == WalkResult::DeletePastEnd) {
    TraceRequest(true, true, &context,
                 "SendRawData BuildBlock exceeded pointer boundary CMD_DELETE pszSrcInsert: %p pszSrcInsertEnd: %p "
                 "Bytes: %d",
                 static_cast<const void*>(buffer + at), static_cast<const void*>(buffer + length),
                 static_cast<int>(length - at));
  } else {
    TraceRequest(true, true, &context, "SendRawData BuildBlockSpace left %d is smaller then needed %d pszSrcInsert: %p",
                 static_cast<int>(room), static_cast<int>(needed), static_cast<const void*>(buffer + at));
  }
}

}  // namespace

bool HeadIsChunked(char* begin, char* end) noexcept {
  try {
    for (const HeadLine& line : FramingLines(begin, end)) {
      if (!line.isLength) return true;
    }
  } catch (const std::bad_alloc&) {
  }
  return false;
}

DWORD BuildBlock(CFilterContext& context) noexcept {
  const char* progress = " Start ";
  try {
    COutboundContext* outbound = context.m_OutboundContext.Get();
    CBufferInstructionList* list = context.m_pcobBufferInstructionList.Get();
    char* const buffer = outbound != nullptr ? outbound->m_pszBigBuffer : nullptr;
    if (buffer == nullptr || list == nullptr) {
      LogPrint(
          "BuildBlock Bytes InsertHeader: %d DeleteHeader: %d InsertHTML: %d DeleteHTML: %d. Total size: %d, Header "
          "size: %d, C-L Send Resp: %d, C-L Raw: %d pFltContext=<%p>",
          0, 0, 0, 0, 0, 0, 0, 0, static_cast<void*>(&context));
      return SW_RESULT_INVALID_DATA;
    }
    const std::size_t length = outbound->m_dwBigBufferLength;
    const std::size_t headerSize = std::min<std::size_t>(outbound->m_dwHeaderSize, length);

    progress = " Check Buffer instructions ";
    if (!CheckInstructions(context, buffer, length, *list)) return SW_RESULT_INVALID_DATA;

    // The framing: every Content-Length line and every "Transfer-Encoding: chunked" line of the
    // head goes, each a whole header line, so that one new length line alone frames the body.
    // The header lines start right after the status line's CR LF.
    progress = " Framing lines ";
    char* const headEnd = buffer + headerSize;
    char* headersBegin = buffer;
    if (headerSize > 4 && FindInBufferN(buffer, "HTTP", 4) == buffer) {
      char* statusEnd = FindInBufferN(buffer, "\r\n", static_cast<unsigned>(headerSize));
      if (statusEnd != nullptr) headersBegin = statusEnd + 2;
    }
    if (headersBegin > headEnd) headersBegin = headEnd;
    // A head of a status line alone: its new line goes in front of the blank line.
    if (headerSize >= 2 && headersBegin > headEnd - 2) headersBegin = headEnd - 2;
    char* lengthLine = nullptr;
    std::size_t lengthBytes = 0, chunkedBytes = 0;
    for (const HeadLine& line : FramingLines(headersBegin, headEnd)) {
      if (line.isLength && lengthLine == nullptr) lengthLine = line.begin;
      (line.isLength ? lengthBytes : chunkedBytes) += line.length;
      AddInstruction(*list, CBufferInstruction::INSTRUCTION_DELETE, line.begin, nullptr, line.length);
    }

    // The new body length, then its header line where the old one stood.
    progress = " Count ";
    Tally before;
    std::size_t at = 0;
    const auto count = [](const char*, std::size_t) { return true; };
    WalkResult walked = Walk(buffer, length, headerSize, *list, before, at, count);
    if (walked != WalkResult::Ok) {
      ReportWalkFailure(context, walked, buffer, length, at, 0, 0);
      return SW_RESULT_INVALID_DATA;
    }
    const std::size_t body = length - headerSize + before.bodyInserts - before.bodyDeletes;
    char header[64];
    std::snprintf(header, sizeof(header), "Content-Length: %zu\r\n", body);
    LogPrint("Prepared new content-length header: <%s>", header);
    if (lengthLine != nullptr) {
      LogPrint("Old content-length header size: <%d> New Result Size: %d", static_cast<int>(lengthBytes),
               static_cast<int>(before.written + std::strlen(header)));
    }
    if (chunkedBytes != 0) {
      LogPrint("Transfer-Encoding header length: <%d> New Result Size: %d", static_cast<int>(chunkedBytes),
               static_cast<int>(before.written + std::strlen(header)));
    }
    char* headerAt = lengthLine != nullptr ? lengthLine : headersBegin;
    AddInstruction(*list, CBufferInstruction::INSTRUCTION_ADD, headerAt, header, 0);

    Tally tally;
    walked = Walk(buffer, length, headerSize, *list, tally, at, count);
    LogPrint(
        "BuildBlock Bytes InsertHeader: %d DeleteHeader: %d InsertHTML: %d DeleteHTML: %d. Total size: %d, Header "
        "size: %d, C-L Send Resp: %d, C-L Raw: %d pFltContext=<%p>",
        static_cast<int>(tally.headerInserts), static_cast<int>(tally.headerDeletes),
        static_cast<int>(tally.bodyInserts), static_cast<int>(tally.bodyDeletes), static_cast<int>(tally.written),
        static_cast<int>(headerSize), static_cast<int>(outbound->m_dwExpectedContentLength),
        static_cast<int>(outbound->m_dwRawContentLength), static_cast<void*>(&context));
    if (walked != WalkResult::Ok) {
      ReportWalkFailure(context, walked, buffer, length, at, 0, 0);
      return SW_RESULT_INVALID_DATA;
    }
    // The new header line must land in the headers, or the body length it gives is wrong (a
    // worker deleted the lines around it).
    if (tally.bodyInserts != before.bodyInserts || tally.bodyDeletes != before.bodyDeletes) {
      TraceRequest(true, true, &context,
                   "SendRawData BuildBlock got an boundary condition failure for CMD_ADD pszTgtInsert: %p "
                   "pszTgtInsertEnd: %p Bytes: %d, Insert: %s",
                   static_cast<void*>(headerAt), static_cast<void*>(buffer + headerSize),
                   static_cast<int>(std::strlen(header)), header);
      return SW_RESULT_INVALID_DATA;
    }
    const std::size_t size = tally.written;
    if (size > kMaxBigBufferLength) return SW_RESULT_INVALID_DATA;

    progress = " Allocate ";
    // Exactly the result and its zero byte: nothing is appended after a rebuild.
    std::unique_ptr<char[]> rebuilt(new (std::nothrow) char[size + 1]);
    if (!rebuilt) return SW_RESULT_OUT_OF_MEMORY;

    progress = " Build ";
    LogPrint("BuildBlock Total number of instructions %d pszTgtInsert: %p Length %d, pszSrcInsert: %p Length: %d",
             static_cast<int>(list->Size()), static_cast<void*>(rebuilt.get()), static_cast<int>(size),
             static_cast<void*>(buffer), static_cast<int>(length));
    std::size_t written = 0;
    Tally built;
    walked = Walk(buffer, length, headerSize, *list, built, at, [&](const char* from, std::size_t n) {
      if (n > size - written) return false;
      std::memcpy(rebuilt.get() + written, from, n);
      written += n;
      return true;
    });
    if (walked != WalkResult::Ok) {
      ReportWalkFailure(context, walked, buffer, length, at, size - written, 0);
      return SW_RESULT_INVALID_DATA;
    }
    // A guard: the counting pass announced exactly what was written.
    if (written < size) {
      LogPrint("There are %d bytes to fill in the target buffer, space available %d.", static_cast<int>(size - written),
               static_cast<int>(size));
      std::memset(rebuilt.get() + written, ' ', size - written);
    }
    if (!AdoptBigBuffer(*outbound, rebuilt, size, size + 1)) return SW_RESULT_INVALID_DATA;
    // The request's landmarks pointed into the old buffer: cleared, never left dangling.
    if (context.m_CommonPointers) GetCommonPointers(*context.m_CommonPointers.Get(), nullptr, 0);
    return SW_RESULT_OK;
  } catch (const std::bad_alloc& e) {
    TraceRequest(true, true, &context, "BuildBlock  failed  STD BAD %s %s", e.what(), progress);
  } catch (const std::exception& e) {
    TraceRequest(true, true, &context, "BuildBlock  failed  STD %s %s", e.what(), progress);
  } catch (...) {
    TraceRequest(true, true, &context, "BuildBlock  failed  GE %s ERR: %d", progress, 0);
  }
  return SW_RESULT_INVALID_DATA;
}

}  // namespace tervalis
