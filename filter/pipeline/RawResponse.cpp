#include "filter/pipeline/RawResponse.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/Log.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"

namespace tervalis {

namespace {

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A zero byte in [from, to)?
bool HasZero(const char* from, const char* to) {
  return to > from && std::memchr(from, 0, static_cast<std::size_t>(to - from)) != nullptr;
}

// The first carriage return in [from, end), or end. `zero` tells whether a zero byte came first.
const char* NextCarriageReturn(const char* from, const char* end, bool& zero) {
  zero = false;
  const char* cr = from < end ? static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)))
                              : nullptr;
  const char* stop = cr != nullptr ? cr : end;
  zero = HasZero(from, stop);
  return stop;
}

// One chunk's framing at `at`: its size, where its data starts and where the next chunk starts.
// kHexOk when the size line, the data and the CR LF after it are all there; kHexIncomplete when
// more bytes are needed; kHexInvalid for a format error. Used by UnChunkifyBlock's check, where
// everything must already be there.
struct Chunk {
  unsigned size = 0;
  const char* data = nullptr;
  const char* next = nullptr;
};

DWORD ReadChunk(const char* at, const char* end, Chunk& chunk) {
  bool zero = false;
  const char* cr = NextCarriageReturn(at, end, zero);
  if (zero) return kHexInvalid;
  if (cr == end) return kHexIncomplete;
  const DWORD rc = HexVerify(at, end, chunk.size);
  if (rc == kHexInvalid) return rc;
  if (cr + 1 == end) return kHexIncomplete;
  if (cr[1] != '\n') return kHexInvalid;
  if (rc != kHexOk) return rc;
  chunk.data = cr + 2;
  if (chunk.size == 0) {
    chunk.next = chunk.data;
    return kHexOk;
  }
  if (static_cast<std::size_t>(end - chunk.data) < static_cast<std::size_t>(chunk.size) + 2) return kHexIncomplete;
  const char* after = chunk.data + chunk.size;
  if (after[0] != '\r' || after[1] != '\n') return kHexInvalid;
  chunk.next = after + 2;
  return kHexOk;
}

}  // namespace

DWORD HexVerify(const char* text, const char* end, unsigned& value) noexcept {
  unsigned result = 0;
  int digits = 0;
  const char* p = text;
  for (; digits < 4 && p < end; ++p, ++digits) {
    const int d = HexDigit(static_cast<unsigned char>(*p));
    if (d < 0) break;
    result = result * 16 + static_cast<unsigned>(d);
  }
  if (digits == 0) {
    if (p >= end || *p == '\0') {
      LogPrint("[HexVerify] Buffer is not complete on first character.");
      return kHexIncomplete;
    }
    LogPrint("[HexVerify] Buffer is invalid.  First character is <%c>.  This is an error.", *p);
    return kHexInvalid;
  }
  if (p >= end || *p == '\0') {
    LogPrint("[HexVerify] Buffer is not complete.");
    return kHexIncomplete;
  }
  if (*p == '\r') {
    value = result;
    LogPrint("[HexVerify] String value is <%x>", result);
    return kHexOk;
  }
  LogPrint("[HexVerify] Buffer is invalid.  Current character is <%c>.  This is an error.", *p);
  return kHexInvalid;
}

DWORD ParseRawStatus(const char* buffer, DWORD length) noexcept {
  if (buffer == nullptr || length <= 12) return 999;
  if (FindInBufferN(buffer, "HTTP/1.", 7) != buffer) return 999;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer);
  if (!IsDigit(b[7]) || b[8] != ' ' || !IsDigit(b[9]) || !IsDigit(b[10]) || !IsDigit(b[11])) return 999;
  return static_cast<DWORD>((b[9] - '0') * 100 + (b[10] - '0') * 10 + (b[11] - '0'));
}

