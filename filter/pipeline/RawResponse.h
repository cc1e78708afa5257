// The buffered response of the raw-data step: the parsers of what COutboundContext's big buffer
// holds (status line, Content-Length, chunked framing, the
// webmail page comments). The response comes from the webmail server: every parser here stays
// inside the bytes it is given and treats any framing it cannot follow as an error, never as a
// reason to read further.
//
// The big buffer they read is COutboundContext's (m_pszBigBuffer, m_dwBigBufferLength, a zero
// byte behind them); only the functions of COutboundContext.h change it: the raw-data step
// appends with AppendToBigBuffer, the un-chunker shortens with ShortenBigBuffer and the rebuild
// swaps its result in with AdoptBigBuffer.
#pragma once

#include <cstddef>
#include <string>

#include "abi/ServiceWorker.h"
#include "filter/pipeline/TemplateScan.h"

namespace tervalis {

// Result codes of HexVerify.
inline constexpr DWORD kHexOk = 0;
inline constexpr DWORD kHexInvalid = 13;     // not a chunk size line
inline constexpr DWORD kHexIncomplete = 122;  // the line is not all buffered yet

// A chunk size at `text`, reading no byte at or past `end`: one to four hexadecimal digits then
// a carriage return gives kHexOk and `value`. The bytes ending (at `end` or at a zero byte)
// before that is decided: kHexIncomplete. Anything else (no digit, a fifth digit, a chunk
// extension): kHexInvalid, so chunks of 64 KiB or more are refused.
DWORD HexVerify(const char* text, const char* end, unsigned& value) noexcept;

// The status of the status line at `buffer`: more than 12 bytes, "HTTP/1." in any case, a digit,
// a blank and three digits. 999 otherwise.
DWORD ParseRawStatus(const char* buffer, DWORD length) noexcept;

// The value of the first "\r\nContent-Length:" (any case) within the `length` bytes at `buffer`:
// blanks skipped, an optional sign, decimal digits (saturating; none reads as 0). False when the
// header is not there.
bool FindRawContentLength(const char* buffer, DWORD length, int& value) noexcept;

// The offset just past the first "\r\n\r\n" in the big buffer (the end of the head), or 0 while
// it has not come; nothing at or after a zero byte is seen (FindInBufferN), so a zero byte before
// it means 0 for good. For a context made by NewOutboundContext the search goes on from where the
// last call stopped (HeadEndScanOf; an end split across blocks is found), so that a head arriving
// in many blocks is searched once, not once per block; the answer is the one a search from the
// buffer's start would give. Any other context is searched from the start.
std::size_t FindHeadEnd(COutboundContext& outbound) noexcept;

// Walks the chunked body that starts m_dwHeaderSize bytes into the big buffer. False for a
// format error (a chunk size line HexVerify refuses, a missing line feed after a carriage return,
// a zero byte in the framing, data not followed by CR LF); true otherwise, also when more bytes
// are needed. The body ends with the empty line after the final zero-size chunk and its trailer
// lines; once that is buffered the body is un-chunked (UnChunkifyBlock) and `complete` tells
// whether that succeeded. A chunk split across blocks is normal: whether all of it is buffered
// is decided before the line break after its data is checked.
//
// For a context made by NewOutboundContext the walk goes on from where the last call stopped
// (ChunkScanOf), so that a body arriving in many blocks is walked once, not once per block; the
// answer is the one a walk from the body's start would give. Any other context is walked from
// the start.
bool VerifyCompleteChunk(COutboundContext& outbound, bool& complete) noexcept;

// Un-chunks the body in place: the headers stay, the chunks' data is joined behind them, the
// last chunk and its trailer are dropped, the length becomes headers plus data, a zero byte
// follows. The framing is checked whole before anything moves: false (nothing changed) when it
// does not hold up to a zero-size chunk.
bool UnChunkifyBlock(COutboundContext& outbound) noexcept;

// The text between the first `marker` (any case) within the `length` bytes at `buffer` and the
// "-->" after it, trimmed of blanks, tabs, carriage returns and line feeds at both ends, appended
// to `value`: true (also when it trims to nothing). False when the marker or its end is missing
// or nothing lies between them. Like every search here, nothing at or after a zero byte is seen.
bool ParseTemplate(const char* buffer, DWORD length, const char* marker, std::string& value);

// ParseTemplate over `buffer`, carried on from what `scan` saw before. The contract: the same
// marker each time, and the buffer's first scan.seen bytes unchanged since the last call (a
// shorter `length` is taken as a new buffer and starts over). Breaking it gives a wrong answer,
// never a read outside the `length` bytes.
bool ParseTemplateFrom(TemplateScan& scan, const char* buffer, DWORD length, const char* marker, std::string& value);

}  // namespace tervalis
