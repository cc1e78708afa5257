/*
 * Tests the parser that splits a stencil into a library name, a handler name and an ordered list
 * of text and tag pieces. The handler directive is consumed and leaves no piece, so the text on
 * either side of it joins up. Bad input must return false with a message. The translation of
 * library file names to the platform's extension is checked as well.
 */
#include "platform/framework/Stencil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::framework::ParseStencil;
using platform::framework::Stencil;
using platform::framework::StencilLibraryFileName;
using platform::framework::StencilPiece;

// These two build the expected pieces, keeping the tables below short.
StencilPiece Text(const char* text) { return {StencilPiece::kText, text}; }
StencilPiece Tag(const char* name) { return {StencilPiece::kTag, name}; }

TEST(StencilTest, ParsesTheHandlerDirectiveAndTheTextAndTagsInOrder) {
  struct Case {
    std::string text;
    std::string library;
    std::string handler;
    std::vector<StencilPiece> pieces;
  } cases[] = {
      {"{{handler Quodeck.dll/Default}}\n{{StartHTMLTag}}{{StartHEADTag}}{{Header}}{{EndHEADTag}}{{Hello}}{{EndHTMLTag}}",
       "Quodeck.dll",
       "Default",
       {Text("\n"), Tag("StartHTMLTag"), Tag("StartHEADTag"), Tag("Header"), Tag("EndHEADTag"), Tag("Hello"),
        Tag("EndHTMLTag")}},
      {"<!-- page -->{{ handler\tLib.so/Other }}<p>{{ Hello }}</p>} { }}",
       "Lib.so",
       "Other",
       {Text("<!-- page -->"), Text("<p>"), Tag("Hello"), Text("</p>} { }}")}},
      {"{{handler A-1.DLL/Default}}", "A-1.DLL", "Default", {}},
  };
  // The rows also cover blanks around names, which are dropped, single braces and a stray "}}",
  // which stay text, and a stencil with nothing after its directive, which gives no pieces.
  for (const Case& c : cases) {
    Stencil stencil;
    std::string error;
    ASSERT_TRUE(ParseStencil(c.text, stencil, error)) << c.text << ": " << error;
    EXPECT_EQ(stencil.library, c.library) << c.text;
    EXPECT_EQ(stencil.handler, c.handler) << c.text;
    // Adjacent texts are one piece.
    std::vector<StencilPiece> expected;
    // The table lists text before and after the directive separately. In the second row "<!-- page
    // -->" and "<p>" are merged here into "<!-- page --><p>", as the parser is expected to return
    // them.
    for (const StencilPiece& piece : c.pieces) {
      if (!expected.empty() && piece.kind == StencilPiece::kText && expected.back().kind == StencilPiece::kText) {
        expected.back().text += piece.text;
      } else {
        expected.push_back(piece);
      }
    }
    EXPECT_EQ(stencil.pieces, expected) << c.text;
  }
  // A .dll name maps to .so, and a name already ending in .so is left alone.
  EXPECT_EQ(StencilLibraryFileName("Quodeck.dll"), "Quodeck.so");
  EXPECT_EQ(StencilLibraryFileName("Lib.so"), "Lib.so");
}

TEST(StencilTest, RefusesStencilsThatNameNoHandlerOrReachOutOfTheirFolder) {
  const std::string cases[] = {
      "",
      "<html>{{Hello}}</html>",                          // no directive before the tag
      "<html></html>",                                   // no directive at all
      "{{handler Quodeck.dll/Default}}{{handler Quodeck.dll/Default}}",
      "{{handler Quodeck.dll}}",                         // no handler name
      "{{handler Quodeck.dll/}}",
      "{{handler /Default}}",
      "{{handler /usr/lib/Quodeck.dll/Default}}",        // absolute
      "{{handler ../Quodeck.dll/Default}}",              // another folder
      "{{handler sub/Quodeck.dll/Default}}",
      "{{handler ..dll/Default}}",
      "{{handler a\\Quodeck.dll/Default}}",
      "{{handler Quodeck.exe/Default}}",                 // not a library name
      "{{handler .dll/Default}}",
      "{{handler Quodeck.dll/De fault}}",
      "{{handler Quodeck.dll/Default}}{{Hello",          // unterminated
      "{{handler Quodeck.dll/Default}}{{Hello}",
      "{{handler Quodeck.dll/Default",
      "{{handler Quodeck.dll/Default}}{{}}",             // empty tag
      "{{handler Quodeck.dll/Default}}{{  }}",
      "{{handler Quodeck.dll/Default}}{{Hel lo}}",       // bad tag names
      "{{handler Quodeck.dll/Default}}{{a{{b}}",
      "{{handler Quodeck.dll/Default}}{{<script>}}",
      std::string("{{handler Quodeck.dll/Default}}a\0b", 34),
  };
  // The last text is built with its length, 31 for the directive plus 3, because a plain C string
  // would end at the embedded null and lose the part under test.
  for (const std::string& text : cases) {
    Stencil stencil;
    std::string error;
    EXPECT_FALSE(ParseStencil(text, stencil, error)) << text;
    // Each refusal must also say why, so a bare false is not enough.
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
