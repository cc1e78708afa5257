// The text engine's decoding: the encoding each kind of byte sequence is read in, and the clean
// UTF-8 every input becomes.
#include <gtest/gtest.h>

#include <string>

#include "components/engines/text/TextDecode.h"

namespace {

using quodeck::textengine::DecodeText;
using quodeck::textengine::SourceEncoding;

struct DecodeCase {
  const char* name;
  std::string bytes;
  SourceEncoding encoding;
  std::string utf8;
};

TEST(TextDecodeTest, EachEncodingBecomesCleanUtf8) {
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
      {"controls, NUL and DEL replaced; tab kept", std::string("a\0b\x01\tc\x7F", 7), SourceEncoding::Utf8,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\tc\xEF\xBF\xBD"},
      {"C1 controls replaced", "\xC2\x85x", SourceEncoding::Utf8, "\xEF\xBF\xBDx"},
      {"empty", "", SourceEncoding::Utf8, ""},
  };
  for (const DecodeCase& c : cases) {
    const auto decoded = DecodeText(c.bytes);
    EXPECT_EQ(decoded.encoding, c.encoding) << c.name;
    EXPECT_EQ(decoded.utf8, c.utf8) << c.name;
  }
}

}  // namespace
