// The host folds case with the shared helpers (platform/text/ci_string.h): ASCII letters only, over whole texts.
#include "host/net/HttpMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs pairs of texts through the host's case-blind comparison and search, then checks the
// lower-casing and single-letter helpers.
TEST(HostCaseFolding, FoldsOnlyTheAsciiLettersOverTheWholeTexts) {
  struct Case {
    std::string text;
    std::string other;
    bool equal;
    bool contains;  // other occurs in text
  };
  // "[" and "{" differ only in bit 0x20, as "Q" and "q" do, and so do "@" and "`" or the bytes C9
  // and E9; folding by that bit alone would make them equal. The NUL pair needs its length given,
  // or the text would end at "a".
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"", "", true, true},
      {"Connection", "Connection2", false, false},
      {"keep-alive, Close", "close", false, true},
      {"[", "{", false, false},
      {"@", "`", false, false},
      {"\xC9", "\xE9", false, false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true, true},
      {"Basic", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.other);
    EXPECT_EQ(host::net::EqualsNoCase(c.text, c.other), c.equal);
    // Equality must hold both ways round; containing is asked one way only.
    EXPECT_EQ(host::net::EqualsNoCase(c.other, c.text), c.equal);
    EXPECT_EQ(host::net::ContainsNoCase(c.text, c.other), c.contains);
  }
  EXPECT_EQ(host::net::ToLowerAscii("QUODECK\\JSmith[Z]\xC9"), "quodeck\\jsmith[z]\xC9");
  static_assert(host::net::UpperAscii('q') == 'Q' && host::net::UpperAscii('{') == '{');
  static_assert(host::net::LowerAscii('Q') == 'q' && host::net::LowerAscii('@') == '@');
}

}  // namespace
