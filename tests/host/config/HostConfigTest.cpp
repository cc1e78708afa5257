// The host's configuration file: what a good file gives, and that every bad one is refused
// with the element at fault named.
#include "host/config/HostConfig.h"

#include <gtest/gtest.h>

#include "tests/support/files/TempDir.h"

namespace {

using host::config::AuthScheme;
using host::config::HostConfig;
using host::config::ParseHostConfig;

// Puts the given elements after the two roots, which the parser demands of every file, so a case
// needs to spell out only the element it is about. The install root is absolute and the site root
// relative, so with the base "/etc/qd" the site root becomes "/etc/qd/www". The attributes use
// single quotes to keep the C++ literal free of escapes.
std::string Wrap(const std::string& inner) {
  return "<isapiHost><installRoot path='/opt/qd'/><siteRoot path='www'/>" + inner + "</isapiHost>";
}

// Relative paths have two different bases here. The site root is resolved against the folder
// passed as second argument, while filters, extension libraries, extension roots and users files
// are resolved against the install root. Absolute paths such as "/abs/Other.so" come through
// unchanged.
TEST(HostConfigTest, AFullFileGivesEverySetting) {
  std::string error;
  auto config = ParseHostConfig(Wrap(R"(
      <listen address="127.0.0.2" port="0"/>
      <appPool id="QuodeckPool"/>
      <filters><filter path="Tervalis/bin/x64/Tervalis.so"/><filter path="/abs/Other.so"/></filters>
      <extensions><extension folder="/quodeck/" path="Quodeck/bin/x64/QuodeckISAPI.so"/>
                  <extension folder="/other" path="/abs/Other.so" root="pages"/></extensions>
      <authentication>
        <path prefix="/" scheme="anonymous"/>
        <path prefix="/quodeck" scheme="basicUsers" usersFile="var/users" realm="Quodeck"/>
        <path prefix="/owa" scheme="basicDirectory"/>
      </authentication>
      <rewrites>
        <rule match="/quodeck/cmd/show/file/*" target="/quodeck/QuodeckISAPI.dll"/>
        <rule match="/zbmo/*.html" target="/quodeck/QuodeckISAPI.dll?cmd=menu&amp;x=%41"/>
      </rewrites>
      <testing clock="manual"/>
      <limits maxHeaderBytes="4096" maxBodyBytes="100" headerTimeoutSeconds="3" keepAliveSeconds="7"
              workerThreads="3" ioThreads="1" maxConnections="10" bodyBudgetBytes="1000" loginThreads="3"
              loginQueue="5"/>)"),
                                "/etc/qd", error);
  // The parser hands back an empty result on failure, so the test has to stop here: the lines
  // below dereference the configuration. The error text is printed to show why the file was
  // refused.
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->listenAddress, "127.0.0.2");
  // Zero is a port the file may name, not a sign that it is missing. The neighbours outside the
  // range, -1 and 65536, are in the table of bad files.
  EXPECT_EQ(config->listenPort, 0);
  EXPECT_EQ(config->installRoot, "/opt/qd");
  EXPECT_EQ(config->siteRoot, "/etc/qd/www");
  // No element names this file. Its path is derived from the install root, so moving the install
  // root moves it too.
  EXPECT_EQ(config->platformConfig, "/opt/qd/platform.xml");
  EXPECT_EQ(config->appPoolId, "QuodeckPool");
  ASSERT_EQ(config->filters.size(), 2u);
  EXPECT_EQ(config->filters[0], "/opt/qd/Tervalis/bin/x64/Tervalis.so");
  EXPECT_EQ(config->filters[1], "/abs/Other.so");
  ASSERT_EQ(config->extensions.size(), 2u);
  // The file says "/quodeck/"; the slash at the end is dropped. Lookups and the check for folders
  // given twice depend on this one spelling.
  EXPECT_EQ(config->extensions[0].folder, "/quodeck");
  EXPECT_EQ(config->extensions[0].library, "/opt/qd/Quodeck/bin/x64/QuodeckISAPI.so");
  EXPECT_EQ(config->extensions[0].root, "/opt/qd/Quodeck/bin/x64");  // the library's folder by default
  // A root that is given but relative starts at the install root, not at the library's folder: the
  // library is in "/abs", yet "pages" becomes "/opt/qd/pages".
  EXPECT_EQ(config->extensions[1].root, "/opt/qd/pages");
  EXPECT_TRUE(config->testing.manualClock);
  EXPECT_EQ(config->limits.maxHeaderBytes, 4096u);
  EXPECT_EQ(config->limits.maxBodyBytes, 100u);
  EXPECT_EQ(config->limits.headerTimeout, std::chrono::seconds(3));
  EXPECT_EQ(config->limits.keepAlive, std::chrono::seconds(7));
  EXPECT_EQ(config->limits.workerThreads, 3u);
  EXPECT_EQ(config->limits.ioThreads, 1u);
  EXPECT_EQ(config->limits.maxConnections, 10u);
  EXPECT_EQ(config->limits.maxConnectionsPerAddress, 0u);  // not given: a part of the places, at start
  // The budget for all bodies may not be less than the limit for one. Here 1000 against 100
  // passes; with the two swapped the whole file would be refused.
  EXPECT_EQ(config->limits.bodyBudgetBytes, 1000u);
  EXPECT_EQ(config->limits.loginThreads, 3u);
  EXPECT_EQ(config->limits.loginQueue, 5u);

