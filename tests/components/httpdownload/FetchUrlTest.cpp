/*
 * Parses addresses into a FetchUrl and resolves redirect Locations against one, comparing the
 * results with tables of expected strings. ParseFetchUrl fills the FetchUrl and returns an error
 * number, Text() turns it back into the wire form, and ResolveLocation writes an absolute URL
 * string from a parsed base. Several tests chain them: a string that Text() or ResolveLocation
 * produced is parsed again and must come out unchanged. That round trip is what lets a reported
 * redirect be handed back as the next address without its escapes piling up.
 */
#include "components/httpdownload/FetchUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quodeck::httpdownload::FetchUrl;
using quodeck::httpdownload::ParseFetchUrl;
using quodeck::httpdownload::ResolveLocation;

TEST(FetchUrlTest, AddressesKeepTheirEscapesAndLoseTheirFragmentAndWireFormPassesUnchanged) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Scheme and host come out in lower case, and a port is dropped only when it is the scheme's
  // default: 80 goes from http, 8443 stays on https. A "%" is kept when two hex digits follow it
  // and is escaped otherwise, so "a%2" becomes "a%252" while "%2e" stays, lower case included. Dot
  // segments are left alone here, unlike in ResolveLocation.
  const Case cases[] = {
      {"http://web01/sites/a b.doc", "http://web01/sites/a%20b.doc"},
      {"HTTP://Web01:80/x", "http://web01/x"},
      {"https://web01:443/x", "https://web01/x"},
      {"https://web01:8443/x", "https://web01:8443/x"},
      {"http://web01", "http://web01/"},
      {"http://web01?q=1", "http://web01/?q=1"},
      {"http://web01/C%23 notes/r\xC3\xA9sum\xC3\xA9.doc", "http://web01/C%23%20notes/r%C3%A9sum%C3%A9.doc"},
      {"http://web01/C# notes/a.doc", "http://web01/C"},  // the fragment is never sent
      {"http://web01/a/a9.txt%3Fpassword%3DMKA09", "http://web01/a/a9.txt%3Fpassword%3DMKA09"},
      {"http://web01/a/b%2Fc%25d%2e.txt", "http://web01/a/b%2Fc%25d%2e.txt"},
      {"http://web01#x", "http://web01/"},
      {"http://web01/a.txt#x?y=1", "http://web01/a.txt"},
      {"http://web01/a%20b.doc", "http://web01/a%20b.doc"},
      {"http://web01/100%.doc", "http://web01/100%25.doc"},
      {"http://web01/a%2", "http://web01/a%252"},
      {"http://web01/a\r\nHost: evil/b", "http://web01/a%0D%0AHost:%20evil/b"},
      {"http://web01/a\"<>\\^`{|}.doc", "http://web01/a%22%3C%3E%5C%5E%60%7B%7C%7D.doc"},
      {"http://web01/d/x.aspx?id=a b&k=%41#f", "http://web01/d/x.aspx?id=a%20b&k=%41"},
      {"http://web01/d/x.aspx?u=%3F%23%26&v=?", "http://web01/d/x.aspx?u=%3F%23%26&v=?"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://10.1.2.3/a/../b", "http://10.1.2.3/a/../b"},
  };
  for (const Case& c : cases) {
    FetchUrl url;
    std::string error;
    ASSERT_EQ(ParseFetchUrl(c.in, url, error), HTTPDOWNLOAD_OK) << c.in << ": " << error;
    EXPECT_EQ(url.Text(), c.out) << c.in;
    FetchUrl again;
    // Parsing the output once more catches double escaping: "100%.doc" gives "100%25.doc", and a
    // second pass must not turn that into "100%2525.doc".
    ASSERT_EQ(ParseFetchUrl(url.Text(), again, error), HTTPDOWNLOAD_OK) << c.out;
    EXPECT_EQ(again.Text(), url.Text()) << "wire form must pass unchanged: " << c.out;
  }
}

TEST(FetchUrlTest, HostAndPortAreReadForTheRules) {
  FetchUrl url;
  std::string error;
  ASSERT_EQ(ParseFetchUrl("https://Docs.Example.TEST:8443/a?b", url, error), HTTPDOWNLOAD_OK);
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "docs.example.test");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.target, "/a?b");
  // The same FetchUrl is filled again, so nothing of the previous address may linger: the port
  // must fall from 8443 to the http default of 80. The brackets are stripped from the host, and
  // the ipv6 flag records that it was a literal.
  ASSERT_EQ(ParseFetchUrl("http://[::1]/", url, error), HTTPDOWNLOAD_OK);
  EXPECT_EQ(url.host, "::1");
  EXPECT_TRUE(url.ipv6);
  EXPECT_EQ(url.port, 80);
}

