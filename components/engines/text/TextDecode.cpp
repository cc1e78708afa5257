/*
 * Turns the bytes of a document into clean UTF-8 with LF line ends. DecodeText picks the encoding
 * from a byte order mark, else from whether the bytes are well-formed UTF-8, with Windows-1252 as
 * the last resort. The decoder for that encoding then feeds code points one by one into a Sink,
 * which joins line ends and passes them through AppendCleanCodePoint. Malformed input does not
 * fail: it becomes U+FFFD in the text.
 */
#include "components/engines/text/TextDecode.h"

#include <cstddef>

namespace quodeck::textengine {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The characters of 0x80-0x9F; 0 marks the five bytes Windows-1252 leaves undefined.
constexpr char16_t k1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Expects a valid code point, which AppendCleanCodePoint ensures before it calls. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Collects code points, joining CR LF into one LF.
class Sink {
 public:
  explicit Sink(std::size_t reserve) { out_.reserve(reserve); }
  void Put(char32_t c) {
    // The CR has already been written as LF, so the LF after it is dropped. Clearing the flag
    // keeps a second LF: CR LF LF gives two line ends, and so does CR CR LF.
    if (c == '\n' && lastWasCr_) {
      lastWasCr_ = false;
      return;
    }
    lastWasCr_ = c == '\r';
    AppendCleanCodePoint(out_, c);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool lastWasCr_ = false;
};

// One well-formed UTF-8 sequence at `p` into `c` (p moves past it); false for an ill-formed
// one (p moves one byte on). Overlong forms, surrogates and values above U+10FFFF are
// ill-formed.
bool NextUtf8(const unsigned char*& p, const unsigned char* end, char32_t& c) {
  // Needs p < end. On failure c may hold a partial value, so callers go by the result. Moving on
  // one byte lets the next call start inside the broken sequence: E2 82 41 gives U+FFFD twice and
  // then "A", so the letter is not lost.
  const unsigned char lead = *p;
  if (lead < 0x80) {
    c = lead;
    ++p;
    return true;
  }
  int length = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, and leads above F4 would exceed U+10FFFF; they fall
  // to the last branch with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, c = lead & 0x07;
  } else {
    ++p;
    return false;
  }
  // Checked before p[i] is read, so a sequence cut off at the end does not read past the input.
  if (end - p < length) {
    ++p;
    return false;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = p[i];
    if ((next & 0xC0) != 0x80) {
      ++p;
      return false;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // The lead alone does not rule out these cases: E0 80 80 has the right shape but gives 0, below
  // the minimum of 0x800 for three bytes.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++p;
    return false;
  }
  p += length;
  return true;
}

bool IsWellFormedUtf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  char32_t c = 0;
  while (p < end) {
    if (!NextUtf8(p, end, c)) return false;
  }
  return true;
}

std::string DecodeUtf8(std::string_view bytes) {
  Sink sink(bytes.size());
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    char32_t c = 0;
    // A replacement can occur only after a UTF-8 byte order mark, since DecodeText checks text
    // without one beforehand.
    sink.Put(NextUtf8(p, end, c) ? c : kReplacement);
  }
  return sink.Take();
}

std::string DecodeUtf16(std::string_view bytes, bool littleEndian) {
  Sink sink(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    return littleEndian ? (p[2 * i] | (p[2 * i + 1] << 8)) : ((p[2 * i] << 8) | p[2 * i + 1]);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++i skips the low
        // half, which would otherwise be put again as an unpaired surrogate.
        sink.Put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    sink.Put(u);  // an unpaired surrogate becomes U+FFFD there
  }
  if (bytes.size() % 2 != 0) sink.Put(kReplacement);  // half a unit at the end
  return sink.Take();
}

std::string Decode1252(std::string_view bytes) {
  Sink sink(bytes.size() + bytes.size() / 2);
  // char may be signed; without the cast to unsigned char, bytes from 0x80 up could turn negative.
  for (const char b : bytes) sink.Put(Windows1252ToUnicode(static_cast<unsigned char>(b)));
  return sink.Take();
}

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

}  // namespace

char32_t Windows1252ToUnicode(unsigned char byte) {
  // Outside 0x80-0x9F the byte value is the code point. Inside it, 0x80 gives U+20AC and the
  // undefined 0x81 gives U+FFFD.
  if (byte < 0x80 || byte >= 0xA0) return byte;
  const char16_t c = k1252High[byte - 0x80];
  return c == 0 ? kReplacement : c;
}

void AppendCleanCodePoint(std::string& out, char32_t c) {
  // Must come before the control test, which would otherwise drop both characters and run lines
  // together.
  if (c == '\r' || c == '\f') c = '\n';
  // A control character is no text: a document's field marks (0x04, 0x05 around a placeholder)
  // and the like would show as U+FFFD, which is kept for what was not text at all.
  const bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
  if (control) return;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  AppendUtf8(out, c);
}

DecodedText DecodeText(std::string_view bytes) {
  DecodedText result;
  // The marks are tested first because EF BB BF is itself well-formed UTF-8 and would stay in the
  // text as U+FEFF.
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    result.encoding = SourceEncoding::Utf8Bom;
    result.utf8 = DecodeUtf8(bytes.substr(3));
  } else if (StartsWith(bytes, "\xFF\xFE")) {
    result.encoding = SourceEncoding::Utf16LE;
    result.utf8 = DecodeUtf16(bytes.substr(2), true);
  } else if (StartsWith(bytes, "\xFE\xFF")) {
    result.encoding = SourceEncoding::Utf16BE;
    result.utf8 = DecodeUtf16(bytes.substr(2), false);
  } else if (IsWellFormedUtf8(bytes)) {
    result.encoding = SourceEncoding::Utf8;
    result.utf8 = DecodeUtf8(bytes);
  } else {
    // One ill-formed sequence sends the whole text here: a lone E9 at the end is read as U+00E9.
    // This has to be last, since it accepts any bytes.
    result.encoding = SourceEncoding::Windows1252;
    result.utf8 = Decode1252(bytes);
  }
  return result;
}

}  // namespace quodeck::textengine
