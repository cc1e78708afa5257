// The text engine's decoding: the encoding each kind of byte sequence is read in, and the clean
// UTF-8 every input becomes.
#include <gtest/gtest.h>

#include <string>

#include "components/engines/text/TextDecode.h"

namespace {

using quodeck::textengine::DecodeText;
using quodeck::textengine::SourceEncoding;

// Both byte fields are std::string so that a row can hold NUL. Such a row passes its length,
// because a string built from the bare literal would end at the first NUL.
struct DecodeCase {
  const char* name;
  std::string bytes;
  SourceEncoding encoding;
  std::string utf8;
};

// Five bytes that form no valid UTF-8 (C0 AF ED A0 80) give five U+FFFD, one for each byte. The
// pair D83D DE00 is (0x3D << 10) + 0x200 + 0x10000 = U+1F600. CR LF is one line end, while LF CR
// is two.
TEST(TextDecodeTest, EachEncodingBecomesCleanUtf8) {
  // Some literals are split after a hex escape, because the escape takes every hex digit that
  // follows: "\x9Fe" would be read as one character. Among the C0 controls the form feed becomes a
  // line end, but the vertical tab is dropped, so 09 to 0D give a tab and three line feeds.
  const DecodeCase cases[] = {
      {"plain ASCII", "abc\n", SourceEncoding::Utf8, "abc\n"},
      {"UTF-8 without a mark", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", SourceEncoding::Utf8, "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFhi", SourceEncoding::Utf8Bom, "hi"},
      {"UTF-8 mark, invalid bytes replaced", "\xEF\xBB\xBF" "a\xFF" "b\xC3", SourceEncoding::Utf8Bom,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"UTF-8 mark, overlong and surrogate forms replaced", "\xEF\xBB\xBF\xC0\xAF\xED\xA0\x80",
       SourceEncoding::Utf8Bom, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-16 little endian", std::string("\xFF\xFEh\0i\0\xAC\x20", 8), SourceEncoding::Utf16LE, "hi\xE2\x82\xAC"},
      {"UTF-16 big endian with a surrogate pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), SourceEncoding::Utf16BE,
       "\xF0\x9F\x98\x80"},
      {"UTF-16 unpaired surrogate and half a unit", std::string("\xFF\xFE\x00\xD8" "a\0" "b", 7),
       SourceEncoding::Utf16LE, "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"invalid UTF-8 without a mark is Windows-1252", "caf\xE9 \x80 \x93q\x94", SourceEncoding::Windows1252,
       "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"Windows-1252 undefined bytes", "\x81\x8D\x8F\x90\x9D\xFF", SourceEncoding::Windows1252,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xBF"},
      {"line ends", "a\r\nb\rc\n\rd\fe", SourceEncoding::Utf8, "a\nb\nc\n\nd\ne"},
      {"controls, NUL and DEL dropped; tab kept", std::string("a\0b\x01\tc\x7F", 7), SourceEncoding::Utf8,
       "ab\tc"},
      {"a placeholder field's marks dropped", "Dear \x04[Name]\x05,", SourceEncoding::Utf8, "Dear [Name],"},
      {"every C0 control but tab and line ends dropped",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F|", 33),
       SourceEncoding::Utf8, "\t\n\n\n|"},
      {"C1 controls dropped", "\xC2\x85x\xC2\x9F", SourceEncoding::Utf8, "x"},
      {"controls dropped beside bytes that are not UTF-8", "\x04" "caf\xE9\x05", SourceEncoding::Windows1252,
       "caf\xC3\xA9"},
      {"UTF-16 controls dropped, an unpaired surrogate replaced", std::string("\xFF\xFE\x04\0a\0\x00\xDC\x05\0", 10),
       SourceEncoding::Utf16LE, "a\xEF\xBF\xBD"},
      {"UTF-8 mark, controls dropped", "\xEF\xBB\xBF\x05x\x7F", SourceEncoding::Utf8Bom, "x"},
      {"empty", "", SourceEncoding::Utf8, ""},
  };
  for (const DecodeCase& c : cases) {
    // The decoder is given the bytes alone, so the expected encoding must follow from the mark or
    // from whether they are valid UTF-8.
    const auto decoded = DecodeText(c.bytes);
    // A failed row is reported by name and the loop goes on to the next.
    EXPECT_EQ(decoded.encoding, c.encoding) << c.name;
    EXPECT_EQ(decoded.utf8, c.utf8) << c.name;
  }
}

}  // namespace