TEST(FetchUrlTest, OtherSchemesAndHiddenHostsAreRefused) {
  struct Case {
    const char* in;
    HTTPDownloadError number;
  };
  const Case cases[] = {
      {"file:///etc/passwd", HTTPDOWNLOAD_BAD_SCHEME},
      {"FILE://localhost/etc/passwd", HTTPDOWNLOAD_BAD_SCHEME},
      {"ftp://127.0.0.1/x", HTTPDOWNLOAD_BAD_SCHEME},
      {"gopher://127.0.0.1:70/_x", HTTPDOWNLOAD_BAD_SCHEME},
      {"dict://127.0.0.1:11211/stat", HTTPDOWNLOAD_BAD_SCHEME},
      {"https+x://web01/", HTTPDOWNLOAD_BAD_SCHEME},
      {"", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"web01/a.doc", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"/a.doc", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http:web01/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http:///a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://user:pw@web01/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01@evil/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01\\@evil/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web%30/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://we b/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01:/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01:0/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01:65536/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://web01:8x/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://[::1/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://[fe80::1%25eth0]/a", HTTPDOWNLOAD_BAD_ARGUMENT},
      {"http://[]/a", HTTPDOWNLOAD_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    FetchUrl url;
    std::string error;
    EXPECT_EQ(ParseFetchUrl(c.in, url, error), c.number) << c.in;
    EXPECT_FALSE(error.empty()) << c.in;
  }
  FetchUrl url;
  std::string error;
  // Length alone is enough for a refusal: 13 characters of prefix and 8200 of path make a
  // well-formed address of 8213 bytes.
  EXPECT_EQ(ParseFetchUrl("http://web01/" + std::string(8200, 'a'), url, error), HTTPDOWNLOAD_BAD_ARGUMENT);
}

TEST(FetchUrlTest, LocationsResolveAgainstTheFetchedUrl) {
  FetchUrl base;
  std::string error;
  // The base has a port that is not the default, two folder levels and a query, so each case shows
  // which of these a Location inherits.
  ASSERT_EQ(ParseFetchUrl("https://web01:8443/sites/docs/a.doc?x=1", base, error), HTTPDOWNLOAD_OK);
  struct Case {
    const char* location;
    const char* absolute;
  };
  // "../b.doc" starts from "/sites/docs/" and climbs to "/sites/". "//web02/d.doc" takes only the
  // scheme from the base, not port 8443. File and ftp targets resolve without complaint, because
  // refusing a scheme is left to ParseFetchUrl when the result is fetched.
  const Case cases[] = {
      {"b.doc", "https://web01:8443/sites/docs/b.doc"},
      {"../b.doc", "https://web01:8443/sites/b.doc"},
      {"/other/c.doc", "https://web01:8443/other/c.doc"},
      {"//web02/d.doc", "https://web02/d.doc"},
      {"http://web02:81/e.doc#part", "http://web02:81/e.doc"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"ftp://web02/x", "ftp://web02/x"},
      {"/a b\xC3\xA9.doc", "https://web01:8443/a%20b%C3%A9.doc"},
      {"?y=2", "https://web01:8443/sites/docs/a.doc?y=2"},
  };
  for (const Case& c : cases) {
    std::string absolute;
    ASSERT_TRUE(ResolveLocation(base, c.location, absolute)) << c.location;
    EXPECT_EQ(absolute, c.absolute) << c.location;
  }
  std::string absolute;
  EXPECT_FALSE(ResolveLocation(base, "", absolute));
  EXPECT_TRUE(absolute.empty());
  // Unlike a foreign scheme, a host made of escaped bytes that no host name can hold already fails
  // in ResolveLocation.
  EXPECT_FALSE(ResolveLocation(base, "http://%FF%0A/x", absolute)) << absolute;
}

// A redirect's target is sent as the Location spelled it: the URL ResolveLocation hands back is
// already in the wire form ParseFetchUrl gives it, so the target fetched next is that URL's own,
// byte for byte, for the characters a request target cannot hold raw, relative and absolute,
// in the path and in the query; a valid %XX stays as it came.
TEST(FetchUrlTest, ARedirectsTargetIsTheOneItsLocationNames) {
  FetchUrl base;
  std::string error;
  ASSERT_EQ(ParseFetchUrl("http://web01/docs/a.doc", base, error), HTTPDOWNLOAD_OK);
  struct Case {
    const char* location;
    const char* target;  // the target sent to the redirect's host
  };
  // A backslash is an ordinary character here, not a separator: "b\c.doc" replaces the last
  // segment of the base as one name and gives "/docs/b%5Cc.doc". In "/a%zz%4" neither "%" starts a
  // valid escape, so both become "%25".
  const Case cases[] = {
      {"/x\\y.doc", "/x%5Cy.doc"},
      {"b\\c.doc", "/docs/b%5Cc.doc"},
      {"/{b}.doc", "/%7Bb%7D.doc"},
      {"/a|b.doc", "/a%7Cb.doc"},
      {"/a^b.doc", "/a%5Eb.doc"},
      {"/100%.doc", "/100%25.doc"},
      {"/a%zz%4", "/a%25zz%254"},
      {"/a%41%7b.doc", "/a%41%7b.doc"},
      {"/a[1].doc", "/a%5B1%5D.doc"},
      {"/a\"<>`.doc", "/a%22%3C%3E%60.doc"},
      {"/q?x={1}|2^3\\%&y=%20", "/q?x=%7B1%7D%7C2%5E3%5C%25&y=%20"},
      {"http://web02/{c}?%", "/%7Bc%7D?%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string absolute;
    ASSERT_TRUE(ResolveLocation(base, c.location, absolute));
    // The table holds no host, so only the end of the absolute URL can be compared here; the exact
    // match on the target follows once it is parsed.
    EXPECT_TRUE(absolute.ends_with(c.target)) << absolute;
    FetchUrl next;
    ASSERT_EQ(ParseFetchUrl(absolute, next, error), HTTPDOWNLOAD_OK) << error;
    EXPECT_EQ(next.target, c.target);
    EXPECT_EQ(next.Text(), absolute);
  }
}

// A "?" with nothing after it is a query of its own: the redirect's target keeps it, whichever
// road the Location takes (absolute, scheme-relative, absolute-path, relative, query-only, the
// base's own when the Location is only a fragment), before a fragment too; the fragment goes.
TEST(FetchUrlTest, ARedirectKeepsAnEmptyQuery) {
  struct Case {
    const char* base;
    const char* location;
    const char* absolute;
  };
  // The base's query survives only when the Location has neither a path nor a query: "#x" keeps
  // "?x=1", while "b" drops even an empty "?". A "?" behind the "#" belongs to the fragment, so
  // "/a#x?" ends as "/a".
  const Case cases[] = {
      {"http://h/dir/page", "/a?", "http://h/a?"},
      {"http://h/dir/page", "/a?#x", "http://h/a?"},
      {"http://h/dir/page", "?", "http://h/dir/page?"},
      {"http://h/dir/page", "?#x", "http://h/dir/page?"},
      {"http://h/dir/page", "http://h2/p?", "http://h2/p?"},
      {"http://h/dir/page", "http://h2/p?#x", "http://h2/p?"},
      {"http://h/dir/page", "http://h2?", "http://h2/?"},
      {"http://h/dir/page", "//h2/p?", "http://h2/p?"},
      {"http://h/dir/page", "b?", "http://h/dir/b?"},
      {"http://h/dir/page", "../b?#", "http://h/b?"},
      {"http://h/dir/page?x=1", "?", "http://h/dir/page?"},
      {"http://h/dir/page?", "#x", "http://h/dir/page?"},
      {"http://h/dir/page?x=1", "#x", "http://h/dir/page?x=1"},
      // Neighbours: a query with something in it, none at all, a fragment alone, an escaped "?".
      {"http://h/dir/page", "/a?x", "http://h/a?x"},
      {"http://h/dir/page", "/a??", "http://h/a??"},
      {"http://h/dir/page", "/a?=", "http://h/a?="},
      {"http://h/dir/page", "/a", "http://h/a"},
      {"http://h/dir/page", "/a#x?", "http://h/a"},
      {"http://h/dir/page", "#x", "http://h/dir/page"},
      {"http://h/dir/page", "/a%3F", "http://h/a%3F"},
      {"http://h/dir/page?", "b", "http://h/dir/b"},
      {"http://h/dir/page?", "/a?x", "http://h/a?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    FetchUrl base;
    std::string error;
    ASSERT_EQ(ParseFetchUrl(c.base, base, error), HTTPDOWNLOAD_OK) << error;
    std::string absolute;
    ASSERT_TRUE(ResolveLocation(base, c.location, absolute));
    EXPECT_EQ(absolute, c.absolute);
    // An empty query must also survive ParseFetchUrl, or the "?" that ResolveLocation kept would
    // be lost on the next hop.
    FetchUrl next;
    ASSERT_EQ(ParseFetchUrl(absolute, next, error), HTTPDOWNLOAD_OK) << error;
    EXPECT_EQ(next.Text(), absolute);
  }
}

}  // namespace