  // Authentication: the longest prefix in whole segments decides.
  ASSERT_NE(config->AuthFor("/quodeck/x"), nullptr);
  // Both "/" and "/quodeck" cover this path, and the longer one wins although "/" comes first in
  // the file. The order of the path elements therefore does not matter.
  EXPECT_EQ(config->AuthFor("/quodeck/x")->scheme, AuthScheme::BasicUsers);
  EXPECT_EQ(config->AuthFor("/quodeck/x")->usersFile, "/opt/qd/var/users");
  EXPECT_EQ(config->AuthFor("/quodeck/x")->realm, "Quodeck");
  // The text begins with "/quodeck", but the next character is no slash, so that prefix does not
  // cover it and the path falls back to "/".
  EXPECT_EQ(config->AuthFor("/quodeckx")->scheme, AuthScheme::Anonymous);
  // A prefix covers the path that equals it, without a further segment.
  EXPECT_EQ(config->AuthFor("/owa")->scheme, AuthScheme::BasicDirectory);

  // Rewrites: first match; '*' spans slashes.
  ASSERT_NE(config->RewriteFor("/quodeck/cmd/show/file/abc/out/page.htm"), nullptr);
  EXPECT_EQ(config->RewriteFor("/quodeck/cmd/show/file/abc/out/page.htm")->target, "/quodeck/QuodeckISAPI.dll");
  ASSERT_NE(config->RewriteFor("/zbmo/view.html"), nullptr);
  // The XML reader turns "&amp;" into "&", but the percent escape stays as written: "%41" does not
  // become "A".
  EXPECT_EQ(config->RewriteFor("/zbmo/view.html")->target, "/quodeck/QuodeckISAPI.dll?cmd=menu&x=%41");
  // The text after the star has to close the path. "/zbmo/view.htm" has the right beginning but
  // does not end in ".html".
  EXPECT_EQ(config->RewriteFor("/zbmo/view.htm"), nullptr);
  // The path stops one letter short of the fixed text before the star, so there is nothing the
  // star could stand for.
  EXPECT_EQ(config->RewriteFor("/quodeck/cmd/show/fil"), nullptr);

  EXPECT_NE(config->ExtensionFor("/quodeck/QuodeckISAPI.dll"), nullptr);
  // Extension folders compare in whole segments as well: "/quodeck" does not hold "/quodeck2/x".
  EXPECT_EQ(config->ExtensionFor("/quodeck2/x"), nullptr);
}

