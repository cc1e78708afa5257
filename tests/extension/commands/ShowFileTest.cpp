// The text work of the show's path before any file is touched: where the cache id ends, what is
// cut, how the served path is decoded, which paths may name a file at all, which extension a
// path has, and the header-line limit.
#include <string>

#include <gtest/gtest.h>

#include "extension/commands/ShowFile.h"

namespace {

using namespace quodeck::extension;

// The media key is cut before the split, so a slash behind it cannot end the cache id:
// "a?MMKey/b.htm" becomes "a", which has no slash, and the split fails.
TEST(ShowFileTest, TheMediaKeyIsCutAndTheCacheIdEndsAtTheFirstSlash) {
  struct Case {
    std::string path;
    bool split;
    std::string cacheId;
    std::string rest;
  };
  // An empty id still counts as a split, as "/a.htm" shows, so a caller has to refuse it itself. A
  // query other than the media key stays in the rest.
  const Case cases[] = {
      {"abc123/Page_2.htm", true, "abc123", "Page_2.htm"},
      {"abc123/sub/img.gif?MMKey=7", true, "abc123", "sub/img.gif"},
      {"abc123/sub/img.gif?mmkey=7&x", true, "abc123", "sub/img.gif"},
      {"?MMKey=7/x", true, "?MMKey=7", "x"},  // only after the first character
      {"abc123/Page_2.htm?x=1", true, "abc123", "Page_2.htm?x=1"},
      {"page.htm", false, "", ""},
      {"a?MMKey/b.htm", false, "", ""},
      {"/a.htm", true, "", "a.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string cacheId;
    std::string rest;
    EXPECT_EQ(SplitCachePath(CutMediaKey(c.path), cacheId, rest), c.split);
    if (!c.split) continue;
    EXPECT_EQ(cacheId, c.cacheId);
    EXPECT_EQ(rest, c.rest);
  }
}

// ServedRelativePath drops the query, decodes percent escapes and turns backslashes into slashes;
// IsServableRelativePath then judges that result. Judged undecoded, "%2e%2e" would look like a
// plain name.
TEST(ShowFileTest, TheServedPathIsDecodedOnceMoreAndOnlyAPlainRelativePathMayBeServed) {
  struct Case {
    std::string rest;
    std::string served;
    bool servable;
  };
  // A component must be exactly ".." to be refused, so "...htm" passes. A mark name is refused as
  // the last component but not as a folder on the way. The NUL case states its length, 5 + 1 + 1 +
  // 4 = 11, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"a_I1/Page_2.htm?x=1", "a_I1/Page_2.htm", true},
      {"a_I1/sub%2Fimg.gif", "a_I1/sub/img.gif", true},
      {"a_I1/sub\\img.gif", "a_I1/sub/img.gif", true},
      {"a_I1/%2e%2e/b/x.htm", "a_I1/../b/x.htm", false},
      {"a_I1/..%5cb%5cx.htm", "a_I1/../b/x.htm", false},
      {"..", "..", false},
      {"a_I1/..", "a_I1/..", false},
      {"a_I1/...htm", "a_I1/...htm", true},
      {"%2Fetc/x.htm", "/etc/x.htm", false},
      {"\\etc\\x.htm", "/etc/x.htm", false},
      {"a_I1/x%00.htm", std::string("a_I1/x\0.htm", 11), false},
      {"a_I1/x%0a.htm", "a_I1/x\n.htm", false},
      {"a_I1/x%7f.htm", "a_I1/x\x7f.htm", false},
      {"a_I1/.qd-enciphered", "a_I1/.qd-enciphered", false},
      {"a_I1/.qd-protected", "a_I1/.qd-protected", false},
      {"a_I1/.qd-unfinished", "a_I1/.qd-unfinished", false},
      {"a_I1/.qd-protected/x.htm", "a_I1/.qd-protected/x.htm", true},
      {"", "", false},
      {"?x", "", false},
      {"a%", "a%", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const std::string served = ServedRelativePath(c.rest);
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(IsServableRelativePath(served), c.servable);
  }
}

TEST(ShowFileTest, TheExtensionIsTakenFromTheLastNameBeforeAnyQuery) {
  struct Case {
    std::string path;
    std::string extension;
  };
  // At most 16 characters may follow the dot: the case ending in p has 16 and keeps its extension,
  // the one ending in q has 17 and gets none. An escape, backslash or space gives an empty result,
  // not a shortened extension.
  const Case cases[] = {
      {"id/a/page.htm", ".htm"},          {"id/a/Page_2.htm?x=1", ".htm"},  {"id/a/img.gif?MMKey=7", ".gif"},
      {"id/a.b/page", ""},                {"id/a/page.", ""},                {"id/a/page", ""},
      {"id/a/x.tar-gz_1", ".tar-gz_1"},   {"id/a/x.h%74m", ""},              {"id/a/x.htm\\y", ""},
      {"id/a/x.abcdefghijklmnop", ".abcdefghijklmnop"},                      {"id/a/x.abcdefghijklmnopq", ""},
      {"id/a/x.htm/", ""},                {"id/a/x.a b", ""},                {"id/a/.qd-enciphered", ".qd-enciphered"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExtensionOf(c.path), c.extension) << c.path;
}

TEST(ShowFileTest, AHeaderLineThatWouldReachTheLimitIsLeftOut) {
  std::string line = "stale";
  FormatHeader(line, "Content-Length", "42");
  EXPECT_EQ(line, "Content-Length: 42\r\n");
  // The boundary is name + value + 10 < 10240. For this 12-character name a value of 10217 gives
  // 10239 and is written; one more character gives 10240, and the line is emptied.
  FormatHeader(line, "Content-Type", std::string(10240 - 10 - 12 - 1, 'x'));
  EXPECT_EQ(line.size(), 12 + 2 + 10217 + 2u);
  FormatHeader(line, "Content-Type", std::string(10240 - 10 - 12, 'x'));
  EXPECT_TRUE(line.empty());
}

TEST(ShowFileTest, ThePartBelowTheFolderIsWhatFollowsAllOfItsComponents) {
  struct Case {
    const char* local;
    const char* folder;
    const char* part;  // null: not below the folder
  };
  // Whole components are compared, so "a_I10" is not below "a_I1" though the text begins the same.
  // Doubled slashes, "." and a trailing slash on the folder do not matter. A relative path does
  // not match an absolute one.
  const Case cases[] = {
      {"/t/msg/a_I1/page.htm", "/t/msg/a_I1", "page.htm"},
      {"/t/msg/a_I1/sub/x.gif", "/t/msg/a_I1", "sub/x.gif"},
      {"/t//msg/./a_I1/page.htm", "/t/msg/a_I1/", "page.htm"},
      {"/t/msg/a_I1/page.htm", "/t//msg/a_I1", "page.htm"},
      {"/t/msg/a_I1/./page.htm", "/t/msg/a_I1", "page.htm"},
      {"/t/msg/a_I1/", "/t/msg/a_I1", nullptr},
      {"/t/msg/a_I1", "/t/msg/a_I1", nullptr},
      {"/t/msg/b_I2/page.htm", "/t/msg/a_I1", nullptr},
      {"/t/msg/a_I10/page.htm", "/t/msg/a_I1", nullptr},
      {"/t/msg/page.htm", "/t/msg/a_I1", nullptr},
      {"t/msg/a_I1/page.htm", "/t/msg/a_I1", nullptr},
      {"/t/msg/a_I1/page.htm", "t/msg/a_I1", nullptr},
      {"t/msg/a_I1/page.htm", "t/msg/a_I1", "page.htm"},
      {"/t/msg/a_I1/page.htm", "", nullptr},
      {"/t/msg/a_I1/page.htm", "/", nullptr},
      // Text only: a ".." below is the open's to refuse.
      {"/t/msg/a_I1/../b_I2/x.htm", "/t/msg/a_I1", "../b_I2/x.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " below " + c.folder);
    // Filled beforehand to prove that a refused path clears the output instead of leaving old text
    // in it.
    std::string part = "stale";
    EXPECT_EQ(PathBelowFolder(c.local, c.folder, part), c.part != nullptr);
    EXPECT_EQ(part, c.part != nullptr ? c.part : "");
  }
}

}  // namespace
