/*
 * Pins down the byte-level behaviour of CByteBuffer and of the UTF-8 helpers. The buffer tests
 * cover growth, termination and the writing of UTF-16 text as UTF-8, with or without HTML escapes.
 * The helper tests are tables of byte strings with the expected position, verdict or converted
 * text, chosen around the limits of the sequence lengths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/CByteBuffer.h"
#include "common/Utf8.h"

namespace {

// Goes by Length and not by a terminator, as the buffer holds none until Terminate is called.
std::string Bytes(const CByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.Data()), b.Length()); }

TEST(CByteBuffer, GrowsToTwiceOrToWhatIsNeeded) {
  struct Case {
    std::uint64_t initial;
    std::size_t append;
    std::uint64_t capacity;
  };
  // Capacity becomes the larger of twice the old one and the size needed: 300 bytes into 256 gives
  // 512, 1200 bytes gives 1200 because 512 is too small. An exact fit of 256 does not grow.
  const Case cases[] = {{256, 300, 512}, {256, 1200, 1200}, {256, 256, 256}, {600, 601, 1200}};
  for (const Case& c : cases) {
    CByteBuffer buffer(c.initial);
    std::string data(c.append, 'x');
    buffer.Append(data.data(), data.size());
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.append;
    EXPECT_EQ(Bytes(buffer), data);
  }
}

TEST(CByteBuffer, TerminateOnAFullBufferDoublesAndKeepsTheLength) {
  CByteBuffer buffer(4);
  buffer.AppendString("abcd");
  // The result is the offset at which the byte was put: 4, after "abcd".
  EXPECT_EQ(buffer.PushByte('e') , 4u);
  EXPECT_EQ(buffer.Capacity(), 8u);
  buffer.AppendString("fgh");
  ASSERT_EQ(buffer.Capacity(), 8u);
  // Eight characters fill the eight bytes, so the closing zero needs a ninth and the capacity
  // doubles to 16. The zero is not counted in the length.
  char* text = buffer.Terminate();
  EXPECT_STREQ(text, "abcdefgh");
  EXPECT_EQ(buffer.Length(), 8u);
  EXPECT_EQ(buffer.Capacity(), 16u);
}

TEST(CByteBuffer, Utf16AsUtf8WithAndWithoutHtmlEscapes) {
  CByteBuffer html;
  html.AppendHTMLUTF8(u"<a&\"\u00e9\u20ac'>");
  // The ampersand and the apostrophe pass unescaped; just the angle brackets and the double quote
  // are replaced.
  EXPECT_EQ(Bytes(html), "&lt;a&&quot;\xC3\xA9\xE2\x82\xAC'&gt;");
  CByteBuffer plain;
  // The characters sit on the length limits: U+007F takes one byte, U+0080 and U+07FF two, U+0800
  // three.
  plain.AppendUTF8(u"<\"\u007f\u0080\u07ff\u0800\U0001F600");
  // A surrogate pair is written as two three-byte sequences.
  EXPECT_EQ(Bytes(plain), "<\"\x7f\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\xA0\xBD\xED\xB8\x80");
}

TEST(Utf8, FindInvalidUTF8Positions) {
  struct Case {
    std::string bytes;
    std::ptrdiff_t position;  // -1: last
  };
  // A bad second byte is reported at its own position, but a four-byte sequence cut short is
  // reported at its lead byte. The results differ from IsValidUTF8 below: C0 80 and F4 90 80 80
  // pass here and fail there, while ED A0 80 stops here at 1 and passes there. One cannot replace
  // the other.
  const Case cases[] = {
      {"\x61\xC3\xA9", -1}, {"\x61\xC3", 1},         {"\xE0\x80\x80", 1}, {"\xED\xA0\x80", 1},
      {"\xF0\x9F\x98", 0},  {"\xC0\x80", -1},        {"\x80", 0},         {"a\xF5\x80\x80\x80", 1},
      {"\xF4\x90\x80\x80", -1}, {"\xE2\x82\xAC\xC3\x28", 4}, {"", -1},    {"\xE0\x9F", 1},
  };
  for (const Case& c : cases) {
    const char* first = c.bytes.data();
    const char* last = first + c.bytes.size();
    const char* got = FindInvalidUTF8(first, last);
    EXPECT_EQ(got - first, c.position < 0 ? static_cast<std::ptrdiff_t>(c.bytes.size()) : c.position)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, IsValidUTF8Strings) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xED\xA0\x80", true},  // surrogates pass this test
      {"\xF4\x90\x80\x80", false},
      {"\xF4\x8F\xBF\xBF", true},
      {"ab\xC3", false},
      {"\xE0\x9F\x80", false},
      {"\xF0\x8F\x80\x80", false},
      {"\xF0\x9F\x98\x80", true},
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\x80", false},
      {"\xE2\x82\x41", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  // A null pointer counts as valid, like the empty string.
  EXPECT_TRUE(IsValidUTF8(nullptr));
}

TEST(Utf8, ToWide) {
  EXPECT_EQ(Utf8ToWide(nullptr), u"");
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(Utf8ToWide("caf\xC3\xA9 \xE2\x82\xAC"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  // The literal is split because "\xFFb" would be read as one longer hex escape. The invalid byte
  // turns into U+FFFD and the text after it is kept.
  EXPECT_EQ(Utf8ToWide("a\xFF" "b"), u"a\uFFFDb");
}

TEST(Utf8, ToSingleByteWritesOneSafeBytePerCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A complete but unacceptable sequence gives one "?" for all its bytes, never the character it
  // spells. 7F disappears without a replacement, and so does a sequence cut off by the end.
  const Case cases[] = {
      {"\x41\xC3\xA9\x42", "\x41\xE9\x42"},
      {"\x41\x7F\x42", "\x41\x42"},
      {"\x41\xC3", "\x41"},                    // cut off by the end
      {"\xE2\x82\xAC", "?"},                   // above U+00FF
      {"\xF0\x9F\x98\x80x", "?x"},
      {"\xC0\xAE", "?"},                       // overlong "."
      {"\xC0\xAF\xC1\x9C", "??"},              // overlong "/" and "\"
      {"\xE0\x80\xAE", "?"},                   // overlong "." in three bytes
      {"\xC0\x80z", "?z"},                     // overlong zero
      {"\x80\xBFx", "??x"},                    // stray continuation bytes
      {"\xFE\xFF", "??"},
      {"\xE9t\xE9", "?t"},                     // Latin-1 bytes: broken sequence, then cut off
      {"\xC3\xA9\xC3", "\xE9"},
      {"\xED\xA0\x80", "?"},                   // surrogate
      {"\xF8\x88\x80\x80\x80", "?"},           // five-byte form
      {"\xC2\xA0", "\xA0"},
  };
  for (const Case& c : cases) {
    std::string got = Utf8ToSingleByte(c.in.c_str());
    EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    // An overlong zero must not turn into a real one, which would end the text early for code that
    // reads it as a C string.
    EXPECT_EQ(got.find('\0'), std::string::npos);
  }
}

}  // namespace