// A rule passes the raw wildcard and the raw query into its target; nothing is decoded.
TEST(HostConfigTest, RewritesCarryTheRawWildcardAndQueryIntoTheTarget) {
  std::string error;
  auto config = ParseHostConfig(Wrap(R"(
      <rewrites>
        <rule match="/q/cmd/show/file/*" target="/q/Q.srf?cmd=show&amp;cp2lta3={path}"/>
        <rule match="/q/zbmo/menu.html" target="/q/Q.srf?cmd=menu"/>
        <rule match="/q/zbmo/close.html" target="/q/Q.srf?cmd=close&amp;path={query}"/>
        <rule match="/q/zbmo/view.html" target="/q/Q.srf"/>
        <rule match="/q/both/*.htm" target="/q/Q.srf?p={path}&amp;q={query}&amp;again={path}"/>
      </rewrites>)"),
                                "/etc/qd", error);
  ASSERT_TRUE(config) << error;
  // The first two fields are the request as it came in. The last two are what Apply must return:
  // the target's path and the complete query.
  struct Case {
    const char* path;  // raw
    const char* query;
    const char* target;
    const char* rewritten;
  };
  // Placeholders are filled first. If the target has no {query}, the request's query is added at
  // the end, after "&" when the target has a query of its own and alone when it has none. So
  // "cmd=menu" with "Eng=0" would give "cmd=menu&Eng=0". An empty query adds no "&", and a target
  // that used {query} does not get the query a second time.
  const Case cases[] = {
      {"/q/cmd/show/file/ab12/out/Page_2.htm", "bld=1&thm=x", "/q/Q.srf", "cmd=show&cp2lta3=ab12/out/Page_2.htm&bld=1&thm=x"},
      {"/q/cmd/show/file/ab12/out/Page_2.htm", "", "/q/Q.srf", "cmd=show&cp2lta3=ab12/out/Page_2.htm"},
      {"/q/cmd/show/file/ab%20c/%2e%2e/%252e", "x=%41", "/q/Q.srf", "cmd=show&cp2lta3=ab%20c/%2e%2e/%252e&x=%41"},
      {"/q/cmd/show/file/", "", "/q/Q.srf", "cmd=show&cp2lta3="},
      {"/q/zbmo/menu.html", "AB3t54Ne=15&Eng=0", "/q/Q.srf", "cmd=menu&AB3t54Ne=15&Eng=0"},
      {"/q/zbmo/menu.html", "", "/q/Q.srf", "cmd=menu"},
      {"/q/zbmo/close.html", "abc%2F123", "/q/Q.srf", "cmd=close&path=abc%2F123"},
      {"/q/zbmo/close.html", "", "/q/Q.srf", "cmd=close&path="},
      {"/q/zbmo/view.html", "cmd=viewattachment&fn=YS50eHQ%3D", "/q/Q.srf", "cmd=viewattachment&fn=YS50eHQ%3D"},
      {"/q/zbmo/view.html", "", "/q/Q.srf", ""},
      {"/q/both/a/b.htm", "z=1", "/q/Q.srf", "p=a/b&q=z=1&again=a/b"},
  };
  for (const Case& c : cases) {
    const host::config::RewriteRule* rule = config->RewriteFor(c.path);
    ASSERT_NE(rule, nullptr) << c.path;
    const host::config::RewriteRule::Result result = rule->Apply(c.path, c.query);
    EXPECT_EQ(result.path, c.target) << c.path << "?" << c.query;
    EXPECT_EQ(result.query, c.rewritten) << c.path << "?" << c.query;
  }
  // The fixed parts compare with the raw path: another spelling of them is no match.
  EXPECT_EQ(config->RewriteFor("/q/cmd/%73how/file/a"), nullptr);
  // A rule without a star matches the whole path and not what lies below it.
  EXPECT_EQ(config->RewriteFor("/q/zbmo/menu.html/x"), nullptr);
  // Unlike header names, paths are compared with regard to upper and lower case.
  EXPECT_EQ(config->RewriteFor("/Q/zbmo/menu.html"), nullptr);
}

