#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "filter/settings/CTervalisGeneralSettings.h"

namespace {

using tervalis::ApplyRedirection;
using tervalis::CSubscriptionMatch;
using tervalis::MatchURLRules;
using tervalis::UrlRule;
using tervalis::UrlRuleInfo;
using tervalis::UrlRuleList;
using Query = std::map<ci_string, ci_string>;

UrlRule FolderOnly(const char* folder, int type) {
  UrlRule rule;
  rule.FOLDER = folder;
  rule.Type = type;
  rule.FOLDERONLY = true;
  rule.PAGE = "rulepage";
  rule.SUBPAGE = "rulesub";
  return rule;
}

UrlRuleInfo Info(int type, const char* page) {
  UrlRuleInfo info;
  info.Type = type;
  info.PAGE = page;
  info.SUBPAGE = std::string(page).append("-sub").c_str();
  return info;
}

// The record as a caller set it before the match, so "left as it was" can be seen.
CSubscriptionMatch Preset() {
  CSubscriptionMatch m;
  m.swid = 4;
  m.Type = -1;
  m.PAGE = "before";
  m.SUBPAGE = "before-sub";
  m.CONTENTTYPES = {"text/before"};
  return m;
}

TEST(MatchURLRules, TheFolderMustStandAsASegment) {
  const UrlRuleList rules = {FolderOnly("owa", 7)};
  struct Case {
    const char* url;
    bool matches;
  } cases[] = {
      {"/owa/x.aspx", true},
      {"/owa", true},
      {"/owax", true},      // one character after the folder passes whatever it is
      {"/OWA?ae=Item", true},
      {"owa/x", true},      // the folder may start the URL
      {"\\owa\\x", true},
      {"/owax/y", false},   // a letter follows and more than one character remains
      {"/myowa/x", false},  // the character before is not a separator
      {"/myowa/owa/x", false},  // only the first occurrence is examined
      {"/exchange/x", false},
  };
  for (const Case& c : cases) {
    CSubscriptionMatch m = Preset();
    EXPECT_EQ(MatchURLRules(c.url, "", m, rules, {}), c.matches) << c.url;
    EXPECT_EQ(m.matched, c.matches) << c.url;
  }
}

TEST(MatchURLRules, FolderOnlyWithoutInfosKeepsPageSubpageAndContentTypes) {
  UrlRule rule = FolderOnly("owa", 7);
  rule.CONTENTTYPES = {"text/html"};
  CSubscriptionMatch m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/", "", m, {rule}, {}));
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.Type, 7);
  EXPECT_EQ(m.PAGE, "before");
  EXPECT_EQ(m.SUBPAGE, "before-sub");
  EXPECT_EQ(m.CONTENTTYPES, std::vector<ci_string>{"text/before"});
  EXPECT_EQ(m.swid, 4);

  // Without the flag a rule without infos never matches.
  rule.FOLDERONLY = false;
  CSubscriptionMatch n = Preset();
  EXPECT_FALSE(MatchURLRules("/owa/", "", n, {rule}, {}));
  EXPECT_FALSE(n.matched);
  EXPECT_EQ(n.Type, -1);
}

TEST(MatchURLRules, InfoConditions) {
  UrlRuleInfo params = Info(11, "params");
  params.PARAM = {{"ae", "Item"}, {"t", ""}};  // t: any non-empty value
  UrlRuleInfo subfolder = Info(12, "subfolder");
  subfolder.SUBFOLDER = "forms";
  UrlRuleInfo extensions = Info(13, "extensions");
  extensions.EXTENSIONS = {".js", ".CSS"};
  UrlRuleInfo paramsAndExtensions = Info(14, "both");
  paramsAndExtensions.PARAM = {{"cmd", ""}};
  paramsAndExtensions.EXTENSIONS = {".aspx"};

  struct Case {
    const char* name;
    UrlRuleInfo info;
    const char* url;
    const char* extension;
    Query query;
    bool matches;
  } cases[] = {
      {"params hold, value compared ignoring case", params, "/owa/", "", {{"AE", "item"}, {"t", "IPM.Note"}}, true},
      {"a param with an empty value", params, "/owa/", "", {{"ae", "Item"}, {"t", ""}}, false},
      {"a param missing", params, "/owa/", "", {{"ae", "Item"}}, false},
      {"a param with another value", params, "/owa/", "", {{"ae", "Options"}, {"t", "x"}}, false},
      {"subfolder as a segment", subfolder, "/owa/forms/x.aspx", "", {}, true},
      {"subfolder ends the URL", subfolder, "/owa/FORMS", "", {}, true},
      {"subfolder followed by a query", subfolder, "/owa/forms?x=1", "", {}, true},
      {"subfolder inside a word", subfolder, "/owa/myforms/x", "", {}, false},
      {"subfolder followed by letters", subfolder, "/owa/formsx/y", "", {}, false},
      {"subfolder only before the folder", subfolder, "/forms/owa/x", "", {}, false},
      {"extension listed", extensions, "/owa/a.js", ".JS", {}, true},
      {"extension not listed", extensions, "/owa/a.gif", ".gif", {}, false},
      // An info whose only condition is EXTENSIONS never matches a URL without an extension.
      {"no extension", extensions, "/owa/a", "", {}, false},
      {"params then extension", paramsAndExtensions, "/owa/a.aspx", ".aspx", {{"cmd", "x"}}, true},
      {"params hold, extension not listed", paramsAndExtensions, "/owa/a.js", ".js", {{"cmd", "x"}}, false},
      {"params fail, extension listed", paramsAndExtensions, "/owa/a.aspx", ".aspx", {}, false},
      {"params hold, no extension", paramsAndExtensions, "/owa/a", "", {{"cmd", "x"}}, true},
      {"an info without conditions", Info(15, "none"), "/owa/", "", {}, false},
  };
  for (const Case& c : cases) {
    UrlRule rule;
    rule.FOLDER = "owa";
    rule.infos = {c.info};
    CSubscriptionMatch m = Preset();
    EXPECT_EQ(MatchURLRules(c.url, c.extension, m, {rule}, c.query), c.matches) << c.name;
    if (c.matches) {
      EXPECT_EQ(m.Type, c.info.Type) << c.name;
      EXPECT_EQ(m.PAGE, c.info.PAGE) << c.name;
      EXPECT_EQ(m.SUBPAGE, c.info.SUBPAGE) << c.name;
    } else {
      EXPECT_EQ(m.Type, -1) << c.name;
    }
  }
}

