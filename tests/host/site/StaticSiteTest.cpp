// Request paths as the static site reads them, and the types it sends.
#include "host/site/StaticSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using host::site::DecodeRequestPath;
using quodeck::test::TempDir;

TEST(StaticSiteTest, PlainPathsDecodeAndOthersAreRefused) {
  struct Case {
    const char* target;
    const char* decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"/", "/"},
      {"/a%20b.html?x=1", "/a b.html"},
      {"/%41", "/A"},
      {"/a..b/c.", "/a..b/c."},
      {"/%2e%2e/x", nullptr},
      {"/a/%2E/x", nullptr},
      {"/a/..", nullptr},
      {"/a%2fb", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%5cb", nullptr},
      {"/a%00", nullptr},
      {"/a%0a", nullptr},
      {"/a%", nullptr},
      {"/a%4", nullptr},
      {"/a%g0", nullptr},
      {"a/b", nullptr},
      {"", nullptr},
      {"/a\\b", nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRequestPath(c.target);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded.has_value()) << c.target << " gave " << *decoded;
    } else {
      EXPECT_EQ(decoded.value_or("<refused>"), c.decoded) << c.target;
    }
  }
  EXPECT_FALSE(DecodeRequestPath(std::string_view("/a\0b", 4)).has_value());
}

TEST(StaticSiteTest, TypesFollowTheExtensionIgnoringCase) {
  EXPECT_EQ(host::site::ContentTypeOf("a/PAGE.HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(host::site::ContentTypeOf("x.png"), "image/png");
  EXPECT_EQ(host::site::ContentTypeOf("x.exe"), "application/octet-stream");
  EXPECT_EQ(host::site::ContentTypeOf("noextension"), "application/octet-stream");
}

host::net::HttpResponse GetFrom(const host::site::StaticSite& site, const std::string& target) {
  host::net::HttpRequest request;
  request.method = "GET";
  request.target = target;
  return site.Serve(request);
}

// A page is served (and may be kept in memory), then changed on disk: the next request sees the
// change, and a page turned into a link out of the root is refused like any other.
TEST(StaticSiteTest, AServedPageChangedOnDiskIsServedFreshOrRefused) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(const TempDir&)> change;
    int status;
    const char* body;  // nullptr: not checked
    // The change gives the path another file (or none): also a copy kept at once must not be
    // used. A rewrite in place may fall within one tick of the file system's clock: only the
    // settle time keeps a stale copy from being served then.
    bool anotherFile = true;
  };
  const Case cases[] = {
      {"rewritten, same size, time put back", "/page.html",
       [](const TempDir& dir) {
         fs::file_time_type time = fs::last_write_time(dir / "site/page.html");
         dir.Write("site/page.html", "PAGE-TWO");
         fs::last_write_time(dir / "site/page.html", time);
       },
       200, "PAGE-TWO", false},
      {"replaced by another file", "/page.html",
       [](const TempDir& dir) {
         dir.Write("site/new.html", "the new one");
         fs::rename(dir / "site/new.html", dir / "site/page.html");
       },
       200, "the new one"},
      {"turned into a link out", "/page.html",
       [](const TempDir& dir) {
         fs::remove(dir / "site/page.html");
         fs::create_symlink(dir / "outside/page.html", dir / "site/page.html");
       },
       404, nullptr},
      {"its folder turned into a link out", "/sub/page.html",
       [](const TempDir& dir) {
         fs::remove_all(dir / "site/sub");
         fs::create_symlink(dir / "outside", dir / "site/sub");
       },
       404, nullptr},
      {"turned into a link inside the root", "/page.html",
       [](const TempDir& dir) {
         dir.Write("site/other.html", "the other page");
         fs::remove(dir / "site/page.html");
         fs::create_symlink(dir / "site/other.html", dir / "site/page.html");
       },
       200, "the other page"},
      {"turned into a folder (which is redirected to its slash)", "/page.html",
       [](const TempDir& dir) {
         fs::remove(dir / "site/page.html");
         dir.MakeDir("site/page.html");
       },
       301, nullptr},
      {"removed", "/page.html", [](const TempDir& dir) { fs::remove(dir / "site/page.html"); }, 404, nullptr},
  };
  const struct {
    const char* name;
    host::site::StaticCacheLimits limits;
    bool keptAtOnce;
  } memories[] = {
      {"the usual memory", {}, false},
      {"kept at once", {1024, 4096, std::chrono::milliseconds(0)}, true},
      {"too small for the page", {4, 4096, std::chrono::milliseconds(0)}, false},
  };
  for (const Case& c : cases) {
    for (const auto& memory : memories) {
      if (memory.keptAtOnce && !c.anotherFile) continue;
      TempDir dir("staticsite");
      dir.Write("site/page.html", "page-one");
      dir.Write("site/sub/page.html", "page-one");
      dir.Write("outside/page.html", "outside");
      host::site::StaticSite site(dir.path() / "site", memory.limits);
      ASSERT_TRUE(site.Usable());
      ASSERT_EQ(GetFrom(site, c.target).body, "page-one") << c.name;
      ASSERT_EQ(GetFrom(site, c.target).body, "page-one") << c.name;
      c.change(dir);
      host::net::HttpResponse after = GetFrom(site, c.target);
      EXPECT_EQ(after.status, static_cast<unsigned>(c.status)) << c.name << ", " << memory.name;
      if (c.body != nullptr) {
        EXPECT_EQ(after.body, c.body) << c.name << ", " << memory.name;
      }
    }
  }
}

