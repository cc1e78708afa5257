// The chunk verifier and un-chunker of the raw-data step over arbitrary buffered responses,
// appended in arbitrary blocks. Whatever the bytes: no read outside the buffer, the zero byte
// always follows the held bytes, the walk carried from block to block answers what a walk of the
// held bytes from the body's start answers, a failed un-chunk leaves them as they were, and an
// un-chunked body keeps the header block and is no longer than it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
    // The header block as the raw-data step finds it.
    const char* end = tervalis::FindInBufferN(outbound.m_pszBigBuffer, "\r\n\r\n", outbound.m_dwBigBufferLength);
    if (end == nullptr) continue;
    outbound.m_dwHeaderSize = static_cast<DWORD>(end + 4 - outbound.m_pszBigBuffer);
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
