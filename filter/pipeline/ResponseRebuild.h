// Rebuilding a buffered response from the workers' buffer instructions, once, when the whole
// response is there.
#pragma once

#include "abi/ServiceWorker.h"

namespace tervalis {

// Rebuilds the outbound context's big buffer from the request's instruction list
// (m_pcobBufferInstructionList) in one pass: the instructions apply in list order, and the head
// gets exactly one "Content-Length:" line, giving the new body length, where its first one stood
// (at the start of the header lines when there was none). Every Content-Length line and every
// Transfer-Encoding line whose value is "chunked" goes; each is found only as a whole header line
// (FindHeaderLine), so a header whose value names one, or whose longer name ends in one, stays
// as it came. The header block is the first m_dwHeaderSize bytes, ending with its blank line:
// what is inserted or deleted before its end changes the headers, not the body length. The
// request's common pointers, which pointed into the old buffer, are cleared once the new buffer
// is in place. An empty list still fixes the framing.
//
// Every instruction is checked against the buffer before anything is built: a position in
// [buffer, buffer + length] (an ADD at the very end is fine), an ADD with a text, a DELETE with a
// count above 0 that ends at or before the end. One outside the buffer refuses the rebuild:
// 13, the buffer unchanged, a trace and an error event with the request's URL, query string,
// user and user agent. An instruction behind one before it (inside a deleted range) acts where
// the rebuild stands. The new buffer is exactly the announced size.
//
// 0 rebuilt (the old buffer freed; the new one, a big buffer of the exact new length, in its
// place); 13 without a buffer or list, or refused; 14 without memory (buffer unchanged).
DWORD BuildBlock(CFilterContext& context) noexcept;

// Whether the head [begin, end) frames its body as chunks: it holds a whole
// "Transfer-Encoding:" line whose value is "chunked" alone (any case, blanks around it), the
// line the rebuild takes out. Reads only [begin, end).
bool HeadIsChunked(char* begin, char* end) noexcept;

}  // namespace tervalis