bool FindRawContentLength(const char* buffer, DWORD length, int& value) noexcept {
  static const char kHeader[] = "\r\nContent-Length:";
  const char* found = FindInBufferN(buffer, kHeader, length);
  if (found == nullptr) return false;
  const char* p = found + sizeof(kHeader) - 1;
  const char* const end = buffer + length;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  long long number = 0;
  for (; p < end && IsDigit(static_cast<unsigned char>(*p)); ++p) {
    number = std::min<long long>(number * 10 + (*p - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) number = -number;
  value = static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
  return true;
}

std::size_t FindHeadEnd(COutboundContext& outbound) noexcept {
  static constexpr char kEnd[] = "\r\n\r\n";
  constexpr std::size_t kEndLength = sizeof(kEnd) - 1;
  const char* const buffer = outbound.m_pszBigBuffer;
  if (buffer == nullptr) return 0;
  const std::size_t length = outbound.m_dwBigBufferLength;
  HeadEndScan fresh;
  HeadEndScan* scan = HeadEndScanOf(outbound);
  if (scan == nullptr || scan->from > length) scan = &fresh;
  if (scan->zero) return 0;
  // Up to the first zero byte from where the last search stopped: the search never goes past one.
  const char* const from = buffer + scan->from;
  const char* zero = static_cast<const char*>(std::memchr(from, 0, length - scan->from));
  const std::size_t searchable = static_cast<std::size_t>((zero != nullptr ? zero : buffer + length) - from);
  if (const char* end = FindInBufferN(from, kEnd, static_cast<unsigned>(searchable))) {
    return static_cast<std::size_t>(end - buffer) + kEndLength;
  }
  if (zero != nullptr) {
    scan->zero = true;
  } else if (searchable >= kEndLength) {
    // An end may still start in the last three bytes, completed by the next block.
    scan->from += searchable - (kEndLength - 1);
  }
  return 0;
}

bool VerifyCompleteChunk(COutboundContext& outbound, bool& complete) noexcept {
  complete = false;
  bool rc = true;
  const char* const buffer = outbound.m_pszBigBuffer;
  const DWORD headerSize = outbound.m_dwHeaderSize;
  if (headerSize == 0 || buffer == nullptr) {
    LogPrint("[VerifyCompleteChunk] Headers size is zero.");
    return false;
  }
  if (headerSize >= outbound.m_dwBigBufferLength) {
    LogPrint("[VerifyCompleteChunk] No data past headers yet");
    return true;
  }
  const std::size_t length = outbound.m_dwBigBufferLength;
  const char* const end = buffer + length;
  ChunkScan fresh;
  ChunkScan* scan = ChunkScanOf(outbound);
  if (scan == nullptr) scan = &fresh;
  if (scan->headerSize != headerSize || scan->next < headerSize || scan->next > length) {
    *scan = ChunkScan{};
    scan->headerSize = headerSize;
    scan->next = headerSize;
  }
  while (!scan->trailer) {
    const char* const p = buffer + scan->next;
    // a, b: the size line and its line break. A size line holds at most four digits before its
    // carriage return: a line that holds none within five bytes is HexVerify's to refuse, and
    // is not searched further.
    const std::size_t window = std::min<std::size_t>(static_cast<std::size_t>(end - p), 5);
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', window));
    if (HasZero(p, cr != nullptr ? cr : p + window)) {
      LogPrint("[VerifyCompleteChunk] Zero byte in the chunk size line.  This is an error.");
      rc = false;
      break;
    }
    unsigned size = 0;
    if (cr == nullptr) {
      if (HexVerify(p, end, size) == kHexIncomplete) {
        LogPrint("[VerifyCompleteChunk] Found end of buffer instead of carriage return.  May be normal.");
      } else {
        rc = false;
      }
      break;
    }
    if (cr + 1 == end) {
      // The size line is all there but its line feed: one HexVerify refuses is refused now, not
      // held for a line feed that would change nothing.
      if (HexVerify(p, end, size) == kHexInvalid) {
        rc = false;
        break;
      }
      LogPrint("[VerifyCompleteChunk] End of buffer followed carriage return.  This may be normal.");
      break;
    }
    if (cr[1] != '\n') {
      LogPrint("[VerifyCompleteChunk] Newline did not follow carriage return.  This is an error.");
      rc = false;
      break;
    }
    // c: the size.
    const DWORD hex = HexVerify(p, end, size);
    if (hex == kHexIncomplete) {
      LogPrint("[VerifyCompleteChunk] Insufficient buffer.  This may be normal.");
      break;
    }
    if (hex != kHexOk) {
      rc = false;
      break;
    }
    const char* data = cr + 2;
    if (size == 0) {
      // e: the final chunk; its trailer lines follow.
      scan->trailer = true;
      scan->next = static_cast<std::size_t>(data - buffer);
      scan->searched = 0;
      break;
    }
    // d: all of the data and its CR LF buffered? Only then is the framing after it checked.
    if (static_cast<std::size_t>(end - data) < static_cast<std::size_t>(size) + 2) {
      LogPrint("[VerifyCompleteChunk] not enough data to continue to unchunk.  May be normal.");
      break;
    }
    const char* after = data + size;
    if (after[0] != '\r') {
      LogPrint("[VerifyCompleteChunk] format error in data, not at CR");
      rc = false;
      break;
    }
    if (after[1] != '\n') {
      LogPrint("[VerifyCompleteChunk] format error in data, not at LF");
      rc = false;
      break;
    }
    scan->next = static_cast<std::size_t>(after + 2 - buffer);
    if (after + 2 == end) {
      LogPrint("[VerifyCompleteChunk] at end of existing data but need more data. May be normal.");
      break;
    }
  }
  // e: the trailer, line by line, up to the empty line that ends the body. Its bytes arrive
  // before the answer is whole: one that came later would follow the rebuilt answer.
  while (rc && scan->trailer) {
    const char* const line = buffer + scan->next;
    const char* const from = line + scan->searched;
    bool zero = false;
    const char* cr = NextCarriageReturn(from, end, zero);
    if (zero) {
      LogPrint("[VerifyCompleteChunk] Zero byte in the chunk trailer.  This is an error.");
      rc = false;
      break;
    }
    if (cr == end || cr + 1 == end) {
      scan->searched = static_cast<std::size_t>(cr - line);
      LogPrint(cr == end ? "[VerifyCompleteChunk] Found end of buffer instead of carriage return.  May be normal."
                         : "[VerifyCompleteChunk] End of buffer followed carriage return.  This may be normal.");
      break;
    }
    if (cr[1] != '\n') {
      LogPrint("[VerifyCompleteChunk] Newline did not follow carriage return.  This is an error.");
      rc = false;
      break;
    }
    if (cr != line) {
      scan->next = static_cast<std::size_t>(cr + 2 - buffer);
      scan->searched = 0;
      continue;
    }
    LogPrint("[VerifyCompleteChunk] Chunk Number is 0, verified final data.");
    complete = UnChunkifyBlock(outbound);
    LogPrint("[VerifyCompleteChunk] called unchunk, fComplete=<%d>", complete ? 1 : 0);
    break;
  }
  LogPrint("[VerifyCompleteChunk] Ends rc= %s complete=%s", rc ? "true" : "false", complete ? "true" : "false");
  return rc;
}

bool UnChunkifyBlock(COutboundContext& outbound) noexcept {
  char* const buffer = outbound.m_pszBigBuffer;
  if (buffer == nullptr || outbound.m_dwHeaderSize > outbound.m_dwBigBufferLength) return false;
  const char* const end = buffer + outbound.m_dwBigBufferLength;
  // First the whole framing, so that a failure leaves the buffer as it was.
  const char* p = buffer + outbound.m_dwHeaderSize;
  for (;;) {
    Chunk chunk;
    const DWORD rc = ReadChunk(p, end, chunk);
    if (rc == kHexIncomplete) {
      LogPrint("[UnChunkifyBlock] buffer error, insufficient.");
      return false;
    }
    if (rc != kHexOk) {
      LogPrint("[UnChunkifyBlock] Parse Error reading Chunk number");
      return false;
    }
    if (chunk.size == 0) break;
    p = chunk.next;
  }
  // Then the move: each chunk's data down to the write position.
  char* write = buffer + outbound.m_dwHeaderSize;
  p = write;
  for (;;) {
    Chunk chunk;
    ReadChunk(p, end, chunk);
    if (chunk.size == 0) break;
    std::memmove(write, chunk.data, chunk.size);
    write += chunk.size;
    p = chunk.next;
  }
  // The data only ever moved down: the allocation keeps its room, the zero byte follows the data.
  ShortenBigBuffer(outbound, static_cast<std::size_t>(write - buffer));
  LogPrint("[UnChunkifyBlock] new length after unchunking is %d", static_cast<int>(outbound.m_dwBigBufferLength));
  return true;
}

bool ParseTemplate(const char* buffer, DWORD length, const char* marker, std::string& value) {
  TemplateScan scan;
  return ParseTemplateFrom(scan, buffer, length, marker, value);
}

bool ParseTemplateFrom(TemplateScan& scan, const char* buffer, DWORD length, const char* marker, std::string& value) {
  using State = TemplateScan::State;
  bool taken = false;
  try {
    if (length < scan.seen) scan = TemplateScan{};
    scan.seen = length;
    const auto missing = [&]() {
      LogPrint("CSendRawDataNotification::ParseTemplate didn't find %s --> endpos %d ", marker,
               static_cast<int>(scan.endPos));
      return false;
    };
    // The first match of `text` in [scan.from, length), or null; with no match, scan.from moves
    // to the first start not yet ruled out, and a zero byte ends the search for good.
    const auto search = [&](const char* text) -> const char* {
      const std::size_t n = std::strlen(text);
      if (buffer == nullptr || scan.from >= length) return nullptr;
      const std::size_t rest = length - scan.from;
      const char* at = FindInBufferN(buffer + scan.from, text, static_cast<unsigned>(rest));
      if (at != nullptr) return at;
      if (std::memchr(buffer + scan.from, 0, rest) != nullptr) {
        scan.state = State::Missing;
      } else if (rest >= n) {
        scan.from = length - n + 1;
      }
      return nullptr;
    };
    if (scan.state == State::Marker) {
      const char* begin = search(marker);
      if (begin == nullptr) return missing();
      scan.markerEnd = static_cast<std::size_t>(begin - buffer) + std::strlen(marker);
      scan.from = scan.markerEnd;
      scan.state = State::Close;
    }
    if (scan.state == State::Close) {
      const char* close = search("-->");
      if (close == nullptr) return missing();
      scan.endPos = static_cast<long>(close - buffer);
      if (close == buffer + scan.markerEnd) {
        scan.state = State::Missing;
        return missing();
      }
      std::string_view text(buffer + scan.markerEnd, static_cast<std::size_t>(close - buffer) - scan.markerEnd);
      const std::size_t first = text.find_first_not_of(" \t\r\n");
      text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      scan.value.assign(text);
      scan.state = State::Found;
    }
    if (scan.state == State::Missing) return missing();
    value.append(scan.value);
    taken = true;
    return true;
  } catch (...) {
    LogPrint("[CSendRawDataNotification::ParseTemplate] Error: Exception when parsing template comment.");
    return taken;
  }
}

}  // namespace tervalis
