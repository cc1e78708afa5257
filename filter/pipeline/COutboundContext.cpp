/*
 * Stores a response's bytes in one growing buffer and keeps the private capacity and scan
 * positions in step with it. Writers that change the allocation record its pointer and room
 * through Remember. Shortening, adopting and freeing also reset the scans, while append and
 * reserve keep them because the held bytes stay at their offsets. Capacity and Scanned compare the
 * recorded pointer with the current one to notice a buffer put in from outside.
 */
#include "filter/pipeline/COutboundContext.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/Log.h"

namespace tervalis {

// The private capacity of the filter's contexts.
struct OutboundBufferAccess {
  // Null for a plain COutboundContext; the helpers below then report no spare room and no scans,
  // and record nothing.
  static CFilterOutboundContext* Of(COutboundContext& context) noexcept {
    return dynamic_cast<CFilterOutboundContext*>(&context);
  }
  static const CFilterOutboundContext* Of(const COutboundContext& context) noexcept {
    return dynamic_cast<const CFilterOutboundContext*>(&context);
  }
  static std::size_t Capacity(const COutboundContext& context) noexcept {
    if (context.m_pszBigBuffer == nullptr) return 0;
    const std::size_t length = context.m_dwBigBufferLength;
    const CFilterOutboundContext* own = Of(context);
    // On a pointer mismatch the recorded capacity describes another allocation, so only the length
    // can be relied on.
    if (own == nullptr || own->m_pKnownBuffer != context.m_pszBigBuffer) return length;
    return std::max(own->m_nCapacity, length);
  }
  static void Remember(COutboundContext& context, std::size_t capacity) noexcept {
    if (CFilterOutboundContext* own = Of(context)) {
      own->m_pKnownBuffer = context.m_pszBigBuffer;
      own->m_nCapacity = context.m_pszBigBuffer != nullptr ? capacity : 0;
    }
  }
  // The held bytes are no longer a growth of what the page comment searches saw.
  static void ForgetScans(COutboundContext& context) noexcept {
    if (CFilterOutboundContext* own = Of(context)) {
      own->m_PageScans = PageCommentScans{};
      own->m_ChunkScan = ChunkScan{};
      own->m_HeadEndScan = HeadEndScan{};
    }
  }
  // The context whose scans belong to the held bytes, or null.
  static CFilterOutboundContext* Scanned(COutboundContext& context) noexcept {
    CFilterOutboundContext* own = Of(context);
    if (own == nullptr) return nullptr;
    if (own->m_pKnownBuffer != context.m_pszBigBuffer) {
      ForgetScans(context);
      // Recording the new pointer lets the next call keep the scans instead of starting them over
      // each time.
      Remember(context, context.m_dwBigBufferLength);
    }
    return own;
  }
  static PageCommentScans* PageScans(COutboundContext& context) noexcept {
    CFilterOutboundContext* own = Scanned(context);
    return own != nullptr ? &own->m_PageScans : nullptr;
  }
  static ChunkScan* Chunks(COutboundContext& context) noexcept {
    CFilterOutboundContext* own = Scanned(context);
    return own != nullptr ? &own->m_ChunkScan : nullptr;
  }
  static HeadEndScan* HeadEnd(COutboundContext& context) noexcept {
    CFilterOutboundContext* own = Scanned(context);
    return own != nullptr ? &own->m_HeadEndScan : nullptr;
  }
};

CFilterOutboundContext::~CFilterOutboundContext() {
  LogPrint("[TermContext] Delete BigBuffer <%d>", static_cast<int>(m_dwBigBufferLength));
}

SwHandle<COutboundContext> NewOutboundContext() { return SwHandle<COutboundContext>(new CFilterOutboundContext()); }

// The view points into the buffer itself, so take it again after a call that may reallocate or
// free it.
std::string_view BigBuffer(const COutboundContext& context) noexcept {
  if (context.m_pszBigBuffer == nullptr) return {};
  return std::string_view(context.m_pszBigBuffer, context.m_dwBigBufferLength);
}

std::size_t BigBufferCapacity(const COutboundContext& context) noexcept {
  return OutboundBufferAccess::Capacity(context);
}

AppendResult AppendToBigBuffer(COutboundContext& context, const void* data, std::size_t length,
                               std::size_t limit) noexcept {
  if (data == nullptr || length == 0) return AppendResult::Empty;
  limit = std::min(limit, kMaxBigBufferLength);
  const std::size_t held = context.m_pszBigBuffer != nullptr ? context.m_dwBigBufferLength : 0;
  // Testing held first keeps the unsigned subtraction from wrapping. With limit 100 and 90 held,
  // 10 more bytes fit and 11 are TooLarge.
  if (held > limit || length > limit - held) return AppendResult::TooLarge;
  const std::size_t needed = held + length;
  const std::size_t capacity = OutboundBufferAccess::Capacity(context);
  if (context.m_pszBigBuffer == nullptr || needed > capacity) {
    // Doubling keeps the copies of a response appended block by block within twice its size.
    const std::size_t doubled = capacity <= limit / 2 ? capacity * 2 : limit;
    const std::size_t grown = std::max(needed, doubled);
    // One extra byte holds the closing zero. The old buffer is freed only after this succeeds, so
    // running out of memory changes nothing.
    char* fresh = new (std::nothrow) char[grown + 1];
    if (fresh == nullptr) return AppendResult::NoMemory;
    if (held != 0) std::memcpy(fresh, context.m_pszBigBuffer, held);
    delete[] context.m_pszBigBuffer;
    context.m_pszBigBuffer = fresh;
    OutboundBufferAccess::Remember(context, grown);
  }
  std::memcpy(context.m_pszBigBuffer + held, data, length);
  context.m_pszBigBuffer[needed] = '\0';
  context.m_dwBigBufferLength = static_cast<DWORD>(needed);
  return AppendResult::Appended;
}

bool ReserveBigBuffer(COutboundContext& context, std::size_t capacity) noexcept {
  if (capacity > kMaxBigBufferLength) return false;
  // Capacity is at least the length, so past this line the held bytes are sure to fit the new
  // allocation.
  if (capacity <= OutboundBufferAccess::Capacity(context)) return true;
  const std::size_t held = context.m_pszBigBuffer != nullptr ? context.m_dwBigBufferLength : 0;
  char* fresh = new (std::nothrow) char[capacity + 1];
  if (fresh == nullptr) return false;
  if (held != 0) std::memcpy(fresh, context.m_pszBigBuffer, held);
  fresh[held] = '\0';
  delete[] context.m_pszBigBuffer;
  context.m_pszBigBuffer = fresh;
  context.m_dwBigBufferLength = static_cast<DWORD>(held);
  OutboundBufferAccess::Remember(context, capacity);
  return true;
}

bool ShortenBigBuffer(COutboundContext& context, std::size_t length) noexcept {
  if (context.m_pszBigBuffer == nullptr) return length == 0;
  if (length > context.m_dwBigBufferLength) return false;
  context.m_pszBigBuffer[length] = '\0';
  context.m_dwBigBufferLength = static_cast<DWORD>(length);
  // A scan may already have passed the cut. The capacity stays: cutting 1000 bytes to 600 leaves
  // 400 for later appends without a new allocation.
  OutboundBufferAccess::ForgetScans(context);
  return true;
}

bool AdoptBigBuffer(COutboundContext& context, std::unique_ptr<char[]>& buffer, std::size_t length,
                    std::size_t allocated) noexcept {
  // The zero byte needs a place of its own: 100 allocated bytes take at most 99 of data. Ownership
  // moves only after this test, so a refusal leaves the buffer with the caller.
  if (!buffer || length > kMaxBigBufferLength || allocated <= length) return false;
  char* taken = buffer.release();
  taken[length] = '\0';
  delete[] context.m_pszBigBuffer;
  context.m_pszBigBuffer = taken;
  context.m_dwBigBufferLength = static_cast<DWORD>(length);
  OutboundBufferAccess::Remember(context, allocated - 1);
  // Remember has just made the new pointer the known one, so Scanned would see no change and go on
  // with the old buffer's positions.
  OutboundBufferAccess::ForgetScans(context);
  return true;
}

void FreeBigBuffer(COutboundContext& context) noexcept {
  delete[] context.m_pszBigBuffer;
  context.m_pszBigBuffer = nullptr;
  context.m_dwBigBufferLength = 0;
  OutboundBufferAccess::Remember(context, 0);
  // Pointer and recorded pointer are now both null, which Scanned takes for a match, so the scans
  // must be reset here.
  OutboundBufferAccess::ForgetScans(context);
}

// The result points into the context and lives as long as it does; resets happen in place, so it
// stays valid but may start over.
PageCommentScans* PageScans(COutboundContext& context) noexcept { return OutboundBufferAccess::PageScans(context); }

ChunkScan* ChunkScanOf(COutboundContext& context) noexcept { return OutboundBufferAccess::Chunks(context); }

HeadEndScan* HeadEndScanOf(COutboundContext& context) noexcept { return OutboundBufferAccess::HeadEnd(context); }

}  // namespace tervalis
