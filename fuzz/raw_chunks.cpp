// The chunk verifier and un-chunker of the raw-data step over arbitrary buffered responses,
// appended in arbitrary blocks. Whatever the bytes: no read outside the buffer, the zero byte
// always follows the held bytes, the search for the head's end and the walk carried from block
// to block answer what a search and a walk of the held bytes from the start answer, a failed
// un-chunk leaves them as they were, an un-chunked body keeps the header block and is exactly
// the chunks' data (no byte held past the empty line that ends the body, a second answer behind
// it say, joins it), and a size line HexVerify refuses is refused as soon as its CR is held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"
#include "filter/pipeline/RawResponse.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Held(const COutboundContext& outbound) {
  return outbound.m_pszBigBuffer ? std::string(outbound.m_pszBigBuffer, outbound.m_dwBigBufferLength) : std::string();
}

// A plain walk of the chunked body at `body`, for what the verifier must answer: `refused` when a
// size line HexVerify refuses has its CR held (the walk stops there); `whole` when the empty line
// ending the trailer is held, with `data` the chunks' data.
struct Reference {
  bool refused = false;
  bool whole = false;
  std::string data;
};

Reference Walk(std::string_view body) {
  Reference out;
  std::size_t at = 0;
  for (;;) {
    const std::string_view window = body.substr(at, 5);
    const std::size_t cr = window.find('\r');
    if (cr == std::string_view::npos) return out;
    unsigned size = 0;
    if (tervalis::HexVerify(body.data() + at, body.data() + body.size(), size) != tervalis::kHexOk) {
      out.refused = true;
      return out;
    }
    const std::size_t lf = at + cr + 1;
    if (lf >= body.size() || body[lf] != '\n') return out;
    at = lf + 1;
    if (size == 0) break;
    if (body.size() - at < static_cast<std::size_t>(size) + 2 || body.compare(at + size, 2, "\r\n") != 0) return out;
    out.data.append(body.substr(at, size));
    at += size + 2;
  }
  // The trailer lines, up to the empty one.
  for (;;) {
    const std::size_t crlf = body.find("\r\n", at);
    if (crlf == std::string_view::npos) return out;
    if (crlf == at) break;
    at = crlf + 2;
  }
  out.whole = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t blockSize = 1 + data[0] % 64;  // the blocks the response arrives in
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  // The filter's own context, with spare room behind the held bytes, as the raw-data step has it.
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& outbound = *context.Get();
  outbound.m_dwChunked = 1;
  for (std::size_t at = 0; at < length; at += blockSize) {
    const std::size_t n = length - at < blockSize ? length - at : blockSize;
    Check(tervalis::AppendToBigBuffer(outbound, bytes + at, n) == tervalis::AppendResult::Appended);
    Check(tervalis::BigBufferCapacity(outbound) >= outbound.m_dwBigBufferLength);
    Check(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength] == '\0');
    // The header block as the raw-data step finds it, carried from block to block, and as one
    // search of the held bytes finds it.
    const char* end = tervalis::FindInBufferN(outbound.m_pszBigBuffer, "\r\n\r\n", outbound.m_dwBigBufferLength);
    const std::size_t headEnd = outbound.m_dwHeaderSize != 0 ? outbound.m_dwHeaderSize : tervalis::FindHeadEnd(outbound);
    if (outbound.m_dwHeaderSize == 0) Check(headEnd == (end != nullptr ? static_cast<std::size_t>(end + 4 - outbound.m_pszBigBuffer) : 0));
    if (headEnd == 0) continue;
    outbound.m_dwHeaderSize = static_cast<DWORD>(headEnd);
    const std::string before = Held(outbound);
    // The walk of the same bytes from the body's start, beside the one carried from block to block.
    COutboundContext fresh;
    Check(tervalis::AppendToBigBuffer(fresh, before.data(), before.size()) == tervalis::AppendResult::Appended);
    fresh.m_dwHeaderSize = outbound.m_dwHeaderSize;
    bool freshComplete = false;
    const bool freshOk = tervalis::VerifyCompleteChunk(fresh, freshComplete);
    bool complete = false;
    const bool ok = tervalis::VerifyCompleteChunk(outbound, complete);
    const std::string after = Held(outbound);
    Check(ok == freshOk && complete == freshComplete && after == Held(fresh));
    Check(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength] == '\0');
    const Reference reference = Walk(std::string_view(before).substr(outbound.m_dwHeaderSize));
    if (reference.refused) Check(!ok);
    if (complete) Check(reference.whole && after == before.substr(0, outbound.m_dwHeaderSize) + reference.data);
    if (!ok || !complete) {
      Check(after == before);
      if (!ok) return 0;
      continue;
    }
    Check(after.size() <= before.size());
    Check(after.compare(0, outbound.m_dwHeaderSize, before, 0, outbound.m_dwHeaderSize) == 0);
    return 0;
  }
  // The un-chunker on its own over whatever is held: all or nothing.
  if (outbound.m_dwHeaderSize == 0) outbound.m_dwHeaderSize = static_cast<DWORD>(length / 2);
  const std::string before = Held(outbound);
  if (!tervalis::UnChunkifyBlock(outbound)) Check(Held(outbound) == before);
  Check(outbound.m_pszBigBuffer[outbound.m_dwBigBufferLength] == '\0');
  unsigned value = 0;
  tervalis::HexVerify(bytes, bytes + length, value);
  return 0;
}
