/*
 * Checks UTF-8 and converts it to UTF-16 or to one byte per character. The two checkers are
 * separate and do not agree on every input: FindInvalidUTF8 works on a range and reports a
 * position, IsValidUTF8 works on a zero-terminated text and gives a yes or no. For example, ED A0
 * 80 fails the first and passes the second, while C0 80 does the reverse. The converters call
 * neither of them and deal with malformed input themselves.
 */
#include "common/Utf8.h"

#include <cstring>

#include "platform/com/Variant.h"

namespace {

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Trailing-byte counts of the published sample code, by lead byte.
int TrailingCount(unsigned char lead) {
  // Continuation bytes 80-BF get 0 just as ASCII does, so a caller has to tell them apart itself.
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

}  // namespace

const unsigned char* FindInvalidUTF8(const unsigned char* first, const unsigned char* last) {
  const unsigned char* p = first;
  while (p < last) {
    unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    if (lead > 0xF4 || lead < 0xC0) return p;
    int trailing = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // A sequence needs trailing + 1 bytes. With E2 82 at the end of the range the result points at
    // E2; with E2 41 it points at 41, so a cut sequence can be told from a bad one.
    if (last - p <= trailing) {
      // The range ends inside the sequence: the bytes there must still be right; the lead is
      // returned when they are.
      for (const unsigned char* q = p + 1; q < last; ++q) {
        unsigned char lo = 0x80, hi = 0xBF;
        if (q == p + 1) {
          if (lead == 0xE0) lo = 0xA0;
          else if (lead == 0xED) hi = 0x9F;
          else if (lead == 0xF0) lo = 0x90;
        }
        if (*q < lo || *q > hi) return q;
      }
      return p;
    }
    for (int i = 1; i <= trailing; ++i) {
      unsigned char b = p[i];
      unsigned char lo = 0x80, hi = 0xBF;
      if (i == 1) {
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
        else if (lead == 0xF0) lo = 0x90;
      }
      if (b < lo || b > hi) return p + i;
    }
    p += trailing + 1;
  }
  return last;
}

bool IsValidUTF8(const char* text) {
  if (!text) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + std::strlen(text);
  while (p < end) {
    unsigned char lead = *p;
    int length = TrailingCount(lead) + 1;
    // This length test must come first: the checks below read up to p[3].
    if (end - p < length) return false;
    if (length > 4) return false;
    if (length == 4 && !IsContinuation(p[3])) return false;
    if (length >= 3 && !IsContinuation(p[2])) return false;
    if (length >= 2) {
      unsigned char second = p[1];
      if (second > 0xBF) return false;
      switch (lead) {
        case 0xE0: if (second < 0xA0) return false; break;
        case 0xF0: if (second < 0x90) return false; break;
        case 0xF4: if (second > 0x8F || second < 0x80) return false; break;
        default: if (second < 0x80) return false;
      }
    }
    // Catches stray continuation bytes, which passed as one-byte sequences above, and the overlong
    // leads C0 and C1.
    if (lead >= 0x80 && lead < 0xC2) return false;
    if (lead > 0xF4) return false;
    p += length;
  }
  return true;
}

std::u16string Utf8ToWide(const char* text) {
  if (!text || !*text) return std::u16string();
  std::u16string wide = platform::com::Utf8ToUtf16(std::string(text));
  // The input ended at its first zero, so a zero found here was produced by the conversion.
  std::u16string::size_type zero = wide.find(u'\0');
  if (zero != std::u16string::npos) wide.resize(zero);
  return wide;
}

std::string Utf8ToSingleByte(const char* text) {
  std::string out;
  if (!text) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char lead = *p;
    if (lead < 0x7F) {
      out.push_back(static_cast<char>(lead));
      ++p;
      continue;
    }
    if (lead == 0x7F) {
      ++p;
      continue;
    }
    int trailing = (lead >= 0xC0 && lead <= 0xFD) ? TrailingCount(lead) : 0;
    if (trailing == 0) {  // a stray continuation byte, FE or FF
      out.push_back('?');
      ++p;
      continue;
    }
    int have = 0;
    while (have < trailing && IsContinuation(p[1 + have])) ++have;
    // The scan above stops at the terminator, since zero is no continuation byte, and so never
    // reads past it. A broken sequence costs one "?" for its lead only: E2 41 gives "?A".
    if (have < trailing) {
      if (p[1 + have] == 0) break;  // the text ends inside the sequence
      out.push_back('?');           // broken sequence: the next byte stands on its own
      ++p;
      continue;
    }
    // The mask keeps the payload bits of the lead. For C3 A9 it leaves 3, and (3 << 6) | 29 hex is
    // E9.
    char32_t cp = lead & (0x3F >> trailing);
    for (int i = 1; i <= trailing; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    static const char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The test on trailing must stay first, as kMinimum has no entry for 4 or 5. The minimum
    // rejects overlong forms: C0 AF decodes to 2F, below 80, and gives "?" instead of a slash.
    bool valid = trailing <= 3 && cp >= kMinimum[trailing] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    out.push_back(valid && cp <= 0xFF ? static_cast<char>(cp) : '?');
    p += trailing + 1;
  }
  return out;
}