// A static folder takes the paths below it from the extension whose folder holds it, and only
// those; an extension below a static folder keeps its own.
TEST(HostConfigTest, TheClosestFolderDecidesBetweenStaticFoldersAndExtensions) {
  std::string error;
  auto config = ParseHostConfig(Wrap(R"(
      <extensions><extension folder="/q" path="q.so"/><extension folder="/s/ext" path="e.so"/></extensions>
      <staticFolders><folder url="/q/images/" path="Q/bin/x64/vdir/images"/><folder url="/s" path="/srv/s"/></staticFolders>)"),
                                "/etc/qd", error);
  ASSERT_TRUE(config) << error;
  ASSERT_EQ(config->staticFolders.size(), 2u);
  EXPECT_EQ(config->staticFolders[0].folder, "/q/images");
  // A relative static folder starts at the install root, like the extension libraries; the site
  // root plays no part in it.
  EXPECT_EQ(config->staticFolders[0].root, "/opt/qd/Q/bin/x64/vdir/images");
  EXPECT_EQ(config->staticFolders[1].root, "/srv/s");
  struct Case {
    const char* path;
    const char* extension;  // nullptr: none
    const char* folder;     // nullptr: none
  };
  // At most one of the two lookups answers for a path. "/q/images/zbLogo.gif" lies below both "/q"
  // and "/q/images"; the longer folder is static, so the extension lookup must give nullptr. With
  // "/s" and "/s/ext" it is the other way round. "/q/imagesX" shares letters with the static
  // folder but is another segment, so it stays with "/q".
  const Case cases[] = {
      {"/q/images/zbLogo.gif", nullptr, "/q/images"},
      {"/q/images", nullptr, "/q/images"},
      {"/q/imagesX/a.gif", "/q", nullptr},
      {"/q/Q.srf", "/q", nullptr},
      {"/s/page.htm", nullptr, "/s"},
      {"/s/ext/Q.srf", "/s/ext", nullptr},
      {"/other", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const host::config::ExtensionMapping* extension = config->ExtensionFor(c.path);
    const host::config::StaticFolder* folder = config->StaticFolderFor(c.path);
    // A missing mapping is turned into the word "none" on both sides. That way nullptr is compared
    // like a folder name and is not dereferenced, and a failure prints readable text.
    EXPECT_EQ(extension == nullptr ? std::string("none") : extension->folder, c.extension ? c.extension : "none") << c.path;
    EXPECT_EQ(folder == nullptr ? std::string("none") : folder->folder, c.folder ? c.folder : "none") << c.path;
  }
}

TEST(HostConfigTest, DefaultsWhenOnlyTheRootsAreGiven) {
  std::string error;
  auto config = ParseHostConfig(Wrap(""), "/etc/qd", error);
  ASSERT_TRUE(config) << error;
  // A freshly built configuration serves as the yardstick, so the default port and header limit
  // can change without touching this test. The address and the pool name are pinned as text.
  HostConfig defaults;
  EXPECT_EQ(config->listenAddress, "127.0.0.1");
  EXPECT_EQ(config->listenPort, defaults.listenPort);
  EXPECT_EQ(config->appPoolId, "DefaultAppPool");
  EXPECT_TRUE(config->filters.empty());
  // Without an authentication element there is no implied anonymous rule: the lookup gives
  // nullptr, and callers have to cope with that.
  EXPECT_EQ(config->AuthFor("/anything"), nullptr);
  EXPECT_FALSE(config->testing.manualClock);
  EXPECT_EQ(config->limits.maxHeaderBytes, defaults.limits.maxHeaderBytes);
  EXPECT_EQ(config->limits.maxConnections, 0u);  // derived from the file limit at start
  EXPECT_EQ(defaults.limits.maxConnections, 0u);
  EXPECT_EQ(config->limits.maxConnectionsPerAddress, 0u);  // a part of the places, at start
  EXPECT_EQ(defaults.limits.maxConnectionsPerAddress, 0u);
  // The defaults have to obey the rule that the parser enforces on given values, or a file without
  // limits would describe a state that a file with limits may not.
  EXPECT_GE(config->limits.bodyBudgetBytes, config->limits.maxBodyBytes);
}

// One client address's share of the connection places: as given, and never more than all of them
// when they are given; when not given (0) the server takes a part of the places at start.
TEST(HostConfigTest, OneAddressHoldsTheShareItIsToldOrAPartOfThePlaces) {
  struct Case {
    const char* limits;
    std::size_t perAddress;
  };
  // Zero comes out whenever the share is not given, even when the total is 1 or 80000: the parser
  // does not work out a share itself. A share without a total has nothing to be compared with, so
  // 5000 passes. A share equal to the total passes too; 9 of 8 is refused in the table of bad
  // files.
  const Case cases[] = {
      {"", 0},
      {"maxConnections='80000'", 0},
      {"maxConnections='1'", 0},
      {"maxConnectionsPerAddress='3'", 3},
      {"maxConnectionsPerAddress='5000'", 5000},  // the places are derived at start
      {"maxConnections='16' maxConnectionsPerAddress='16'", 16},
  };
  for (const Case& c : cases) {
    std::string error;
    // The first case yields a limits element without attributes, which must be accepted like a
    // file that has no such element.
    auto config = ParseHostConfig(Wrap(std::string("<limits ") + c.limits + "/>"), "/etc/qd", error);
    ASSERT_TRUE(config) << c.limits << ": " << error;
    EXPECT_EQ(config->limits.maxConnectionsPerAddress, c.perAddress) << c.limits;
  }
}

// The XML is a std::string because most cases build it with Wrap. The last field is a part of the
// message, so the parser may say more around it.
struct BadCase {
  const char* name;
  std::string xml;
  const char* names;  // what the error must contain
};

TEST(HostConfigTest, BadFilesAreRefusedNamingTheElement) {
  // The first four cases are written out in full because they concern the document, its root
  // element or a missing root path, which Wrap would supply. The others break one rule inside an
  // otherwise good file. The cases with "/q" and "/q/", "/a" and "/a/", "/i" and "/i/" show that
  // duplicates are looked for after the slash at the end is dropped.
  const BadCase cases[] = {
      {"not xml", "<isapiHost>", "not well-formed"},
      {"wrong root", "<host/>", "<host>"},
      {"no install root", "<isapiHost><siteRoot path='/w'/></isapiHost>", "<installRoot>"},
      {"no site root", "<isapiHost><installRoot path='/i'/></isapiHost>", "<siteRoot>"},
      {"unknown element", Wrap("<listn port='1'/>"), "<listn>"},
      {"element twice", Wrap("<listen port='1'/><listen port='2'/>"), "<listen>: appears twice"},
      {"unknown attribute", Wrap("<listen prot='1'/>"), "<listen>: unknown attribute \"prot\""},
      {"port not a number", Wrap("<listen port='http'/>"), "<listen>: port"},
      {"port too big", Wrap("<listen port='65536'/>"), "<listen>: port"},
      {"negative port", Wrap("<listen port='-1'/>"), "<listen>: port"},
      {"empty address", Wrap("<listen address=''/>"), "<listen>"},
      {"filter without path", Wrap("<filters><filter/></filters>"), "<filter>: missing attribute \"path\""},
      {"stranger in filters", Wrap("<filters><extension path='/x'/></filters>"), "<filters>"},
      {"folder not rooted", Wrap("<extensions><extension folder='q' path='/x.so'/></extensions>"), "<extension>: folder"},
      {"folder is the site", Wrap("<extensions><extension folder='/' path='/x.so'/></extensions>"), "<extension>"},
      {"folder twice",
       Wrap("<extensions><extension folder='/q' path='/x.so'/><extension folder='/q/' path='/y.so'/></extensions>"),
       "<extension>: \"/q\" is given twice"},
      {"dot-dot folder", Wrap("<extensions><extension folder='/a/../b' path='/x.so'/></extensions>"), "<extension>"},
      {"unknown scheme", Wrap("<authentication><path prefix='/' scheme='digest'/></authentication>"), "<path>: scheme"},
      {"users file missing", Wrap("<authentication><path prefix='/' scheme='basicUsers'/></authentication>"), "usersFile"},
      {"users file on anonymous",
       Wrap("<authentication><path prefix='/' scheme='anonymous' usersFile='u'/></authentication>"), "<path>"},
      {"prefix twice",
       Wrap("<authentication><path prefix='/a' scheme='anonymous'/><path prefix='/a/' scheme='basicDirectory'/></authentication>"),
       "<path>: \"/a\" is given twice"},
      {"two stars", Wrap("<rewrites><rule match='/*/x/*' target='/t'/></rewrites>"), "<rule>: match"},
      {"star in target", Wrap("<rewrites><rule match='/x*' target='/t*'/></rewrites>"), "<rule>: target"},
      {"query in match", Wrap("<rewrites><rule match='/x?a=1' target='/t'/></rewrites>"), "<rule>: match"},
      {"space in target query", Wrap("<rewrites><rule match='/x' target='/t?a=1 2'/></rewrites>"), "<rule>: target"},
      {"dot-dot before target query", Wrap("<rewrites><rule match='/x' target='/a/../t?a'/></rewrites>"), "<rule>: target"},
      {"brace in target path", Wrap("<rewrites><rule match='/x/*' target='/t{path}'/></rewrites>"), "<rule>: target"},
      {"unknown placeholder", Wrap("<rewrites><rule match='/x/*' target='/t?a={host}'/></rewrites>"), "<rule>: target"},
      {"stray brace", Wrap("<rewrites><rule match='/x/*' target='/t?a=}'/></rewrites>"), "<rule>: target"},
      {"unclosed placeholder", Wrap("<rewrites><rule match='/x/*' target='/t?a={path'/></rewrites>"), "<rule>: target"},
      {"path without star", Wrap("<rewrites><rule match='/x' target='/t?a={path}'/></rewrites>"), "{path} but the match"},
      {"static folder is the site", Wrap("<staticFolders><folder url='/' path='/s'/></staticFolders>"), "<folder>"},
      {"static folder without path", Wrap("<staticFolders><folder url='/i'/></staticFolders>"), "<folder>: missing attribute \"path\""},
      {"static folder twice",
       Wrap("<staticFolders><folder url='/i' path='/a'/><folder url='/i/' path='/b'/></staticFolders>"),
       "<folder>: \"/i\" is given twice"},
      {"static folder with dot-dot", Wrap("<staticFolders><folder url='/a/../i' path='/a'/></staticFolders>"), "<folder>: url"},
      {"prefix with an empty segment",
       Wrap("<authentication><path prefix='//owa' scheme='anonymous'/></authentication>"), "<path>: prefix"},
      {"match with an empty segment", Wrap("<rewrites><rule match='/a//x' target='/t'/></rewrites>"), "<rule>: match"},
      {"target with an empty segment", Wrap("<rewrites><rule match='/x' target='/a//t?a'/></rewrites>"), "<rule>: target"},
      {"static folder with an empty segment", Wrap("<staticFolders><folder url='/a//i' path='/a'/></staticFolders>"),
       "<folder>: url"},
      {"clock not manual", Wrap("<testing clock='real'/>"), "<testing>: clock"},
      {"rule without target", Wrap("<rewrites><rule match='/x'/></rewrites>"), "<rule>: missing attribute \"target\""},
      {"header limit too small", Wrap("<limits maxHeaderBytes='10'/>"), "<limits>: maxHeaderBytes"},
      {"zero workers", Wrap("<limits workerThreads='0'/>"), "<limits>: workerThreads"},
      {"no connections", Wrap("<limits maxConnections='0'/>"), "<limits>: maxConnections"},
      {"no connections per address", Wrap("<limits maxConnectionsPerAddress='0'/>"), "<limits>: maxConnectionsPerAddress"},
      {"more per address than in all", Wrap("<limits maxConnections='8' maxConnectionsPerAddress='9'/>"),
       "<limits>: maxConnectionsPerAddress 9 is more than maxConnections 8"},
      {"no login threads", Wrap("<limits loginThreads='0'/>"), "<limits>: loginThreads"},
      {"body budget under the body limit", Wrap("<limits maxBodyBytes='2000' bodyBudgetBytes='1000'/>"),
       "<limits>: bodyBudgetBytes 1000 is less than maxBodyBytes 2000"},
      {"timeout with unit", Wrap("<limits keepAliveSeconds='5s'/>"), "<limits>: keepAliveSeconds"},
      {"empty app pool", Wrap("<appPool id=''/>"), "<appPool>"},
  };
  for (const BadCase& c : cases) {
    // The string is new for each case, so a message left by the case before cannot satisfy the
    // search below.
    std::string error;
    EXPECT_FALSE(ParseHostConfig(c.xml, "/etc/qd", error)) << c.name;
    // A refusal without any message fails here as well, since the expected text is not found in an
    // empty string.
    EXPECT_NE(error.find(c.names), std::string::npos) << c.name << ": " << error;
  }
}

TEST(HostConfigTest, AFileIsReadWithItsFolderAsTheBaseAndNoEntityIsExpanded) {
  quodeck::test::TempDir dir("hostconfig");
  // The file lies one level down, in "conf", so that its own folder and the temporary folder can
  // be told apart when the relative roots are resolved.
  std::string path = dir.Write("conf/host.xml",
                               "<!DOCTYPE isapiHost [<!ENTITY pool \"Expanded\">]>"
                               "<isapiHost><installRoot path='root'/><siteRoot path='www'/><appPool id='&pool;'/></isapiHost>");
  std::string error;
  auto config = host::config::LoadHostConfig(path, error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->installRoot, dir.path() / "conf/root");
  EXPECT_EQ(config->siteRoot, dir.path() / "conf/www");
  // The document declares the entity, and the file is still accepted. The reference stays in the
  // value as the six characters "&pool;", not as "Expanded".
  EXPECT_EQ(config->appPoolId, "&pool;");

  EXPECT_FALSE(host::config::LoadHostConfig(dir / "missing.xml", error));
  // When the file cannot be read, the message has to carry its name. The string was used by the
  // successful load above, so this text must come from the second call.
  EXPECT_NE(error.find("missing.xml"), std::string::npos) << error;
}

}  // namespace