TEST(MatchURLRules, TheFirstMatchingInfoWinsElseTheFolderOnlyRule) {
  UrlRule rule = FolderOnly("owa", 7);
  UrlRuleInfo first = Info(21, "first");
  first.EXTENSIONS = {".js"};
  UrlRuleInfo second = Info(22, "second");
  second.SUBFOLDER = "scripts";
  UrlRuleInfo third = Info(23, "third");
  third.SUBFOLDER = "scripts";
  rule.infos = {first, second, third};
  rule.CONTENTTYPES = {"text/javascript", "text/css"};

  CSubscriptionMatch m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/scripts/a.js", ".js", m, {rule}, {}));
  EXPECT_EQ(m.Type, 21);
  EXPECT_EQ(m.PAGE, "first");
  EXPECT_EQ(m.CONTENTTYPES, rule.CONTENTTYPES);

  m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/scripts/a.gif", ".gif", m, {rule}, {}));
  EXPECT_EQ(m.Type, 22);
  EXPECT_EQ(m.SUBPAGE, "second-sub");

  // No info matches: the FOLDERONLY rule gives its own data.
  m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/other/a.gif", ".gif", m, {rule}, {}));
  EXPECT_EQ(m.Type, 7);
  EXPECT_EQ(m.PAGE, "rulepage");
  EXPECT_EQ(m.SUBPAGE, "rulesub");

  // Without the flag it does not match at all.
  rule.FOLDERONLY = false;
  m = Preset();
  EXPECT_FALSE(MatchURLRules("/owa/other/a.gif", ".gif", m, {rule}, {}));
  EXPECT_EQ(m.PAGE, "before");

  // An empty content-type list leaves the record's list.
  rule.CONTENTTYPES.clear();
  m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/scripts/a.gif", ".gif", m, {rule}, {}));
  EXPECT_EQ(m.CONTENTTYPES, std::vector<ci_string>{"text/before"});
}

TEST(MatchURLRules, TheLastMatchingRuleDecides) {
  UrlRule first = FolderOnly("owa", 1);
  UrlRuleInfo elsewhere = Info(41, "elsewhere");
  elsewhere.SUBFOLDER = "elsewhere";
  first.infos = {elsewhere};
  first.CONTENTTYPES = {"text/html"};
  UrlRule second;
  second.FOLDER = "owa";
  second.Type = 2;
  UrlRuleInfo info = Info(31, "second");
  info.SUBFOLDER = "x";
  second.infos = {info};
  UrlRule third = FolderOnly("exchange", 3);

  CSubscriptionMatch m = Preset();
  ASSERT_TRUE(MatchURLRules("/owa/x/", "", m, {first, second, third}, {}));
  EXPECT_EQ(m.Type, 31);
  EXPECT_EQ(m.PAGE, "second");
  // The first rule's content types stay: the second has none of its own.
  EXPECT_EQ(m.CONTENTTYPES, std::vector<ci_string>{"text/html"});

  m = Preset();
  EXPECT_FALSE(MatchURLRules("/owa/x/", "", m, {}, {}));
  EXPECT_FALSE(m.matched);
}

TEST(ApplyRedirection, TheFirstPairFoundWinsIgnoringCase) {
  const tervalis::RedirectionList pairs = {{"/owa/a/", "/owa/b/"}, {"/owa/", "/x/"}};
  struct Case {
    const char* url;
    bool found;
    const char* result;
  } cases[] = {
      {"/OWA/A/page.js", true, "/owa/b/page.js"},
      {"/owa/c.js", true, "/x/c.js"},
      // Every occurrence; the search resumes after each TO.
      {"/owa/a/x/OWA/A/y", true, "/owa/b/x/owa/b/y"},
      {"/exchange/a", false, "untouched"},
  };
  for (const Case& c : cases) {
    ci_string result = "untouched";
    EXPECT_EQ(ApplyRedirection(pairs, c.url, result), c.found) << c.url;
    EXPECT_EQ(result, c.result) << c.url;
  }

  // A TO holding its FROM is not searched again; an empty FROM redirects nothing.
  const tervalis::RedirectionList growing = {{"", "/never/"}, {"/a/", "/a/a/"}};
  ci_string result;
  ASSERT_TRUE(ApplyRedirection(growing, "/a/b/a/", result));
  EXPECT_EQ(result, "/a/a/b/a/a/");
  EXPECT_FALSE(ApplyRedirection({{"", "/x/"}}, "/a", result));
}

}  // namespace
