// The filter's side of a request's buffered response, COutboundContext (abi/ServiceWorker.h):
// making one, and the only writers of its big buffer. Send response makes the context; send
// raw data fills the big buffer block by block, shortens it when it un-chunks the body in
// place, and swaps in the rebuilt response.
//
// The big buffer as workers see it: m_pszBigBuffer (from new[], null while nothing is held),
// m_dwBigBufferLength bytes, and a zero byte at m_pszBigBuffer[m_dwBigBufferLength] whenever
// there is a buffer. The zero byte is a guard for readers that stop at one, never a bound a
// reader of the filter may rely on: reads are bounded by the length.
//
// Behind the zero byte the allocation may hold spare room, so that appending block after block
// copies each byte a bounded number of times (a growing buffer at least doubles). Its size is
// known only to the filter: the object NewOutboundContext makes carries it privately, after
// the record's fixed 80 bytes. A COutboundContext made any other way (a plain `new`) counts as
// having no spare room; every writer below works on it all the same.
//
// Only these functions change m_pszBigBuffer and m_dwBigBufferLength. A buffer swapped in
// directly is noticed (its spare room counts as none); a length raised directly is not, and a
// later append would then write past the allocation.
//
// Threads: a request's outbound context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "abi/ServiceWorker.h"
#include "filter/pipeline/TemplateScan.h"

namespace tervalis {

// The most bytes a big buffer ever holds: its length and every offset into it stay within a
// signed 32-bit number (the traces and the record's counts are 32-bit).
inline constexpr std::size_t kMaxBigBufferLength = 0x7FFFFFFF;

// What an append did.
enum class AppendResult {
  Appended,   // the bytes are behind the old ones
  Empty,      // nothing to append (no data, or length 0): the buffer is unchanged
  TooLarge,   // the buffer would pass `limit` (or kMaxBigBufferLength): unchanged
  NoMemory,   // a larger buffer could not be had: unchanged
};

struct OutboundBufferAccess;

// The searches for the webmail page comments ("<!-- OwaPage =", "<!-- OwaSubPage =") over the
// big buffer, carried from block to block.
struct PageCommentScans {
  TemplateScan page;
  TemplateScan subPage;
};

// The filter's outbound context: the record workers see, and the big buffer's capacity.
class CFilterOutboundContext final : public COutboundContext {
 public:
  CFilterOutboundContext() noexcept = default;
  // Traces "[TermContext] Delete BigBuffer <%d>" (the length); the record's own destructor
  // then frees the buffer and lets go of the common pointers.
  ~CFilterOutboundContext() override;

 private:
  friend struct OutboundBufferAccess;  // the writers below
  // Valid while the buffer only grows: the writers that shorten, swap in or free a buffer start
  // them over.
  PageCommentScans m_PageScans;
  ChunkScan m_ChunkScan;
  HeadEndScan m_HeadEndScan;
  // The allocation the capacity belongs to, and the bytes it holds for data (the zero byte's
  // place not counted). A big buffer other than m_pKnownBuffer (set around the writers) has
  // no spare room known.
  const char* m_pKnownBuffer = nullptr;
  std::size_t m_nCapacity = 0;
};

// A new outbound context, every field of the record zero. std::bad_alloc when memory runs out.
SwHandle<COutboundContext> NewOutboundContext();

// The held bytes (empty while there is no buffer).
std::string_view BigBuffer(const COutboundContext& context) noexcept;

// Bytes the buffer can hold before the next allocation, its length included: at least the
// length. For a context not made by NewOutboundContext: the length.
std::size_t BigBufferCapacity(const COutboundContext& context) noexcept;

// Appends `length` bytes at `data` behind the held ones. `limit` is the most bytes the buffer
// may hold afterwards (item 21 for a response); a bigger result appends nothing and gives
// TooLarge. Growing allocates new room (spare room included, never beyond `limit`), copies
// the held bytes over and frees the old buffer; on any result but Appended the buffer, its
// length and its zero byte are exactly as they were, so the caller can still send the held
// bytes and the block unchanged. `data` may not point into the big buffer itself.
AppendResult AppendToBigBuffer(COutboundContext& context, const void* data, std::size_t length,
                               std::size_t limit = kMaxBigBufferLength) noexcept;

// Makes room for `capacity` bytes in all (the zero byte's place not counted) when the buffer
// has less: the held bytes, their length and the zero byte stay as they were. For a response
// whose whole length is known once its headers are in, so that the rest of it is appended
// without growing again. True when the room is there afterwards; false (nothing changed) when
// `capacity` is above kMaxBigBufferLength or memory runs out.
bool ReserveBigBuffer(COutboundContext& context, std::size_t capacity) noexcept;

// Keeps the first `length` bytes (a body un-chunked in place) and puts the zero byte behind
// them; the allocation stays. False, nothing changed, when `length` is above the length.
bool ShortenBigBuffer(COutboundContext& context, std::size_t length) noexcept;

// Makes `buffer` (from new[], `allocated` bytes, holding the new contents in its first
// `length`) the big buffer, writes the zero byte at buffer[length] and frees the old buffer.
// `buffer` is empty afterwards. False, `buffer` still the caller's and the context unchanged,
// when there is no buffer, `allocated` leaves no room for the zero byte, or `length` is above
// kMaxBigBufferLength. (A worker's replacement has no room promised for the zero byte: copy
// it in with FreeBigBuffer and AppendToBigBuffer instead.)
bool AdoptBigBuffer(COutboundContext& context, std::unique_ptr<char[]>& buffer, std::size_t length,
                    std::size_t allocated) noexcept;

// Frees the big buffer: pointer null, length 0, no spare room.
void FreeBigBuffer(COutboundContext& context) noexcept;

// The page comment searches carried over the held bytes (ParseTemplateFrom): null for a context
// not made by NewOutboundContext. After a buffer was swapped in directly they start over.
PageCommentScans* PageScans(COutboundContext& context) noexcept;

// The chunk walk carried over the held bytes (VerifyCompleteChunk), on the same terms.
ChunkScan* ChunkScanOf(COutboundContext& context) noexcept;

// The search for the end of the head carried over the held bytes (FindHeadEnd), on the same terms.
HeadEndScan* HeadEndScanOf(COutboundContext& context) noexcept;

}  // namespace tervalis
