/*
 * Checks which source addresses Canonicalize accepts, and which log line explains each refusal. A
 * text shaped like a URL is judged part by part: scheme, port, virtual folder, then the path up to
 * the query. Any other text is split at slashes and refused if a piece is "..". The table covers
 * both routes, and the later tests add the exact log wording and very long or odd input.
 */
#include "extension/commands/Canonicalize.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::extension::Canonicalize;

TEST(CanonicalizeTest, AcceptsAndRefusesByTheUrlsShape) {
  struct Case {
    std::string url;
    bool accepted;
    const char* logged;  // a refusal's log line begins so
  };
  // The path is measured with its leading slash: /abc has four characters and passes, while /ab
  // has three and is refused with the same message as /.. at the end of a path.
  const Case cases[] = {
      // The URL shape: scheme, server, port, virtual folder, path.
      {"http://server/vdir/folder/report.doc", true, nullptr},
      {"HTTPS://server:8443/vdir/report.doc", true, nullptr},
      {"file:///share/folder/report.doc", true, nullptr},
      {"http:/vdir/folder/report.doc", true, nullptr},          // no server
      {"http://server/vdir/report.doc?x=/../", true, nullptr},  // the query is not looked at
      {"http://server/vdir/abc", true, nullptr},                // a path of four characters
      {"ftp://server/vdir/report.doc", false, "Canonicalize invalid sheme ftp found in "},
      {"/vdir/folder/report.doc", false, "Canonicalize invalid sheme  found in "},  // empty scheme
      {"http://server:8a/vdir/report.doc", false, "Canonicalize invalid port 8a in URL "},
      {"http://server//report.doc", false, "Canonicalize URL without virtual folder"},
      {"http://server", false, "Canonicalize URL without virtual folder"},  // "/" of "//" is the slash
      {"http://server/../folder/report.doc", false, "Canonicalize folder Traversal Attack URL "},
      {"http://server/report.doc", false, "Canonicalize URL without file path "},  // the document is the folder
      {"http://server/vdir?/a/b", false, "Canonicalize URL without file path "},
      {"http://server/vdir/a/../b.doc", false, "Canonicalize Traversal attack URL "},
      {"http://server/vdir/../b.doc", false, "Canonicalize Traversal attack URL "},
      {"http://server/vdir/a/..", false, "Canonicalize Traversal attack URL "},
      {"http://server/vdir/a", false, "Canonicalize Traversal attack URL "},    // two characters
      {"http://server/vdir/ab?c/d", false, "Canonicalize Traversal attack URL "},  // the path ends at "?"
      {"http://server/vdir/ab", false, "Canonicalize Traversal attack URL "},
      // No URL shape: split at "/", empty pieces skipped.
      {"\\\\server\\share\\folder\\report.doc", true, nullptr},
      {"\\\\server\\share\\..\\report.doc", true, nullptr},  // only "/" separates pieces here
      {"share/folder/report.doc", true, nullptr},
      {"share/../report.doc", false, "Canonicalize failed to macth URL share/../report.doc, a Directory"},
      {"share//../report.doc", false, "Canonicalize failed to macth URL share//../report.doc, a Directory"},
      {"..", false, "Canonicalize failed to macth URL .., a Directory"},
      {"", false, "Canonicalize failed to macth URL "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The capture is created anew for each row, so the lines it holds come from this one call and
    // an accepted address can be required to log nothing.
    quodeck::test::LogCapture log;
    EXPECT_EQ(Canonicalize(c.url), c.accepted);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    if (c.accepted) {
      EXPECT_TRUE(log.Lines().empty()) << log.Text();
    }
  }
}

TEST(CanonicalizeTest, EveryRefusalOfATextWithoutTheShapeIsLoggedAsAFailedMatch) {
  quodeck::test::LogCapture log;
  EXPECT_FALSE(Canonicalize("a/../b"));
  // The newline in the searched text matters: it matches only a line that ends right after the
  // address, not the one that continues with ", a Directory".
  EXPECT_NE(log.Text().find("Canonicalize failed to macth URL a/../b\n"), std::string::npos) << log.Text();
}

TEST(CanonicalizeTest, ALongOrOddTextIsJudgedWithoutHarm) {
  // About a million characters must neither exhaust the stack nor count as too long. The next line
  // adds a final ".." to the same text, which shows that the end of a long path is still examined.
  EXPECT_TRUE(Canonicalize("http://server/vdir/" + std::string(1 << 20, 'a')));
  EXPECT_FALSE(Canonicalize("http://server/vdir/" + std::string(1 << 20, 'a') + "/.."));
  EXPECT_FALSE(Canonicalize(std::string(1 << 20, '/')));  // an empty scheme
  // The explicit length counts 20 characters up to the "a", the NUL and the 5 after it. Without it
  // the string would end at the NUL and the ".." would never reach the check.
  EXPECT_FALSE(Canonicalize(std::string("http://server/vdir/a\0/../b", 26)));
}

}  // namespace