// A path the caller decoded already is taken as it is: a '%' in it names a file, and a path
// that is not plain is refused however it came. The method is judged first.
TEST(StaticSiteTest, ADecodedPathIsNotDecodedAgain) {
  TempDir dir("staticsite");
  dir.Write("site/a%41.js", "percent");
  dir.Write("site/aA.js", "decoded twice");
  host::site::StaticSite site(dir.path() / "site");
  struct Case {
    const char* method;
    std::string_view path;
    unsigned status;
    const char* body;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/a%41.js", 200, "percent"},
      {"HEAD", "/a%41.js", 200, nullptr},
      {"GET", "/../site/aA.js", 400, nullptr},
      {"GET", "/x/./aA.js", 400, nullptr},
      {"GET", "aA.js", 400, nullptr},
      {"GET", std::string_view("/aA.js\0", 7), 400, nullptr},
      {"GET", "/a\\A.js", 400, nullptr},
      {"POST", "/../x", 405, nullptr},
  };
  for (const Case& c : cases) {
    host::net::HttpResponse response = site.ServePath(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
}

// A folder is served as web servers serve one: with its slash, its index page; without it, a
// redirect to the path with its slash (query kept, the path encoded again); never a listing.
TEST(StaticSiteTest, AFolderAnswersItsIndexPageOrARedirectToItsSlash) {
  TempDir dir("staticsite");
  dir.Write("site/index.html", "the site's index");
  dir.Write("site/owa/index.html", "the webmail page");
  dir.Write("site/owa/other.html", "another page");
  dir.Write("site/no index/page.html", "a page");
  dir.Write("outside/index.html", "outside");
  fs::create_symlink(dir.path() / "outside", dir.path() / "site/out");
  dir.MakeDir("site/linked");
  fs::create_symlink(dir.path() / "outside/index.html", dir.path() / "site/linked/index.html");
  host::site::StaticSite site(dir.path() / "site");
  struct Case {
    const char* target;
    unsigned status;
    const char* body;      // nullptr: not checked
    const char* location;  // nullptr: no Location header
  };
  const Case cases[] = {
      {"/", 200, "the site's index", nullptr},
      {"/?x=1", 200, "the site's index", nullptr},
      {"/owa/", 200, "the webmail page", nullptr},
      {"//owa//", 200, "the webmail page", nullptr},
      {"/owa", 301, nullptr, "/owa/"},
      {"/owa?ae=Item&t=1", 301, nullptr, "/owa/?ae=Item&t=1"},
      {"/owa/other.html", 200, "another page", nullptr},
      {"/owa/index.html", 200, "the webmail page", nullptr},
      {"/no%20index/", 404, nullptr, nullptr},
      {"/no%20index", 301, nullptr, "/no%20index/"},
      {"/out/", 404, nullptr, nullptr},        // a folder out of the root, through a link
      {"/out", 404, nullptr, nullptr},
      {"/linked/", 404, nullptr, nullptr},     // an index page that links out of the root
      {"/missing/", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const host::net::HttpResponse response = GetFrom(site, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(response.body, c.body) << c.target;
      EXPECT_EQ(response.headers.front().second, "text/html; charset=utf-8") << c.target;
    }
    const std::string* location = nullptr;
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") location = &value;
    }
    if (c.location == nullptr) {
      EXPECT_EQ(location, nullptr) << c.target << " -> " << *location;
    } else {
      EXPECT_EQ(location ? *location : "<none>", c.location) << c.target;
    }
  }
  // A virtual folder's own path ("/images" below it is "/") with the client's path for the
  // redirect.
  EXPECT_EQ(site.ServePath("GET", "/owa", "/X-Quodeck/images/owa").headers.back().second, "/X-Quodeck/images/owa/");
  EXPECT_EQ(site.ServePath("HEAD", "/owa/").status, 200u);
  EXPECT_EQ(host::site::FolderRedirect("/X-Quodeck/images", "").headers.back().second, "/X-Quodeck/images/");
}

// More pages than the memory may hold: each is still served whole and right.
TEST(StaticSiteTest, PagesBeyondTheMemoryLimitAreServedRight) {
  TempDir dir("staticsite");
  for (char name = 'a'; name <= 'h'; ++name) dir.Write(std::string("site/") + name + ".txt", std::string(10, name));
  host::site::StaticSite site(dir.path() / "site", host::site::StaticCacheLimits{16, 25, std::chrono::milliseconds(0)});
  for (int round = 0; round < 2; ++round) {
    for (char name = 'a'; name <= 'h'; ++name) {
      host::net::HttpResponse page = GetFrom(site, std::string("/") + name + ".txt");
      EXPECT_EQ(page.status, 200u) << name;
      EXPECT_EQ(page.body, std::string(10, name));
    }
  }
}

}  // namespace

namespace {

// The one normal form of a raw path: no empty and no "." segment, a folder's final "/" kept,
// nothing decoded, case kept; ".." is left for the decoder to refuse. The decoder takes only a
// normal path.
TEST(RequestPathTest, APathHasOneNormalFormAndOnlyItDecodes) {
  struct Case {
    const char* target;
    const char* normal;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/owa/", "/owa/"},
      {"/owa/x.html?a=//b/./c", "/owa/x.html?a=//b/./c"},
      {"//owa/", "/owa/"},
      {"/owa//", "/owa/"},
      {"///owa", "/owa"},
      {"/./owa/", "/owa/"},
      {"/owa/.", "/owa/"},
      {"/owa/./", "/owa/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"//?x", "/?x"},
      {"//OWA//X-Quodeck/./Images//show.css?v=1", "/OWA/X-Quodeck/Images/show.css?v=1"},
      {"/a/.b/..c/.../", "/a/.b/..c/.../"},
      {"/a/../b", "/a/../b"},
      {"/a//../b", "/a/../b"},
      {"/%2fowa/", "/%2fowa/"},
      {"/%2e/owa", "/%2e/owa"},
      {"owa//x", "owa//x"},
      {"", ""},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    host::site::NormalizeTarget(target);
    EXPECT_EQ(target, c.normal) << c.target;
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    EXPECT_TRUE(host::site::IsNormalPath(path)) << c.target;
    EXPECT_EQ(host::site::NormalPath(path), path) << c.target;
    EXPECT_EQ(host::site::IsNormalPath(std::string_view(c.target).substr(0, std::string_view(c.target).find('?'))),
              target == c.target)
        << c.target;
    if (target != c.target) {
      EXPECT_FALSE(DecodeRequestPath(c.target).has_value()) << c.target;
    }
  }
  EXPECT_FALSE(host::site::IsPlainPath("//owa"));
  EXPECT_FALSE(host::site::IsPlainPath("/owa//"));
  EXPECT_TRUE(host::site::IsPlainPath("/owa/"));
}

// A decoded path that is not normal is refused, and a folder redirect goes to the normal form
// of the path: never to "//...", which a browser reads as another host.
TEST(RequestPathTest, TheSiteTakesOnlyNormalPathsAndRedirectsToOne) {
  TempDir dir("staticsite");
  dir.Write("site/owa/index.html", "the webmail page");
  host::site::StaticSite site(dir.path() / "site");
  EXPECT_EQ(site.ServePath("GET", "//owa/").status, 400u);
  EXPECT_EQ(site.ServePath("GET", "/owa//").status, 400u);
  EXPECT_EQ(site.ServePath("GET", "/owa/").status, 200u);
  EXPECT_EQ(GetFrom(site, "///owa").headers.back().second, "/owa/");
  EXPECT_EQ(GetFrom(site, "/.//owa?x=1").headers.back().second, "/owa/?x=1");
  for (const char* path : {"//owa", "///owa", "/.//owa", "//"}) {
    const host::net::HttpResponse moved = host::site::FolderRedirect(path, "");
    EXPECT_EQ(moved.headers.back().first, "Location") << path;
    EXPECT_FALSE(moved.headers.back().second.starts_with("//")) << path << " -> " << moved.headers.back().second;
  }
}

}  // namespace
