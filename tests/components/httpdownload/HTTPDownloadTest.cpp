// The HTTP download component against the test origin: what it fetches, refuses and sends where.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "abi/IHTTPCommunication.h"
#include "platform/com/ClassFactory.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/httporigin/HttpOrigin.h"

namespace {

namespace fs = std::filesystem;
using platform::com::Bstr;
using platform::com::ComPtr;
using quodeck::test::HttpOrigin;
using quodeck::test::OriginGate;
using quodeck::test::OriginReply;
using quodeck::test::OriginRequest;
using Scheme = HttpOrigin::Scheme;
using Host = HttpOrigin::Host;

Bstr W(const std::string& s) { return platform::com::Utf8ToUtf16(s); }
// A null Bstr reads as an empty string, so a comparison with "" cannot tell a null result from an
// empty one.
std::string N(const Bstr& b) { return b ? platform::com::Utf16ToUtf8(*b) : std::string(); }

// What one download left behind: its return values, then the last error and the redirect read from
// the component. The numbers start at -1 and hr at E_FAIL, so an output that the component never
// wrote cannot pass for a success.
struct Outcome {
  HRESULT hr = E_FAIL;
  LONG downloaded = -1;
  LONG flag = -1;
  LONG number = -1;
  std::string text;
  std::string redirect;
};

// Runs the component against a local origin, with a private download folder and a platform file of
// its own. Member order matters: origin_ is built from the path of originFiles_, and destruction
// runs backwards, so the component goes first and the origin goes before its folder.
class HTTPDownloadTest : public ::testing::Test {
 protected:
  // The origin starts before its CA file is written into the platform file, and the component is
  // created last, so it finds the configuration in place.
  void SetUp() override {
    ASSERT_TRUE(origin_.Start());
    TrustOrigin(true);
    ASSERT_EQ(platform::com::CreateInstance(CLSID_HTTPCommunication, component_), S_OK);
  }

  // Tests also call this, or rewrite the platform file themselves, after the component exists, and
  // expect the next download to go by the new content.
  void TrustOrigin(bool trust) {
    tree_.WritePlatformXml(trust ? "<platform><httpDownload><caFile>" + origin_.CaFile().string() +
                                       "</caFile></httpDownload></platform>"
                                 : "<platform/>");
  }

  std::string Url(const std::string& path, Host host = Host::kFirst, Scheme scheme = Scheme::kHttp) const {
    return origin_.Url(scheme, host, path);
  }

  // Runs one download to Target() and collects its outcome. GetLastError and GetRedirect describe
  // the component's latest download, so they are read at once, before another one can replace
  // their values. The checks are EXPECT because gtest's ASSERT macros need a function that returns
  // void. A max of 0 means no limit.
  Outcome Fetch(const std::string& url, LONG max = 0, IHTTPCommunication* component = nullptr) {
    if (component == nullptr) component = component_.Get();
    Outcome out;
    out.hr = component->Download(W(url), W(Target()), max, VARIANT_TRUE, &out.downloaded, &out.flag);
    Bstr text;
    EXPECT_EQ(component->GetLastError(&text, &out.number), S_OK);
    out.text = N(text);
    Bstr redirect;
    EXPECT_EQ(component->GetRedirect(&redirect), S_OK);
    out.redirect = N(redirect);
    return out;
  }

  // The path is the same for every fetch, so a later success overwrites an earlier file, and a
  // test that expects an empty folder must not have a success left in it.
  std::string Target() const { return downloads_ / "doc.bin"; }

  // What the download folder holds: the file of a success and nothing else (no temporary file).
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    // A directory iterator gives its entries in no fixed order, so compare the result with a list
    // of more than one name only after sorting it.
    for (const auto& entry : fs::directory_iterator(downloads_.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  quodeck::test::ComponentTree tree_;
  quodeck::test::TempDir downloads_{"httpdownload"};
  quodeck::test::TempDir originFiles_{"httporigin"};
  HttpOrigin origin_{originFiles_.path()};
  ComPtr<IHTTPCommunication> component_;
};

TEST_F(HTTPDownloadTest, ABodyIsWrittenWholeAndPrivate) {
  origin_.Serve("/docs/a.doc", OriginReply::Body("hello document"));
  // The https pass finds the file of the http pass at the same path, so it also covers replacing
  // an existing target.
  for (Scheme scheme : {Scheme::kHttp, Scheme::kHttps}) {
    const Outcome out = Fetch(Url("/docs/a.doc", Host::kFirst, scheme));
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.flag, 0) << out.text;
    EXPECT_EQ(out.downloaded, 14);
    EXPECT_EQ(out.number, 0);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.redirect, "");
    EXPECT_EQ(quodeck::test::ReadFileText(Target()), "hello document");
    // The file must be readable and writable by its owner alone (mode 0600). The mask drops
    // file-type bits and compares all permission bits, so an extra group or other bit fails the
    // test.
    EXPECT_EQ(fs::status(Target()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"doc.bin"});
  }
}

TEST_F(HTTPDownloadTest, OnlyHttpAndHttpsAreFetched) {
  // The ftp, gopher and dict addresses aim at the origin's own port, so a request sent by mistake
  // could reach it and spoil the check that it saw none.
  const std::string port = std::to_string(origin_.Port(Scheme::kHttp, Host::kFirst));
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "FILE://localhost/etc/hostname", "ftp://127.0.0.1:" + port + "/a",
                                 "gopher://127.0.0.1:" + port + "/_GET%20/a", "dict://127.0.0.1:" + port + "/x"}) {
    const Outcome out = Fetch(url);
    // A refused address is still an S_OK call: the failure shows in the flag and in the last error
    // number, not in the HRESULT.
    EXPECT_EQ(out.hr, S_OK) << url;
    EXPECT_NE(out.flag, 0) << url;
    EXPECT_EQ(out.number, HTTPDOWNLOAD_BAD_SCHEME) << url;
  }
  for (const std::string& url : std::vector<std::string>{"", "127.0.0.1/a", "http://user:pw@127.0.0.1:" + port + "/a"}) {
    EXPECT_EQ(Fetch(url).number, HTTPDOWNLOAD_BAD_ARGUMENT) << url;
  }
  EXPECT_TRUE(origin_.Requests().empty());
  EXPECT_TRUE(FolderEntries().empty());
}

TEST_F(HTTPDownloadTest, ARedirectIsReportedAbsoluteAndNotFollowed) {
  struct Case {
    int status;
    std::string location;
    std::string expected;
  };
  // The expected values are absolute even where the Location is relative. The "//" case takes its
  // scheme from the request, which was http, while its port is that of the https listener;
  // replace(0, 5, "http") therefore swaps the "https" of the built URL. The component only reports
  // file and gopher targets here, it does not judge them.
  const std::vector<Case> cases = {
      {302, "next.doc", Url("/from/next.doc")},
      {301, "/to/b.doc", Url("/to/b.doc")},
      {303, Url("/to/c.doc", Host::kSecond), Url("/to/c.doc", Host::kSecond)},
      {307, "//127.0.0.2:" + std::to_string(origin_.Port(Scheme::kHttps, Host::kSecond)) + "/d.doc",
       Url("/d.doc", Host::kSecond, Scheme::kHttps).replace(0, 5, "http")},
      {308, "file:///etc/passwd", "file:///etc/passwd"},
      {302, "gopher://127.0.0.1:70/_x", "gopher://127.0.0.1:70/_x"},
  };
  for (const Case& c : cases) {
    origin_.Serve("/from/r", OriginReply::Redirect(c.status, c.location));
    const Outcome out = Fetch(Url("/from/r"), 100);
    EXPECT_EQ(out.hr, S_OK) << c.location;
    // For the component a redirect is a success without a body: flag 0, 0 bytes and no file. The
    // caller tells it from a finished download by the redirect text.
    EXPECT_EQ(out.flag, 0) << c.location << ": " << out.text;
    EXPECT_EQ(out.downloaded, 0);
    EXPECT_EQ(out.redirect, c.expected);
    EXPECT_TRUE(FolderEntries().empty()) << c.location;
  }
  // Nothing but the redirecting path was asked for: the component followed none.
  EXPECT_EQ(origin_.Requests().size(), origin_.Requests("/from/r").size());

  // A target of another scheme, handed back by the caller, is refused like any other.
  origin_.Serve("/from/r", OriginReply::Redirect(302, "file:///etc/passwd"));
  const Outcome redirected = Fetch(Url("/from/r"));
  EXPECT_EQ(Fetch(redirected.redirect).number, HTTPDOWNLOAD_BAD_SCHEME);
  // A redirect without a target is a failure, and the next answer clears the last target.
  origin_.Serve("/from/r", OriginReply::Status(302));
  const Outcome bare = Fetch(Url("/from/r"));
  EXPECT_EQ(bare.number, HTTPDOWNLOAD_HTTP_STATUS);
  EXPECT_EQ(bare.redirect, "");
}

TEST_F(HTTPDownloadTest, CredentialsGoOnlyToTheDocumentsHostAndOwnHeadersOnlyToThisServer) {
  const std::string document = Url("/doc");
  origin_.Serve("/doc", OriginReply::Redirect(302, Url("/elsewhere", Host::kSecond)));
  origin_.Serve("/elsewhere", OriginReply::Body("x"));
  origin_.Serve("/again", OriginReply::Body("y"));
  // The cookie is set together with an address, which names the host it belongs to. SetHeader
  // takes no address, so the component itself has to decide for each header name which hosts may
  // see it.
  ASSERT_EQ(component_->SetCookie(W(document), W("session=abc")), S_OK);
  ASSERT_EQ(component_->SetHeader(W("Authorization"), W("Basic dXNlcjpwdw==")), S_OK);
  ASSERT_EQ(component_->SetHeader(W("ZB_A"), W("opaque-token")), S_OK);
  ASSERT_EQ(component_->SetHeader(W("ZB_PID"), W("4242")), S_OK);
  ASSERT_EQ(component_->SetHeader(W("ZB_ID"), W("{guid}")), S_OK);

  const Outcome first = Fetch(document);
  ASSERT_EQ(first.flag, 0) << first.text;
  // The reported target is on the second host; the next fetch uses it as given, the way a caller
  // follows a redirect.
  ASSERT_EQ(first.redirect, Url("/elsewhere", Host::kSecond));
  const Outcome second = Fetch(first.redirect);
  ASSERT_EQ(second.flag, 0) << second.text;
  // Back on the document's host (another path, the same service): everything goes again.
  ASSERT_EQ(Fetch(Url("/again")).flag, 0);
  // The document's host over another scheme and port is another service: no credentials.
  ASSERT_EQ(Fetch(Url("/again", Host::kFirst, Scheme::kHttps)).flag, 0);

  const std::vector<OriginRequest> atDocument = origin_.Requests("/doc");
  const std::vector<OriginRequest> atOther = origin_.Requests("/elsewhere");
  const std::vector<OriginRequest> again = origin_.Requests("/again");
  // The sizes are asserted first because the checks below index into these lists. "/again" was
  // fetched twice, over http and then over https, so index 0 is the http request and index 1 the
  // https one.
  ASSERT_EQ(atDocument.size(), 1u);
  ASSERT_EQ(atOther.size(), 1u);
  ASSERT_EQ(again.size(), 2u);
  for (const OriginRequest* own : {&atDocument[0], &again[0]}) {
    EXPECT_EQ(own->Header("Cookie"), "session=abc");
    EXPECT_EQ(own->Header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(own->Header("ZB_A"), "opaque-token");
    EXPECT_EQ(own->Header("ZB_PID"), "4242");
    EXPECT_EQ(own->Header("ZB_ID"), "{guid}");
  }
  // The second host is neither the document's host nor this server, so it gets neither the
  // credentials nor ZB_A and ZB_PID. ZB_ID is not held back and arrives there too.
  for (const char* name : {"Cookie", "Authorization", "ZB_A", "ZB_PID"}) {
    EXPECT_FALSE(atOther[0].Has(name)) << name;
  }
  EXPECT_EQ(atOther[0].Header("ZB_ID"), "{guid}");
  EXPECT_EQ(again[1].scheme, "https");
  // Host name alone is not enough for credentials: this request went to the same host, but with
  // another scheme and port.
  EXPECT_FALSE(again[1].Has("Cookie"));
  EXPECT_FALSE(again[1].Has("Authorization"));
  EXPECT_EQ(again[1].Header("ZB_A"), "opaque-token");  // still this server
}

TEST_F(HTTPDownloadTest, ANameOfThisServerGetsTheOwnHeaders) {
  origin_.Serve("/doc", OriginReply::Body("x"));
  ASSERT_EQ(component_->SetHeader(W("ZB_A"), W("opaque-token")), S_OK);
  // The address is built by hand because the test needs the name "localhost" where Url() would
  // give the origin's address. It uses plain http, so the certificate, which does not cover that
  // name, plays no part.
  const Outcome out = Fetch("http://localhost:" + std::to_string(origin_.Port(Scheme::kHttp, Host::kFirst)) + "/doc");
  ASSERT_EQ(out.flag, 0) << out.text;
  ASSERT_EQ(origin_.Requests("/doc").size(), 1u);
  EXPECT_EQ(origin_.Requests("/doc")[0].Header("ZB_A"), "opaque-token");
}

TEST_F(HTTPDownloadTest, ACookieGoesOnlyToTheHostItWasSetFor) {
  origin_.Serve("/doc", OriginReply::Body("x"));
  // The cookie belongs to the second host while the fetch goes to the first, so the request must
  // succeed and carry no cookie at all.
  ASSERT_EQ(component_->SetCookie(W(Url("/doc", Host::kSecond)), W("session=abc")), S_OK);
  ASSERT_EQ(Fetch(Url("/doc")).flag, 0);
  ASSERT_EQ(origin_.Requests("/doc").size(), 1u);
  EXPECT_FALSE(origin_.Requests("/doc")[0].Has("Cookie"));
}

TEST_F(HTTPDownloadTest, ASecondSetHeaderReplacesTheValueAndBadHeadersAreRefused) {
  origin_.Serve("/doc", OriginReply::Body("x"));
  ASSERT_EQ(component_->SetHeader(W("ZB_ID"), W("first")), S_OK);
  // Header names are compared without regard to case, so this call replaces the value "first"
  // instead of adding a second header.
  ASSERT_EQ(component_->SetHeader(W("zb_id"), W("second")), S_OK);
  // Refused are a line break in the value, which would start a header of its own, names that are
  // empty or hold a blank or a colon, and Host and Content-Length, which callers may not set.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Bad", "a\r\nInjected: yes"}, {"X Bad", "v"}, {"", "v"}, {"Host", "evil"}, {"Content-Length", "0"},
           {"X-Bad:", "v"}}) {
    EXPECT_EQ(component_->SetHeader(W(name), W(value)), E_INVALIDARG) << name;
  }
  EXPECT_EQ(component_->SetHeader(Bstr(), W("v")), E_INVALIDARG);
  EXPECT_EQ(component_->SetCookie(W("ftp://127.0.0.1/"), W("a=b")), E_INVALIDARG);
  EXPECT_EQ(component_->SetCookie(W(Url("/doc")), W("a=b\r\nX: y")), E_INVALIDARG);
  // The refused calls must leave nothing behind: this fetch still works and sends only what was
  // accepted.
  ASSERT_EQ(Fetch(Url("/doc")).flag, 0);
  const OriginRequest seen = origin_.Requests("/doc").at(0);
  int ids = 0;
  // The raw list is counted, since a lookup by name would not show that the header was sent twice.
  // Either spelling of the name is accepted.
  for (const auto& [name, value] : seen.headers) {
    if (name == "ZB_ID" || name == "zb_id") ++ids;
  }
  EXPECT_EQ(ids, 1);
  EXPECT_EQ(seen.Header("ZB_ID"), "second");
  EXPECT_FALSE(seen.Has("Injected"));
}

TEST_F(HTTPDownloadTest, TheLimitHoldsWhileReceivingWhateverTheLengthSays) {
  const LONG limit = 1000;
  const std::string atLimit(limit, 'a');
  const std::string over(limit + 1, 'b');
  const std::string farOver(limit * 40, 'c');
  struct Case {
    const char* name;
    OriginReply reply;
    LONG max;
    LONG number;
  };
  // The limit counts received bytes as well as the announced length: 40,000 bytes announced as 10
  // are too large, and so is a 5-byte body announced as 1001. A body of 16 bytes announced as 10
  // stays under the limit but contradicts its length, so it is a transport error, as is the length
  // "3x". Zero and negative limits mean none.
  const std::vector<Case> cases = {
      {"at the limit", OriginReply::Body(atLimit), limit, HTTPDOWNLOAD_OK},
      {"one over", OriginReply::Body(over), limit, HTTPDOWNLOAD_TOO_LARGE},
      {"chunked at the limit", OriginReply::Body(atLimit).Chunked(100), limit, HTTPDOWNLOAD_OK},
      {"chunked one over", OriginReply::Body(over).Chunked(100), limit, HTTPDOWNLOAD_TOO_LARGE},
      {"chunked far over", OriginReply::Body(farOver).Chunked(4096), limit, HTTPDOWNLOAD_TOO_LARGE},
      {"a length under the limit, a body over it", OriginReply::Body(farOver).Announcing(10), limit,
       HTTPDOWNLOAD_TOO_LARGE},
      {"a length above the limit", OriginReply::Body("small").Announcing(limit + 1), limit, HTTPDOWNLOAD_TOO_LARGE},
      {"a length under the body, both under the limit", OriginReply::Body("0123456789abcdef").Announcing(10), limit,
       HTTPDOWNLOAD_TRANSPORT},
      {"a malformed length",
       [] {
         OriginReply reply = OriginReply::Body("abc");
         reply.headers.emplace_back("Content-Length", "3x");
         return reply;
       }(),
       limit, HTTPDOWNLOAD_TRANSPORT},
      {"no limit given", OriginReply::Body(farOver), 0, HTTPDOWNLOAD_OK},
      {"a negative limit is none", OriginReply::Body(farOver), -5, HTTPDOWNLOAD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that succeeded leaves its file behind, which would break the empty-folder check of
    // the next failing case. Removing a file that is not there is no error.
    fs::remove(Target());
    origin_.Serve("/doc", c.reply);
    const Outcome out = Fetch(Url("/doc"), c.max);
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.number, c.number) << out.text;
    if (c.number == HTTPDOWNLOAD_OK) {
      EXPECT_EQ(out.flag, 0);
      // The count is compared with the served body, not with the announced length or the limit;
      // without a limit it is the full 40,000.
      EXPECT_EQ(out.downloaded, static_cast<LONG>(c.reply.body.size()));
      EXPECT_EQ(quodeck::test::ReadFileText(Target()), c.reply.body);
    } else {
      EXPECT_NE(out.flag, 0);
      EXPECT_TRUE(FolderEntries().empty());
    }
  }
}

TEST_F(HTTPDownloadTest, AFailureLeavesNoFile) {
  origin_.Serve("/gone", OriginReply::Status(404, "not here"));
  origin_.Serve("/broken", OriginReply::Status(500, "oops"));
  origin_.Serve("/doc", OriginReply::Body("x"));
  struct Case {
    std::string url;
    LONG number;
  };
  // The origin answers the first two with an error status, and their bodies must not be saved. The
  // other two get no answer: the connection to port 1 is expected to fail, and names under
  // ".invalid" are reserved so that they never resolve.
  const std::vector<Case> cases = {
      {Url("/gone"), HTTPDOWNLOAD_HTTP_STATUS},
      {Url("/broken"), HTTPDOWNLOAD_HTTP_STATUS},
      {"http://127.0.0.1:1/doc", HTTPDOWNLOAD_TRANSPORT},
      {"http://no-such-host.invalid/doc", HTTPDOWNLOAD_TRANSPORT},
  };
  for (const Case& c : cases) {
    const Outcome out = Fetch(c.url);
    EXPECT_NE(out.flag, 0) << c.url;
    EXPECT_EQ(out.number, c.number) << c.url;
    EXPECT_FALSE(out.text.empty());
    EXPECT_TRUE(FolderEntries().empty()) << c.url;
  }
  // A folder that does not exist: nothing fetched, nothing written.
  LONG downloaded = -1;
  // The flag starts at 0, the success value, so the check below passes only if the component
  // really wrote a failure into it.
  LONG flag = 0;
  EXPECT_EQ(component_->Download(W(Url("/doc")), W(downloads_ / "missing/doc.bin"), 0, VARIANT_TRUE,
                                 &downloaded, &flag),
            S_OK);
  EXPECT_NE(flag, 0);
  Bstr text;
  LONG number = 0;
  component_->GetLastError(&text, &number);
  EXPECT_EQ(number, HTTPDOWNLOAD_FILE);
  // An empty target path is a bad argument, whereas a path into a missing folder is a file error.
  EXPECT_EQ(component_->Download(W(Url("/doc")), W(""), 0, VARIANT_TRUE, &downloaded, &flag), S_OK);
  component_->GetLastError(&text, &number);
  EXPECT_EQ(number, HTTPDOWNLOAD_BAD_ARGUMENT);
  // A null output pointer leaves no place to report the result, so this mistake is answered by the
  // HRESULT itself.
  EXPECT_EQ(component_->Download(W(Url("/doc")), W(Target()), 0, VARIANT_TRUE, nullptr, &flag),
            E_POINTER);
}

TEST_F(HTTPDownloadTest, ACertificateThatIsNotTrustedOrNotForTheHostIsRefused) {
  origin_.Serve("/doc", OriginReply::Body("secret"));
  const std::string port = std::to_string(origin_.Port(Scheme::kHttps, Host::kFirst));
  // The origin's certificate names its addresses, not "localhost".
  const Outcome wrongName = Fetch("https://localhost:" + port + "/doc");
  EXPECT_EQ(wrongName.number, HTTPDOWNLOAD_TRANSPORT) << wrongName.text;
  TrustOrigin(false);  // the system store does not know the test CA
  // The address is one the certificate names, so a missing trust in its issuer is the only reason
  // left for this refusal.
  const Outcome untrusted = Fetch(Url("/doc", Host::kFirst, Scheme::kHttps));
  EXPECT_EQ(untrusted.number, HTTPDOWNLOAD_TRANSPORT) << untrusted.text;
  EXPECT_TRUE(FolderEntries().empty());
  // Both connections must fail before a request is sent, so neither a path nor a header reaches a
  // server that has not proved who it is.
  EXPECT_TRUE(origin_.Requests("/doc").empty());
}

// A document's address reaches its server as it was given: every valid escape stays as it is
// (an escaped "?" of a file name never becomes a query, "%2F" is no separator, "%25" no stray
// "%"), what may not stand raw in a request target is escaped, the query keeps its text, and the
// fragment is never sent.
TEST_F(HTTPDownloadTest, AnAddressReachesItsServerAsGiven) {
  struct Case {
    const char* what;
    std::string given;   // what follows the origin's authority in the address
    std::string target;  // the request target the origin saw
  };
  // In these literals a "\x" escape runs on for as long as hex digits follow: "\x01y" ends at the
  // "y", but a letter from a to f in that place would be swallowed. The last case has no path at
  // all, so the target becomes "/" once the fragment is gone.
  const Case cases[] = {
      {"an escaped question mark", "/a/a9.txt%3Fpassword%3DMKA09", "/a/a9.txt%3Fpassword%3DMKA09"},
      {"a fragment", "/a/a7.txt#password=MKA07", "/a/a7.txt"},
      {"an escaped number sign", "/a/C%23%20notes.txt", "/a/C%23%20notes.txt"},
      {"an escaped slash", "/a/b%2Fc.txt", "/a/b%2Fc.txt"},
      {"an escaped percent", "/a/100%25.txt", "/a/100%25.txt"},
      {"escapes in lower case and of plain letters", "/a/%7e%41%2f.txt", "/a/%7e%41%2f.txt"},
      {"blanks and non-ASCII bytes", "/sites/my docs/r\xC3\xA9sum\xC3\xA9.doc", "/sites/my%20docs/r%C3%A9sum%C3%A9.doc"},
      {"characters a target cannot hold raw", "/a/\"<>\\^`{|}.txt", "/a/%22%3C%3E%5C%5E%60%7B%7C%7D.txt"},
      {"controls", std::string("/a/t\tx\x01y\x7F.txt"), "/a/t%09x%01y%7F.txt"},
      {"a stray percent", "/a/100%.txt", "/a/100%25.txt"},
      {"a percent before one hex digit", "/a/x%2", "/a/x%252"},
      {"a percent before no hex digit", "/a/%zz.txt", "/a/%25zz.txt"},
      {"the characters a path may hold", "/a/-._~!$&'()*+,;=:@.txt", "/a/-._~!$&'()*+,;=:@.txt"},
      {"a query as given", "/d/x.aspx?id=a b&k=%41&q=%3F?x=/y", "/d/x.aspx?id=a%20b&k=%41&q=%3F?x=/y"},
      {"a query and a fragment", "/d/x.aspx?p=1#password=MKA07", "/d/x.aspx?p=1"},
      {"a question mark inside the fragment", "/d/a.txt#part?password=MKA07", "/d/a.txt"},
      {"a fragment alone", "#password=MKA07", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The origin is given the path without its query: "/d/x.aspx?p=1" is served as "/d/x.aspx".
    // Without a "?", find returns npos and substr keeps the whole target; an escaped "%3F" does
    // not count as one.
    origin_.Serve(c.target.substr(0, c.target.find('?')), OriginReply::Body("x"));
    const std::size_t before = origin_.Requests().size();
    const Outcome out = Fetch(Url(c.given));
    EXPECT_EQ(out.flag, 0) << out.text;
    // Exactly one new request must have arrived, or back() below would show the target of an
    // earlier case.
    ASSERT_EQ(origin_.Requests().size(), before + 1);
    EXPECT_EQ(origin_.Requests().back().target, c.target);
  }
}

// A redirect's target is sent by the same rule on the next hop: its escapes stay, what must be
// escaped is, an empty query keeps its "?", and its fragment is dropped (the redirect the
// component reports holds none).
TEST_F(HTTPDownloadTest, ARedirectsTargetReachesItsServerAsGiven) {
  struct Case {
    std::string location;
    std::string target;  // the request target the origin saw on the next hop
  };
  const Case cases[] = {
      {"/to/a9.txt%3Fpassword%3DMKA09", "/to/a9.txt%3Fpassword%3DMKA09"},
      {"/to/a7.txt#password=MKA07", "/to/a7.txt"},
      {"next%2Fx.txt", "/from/next%2Fx.txt"},
      {"/to/100%25 b.txt", "/to/100%25%20b.txt"},
      {"/to/q.aspx?k=%3F&v=a%26b#password=MKA07", "/to/q.aspx?k=%3F&v=a%26b"},
      {Url("/to/full%23.txt#x", Host::kSecond), "/to/full%23.txt"},
      {"/to/empty.txt?", "/to/empty.txt?"},
      {"/to/empty.txt?#password=MKA07", "/to/empty.txt?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    origin_.Serve("/from/r", OriginReply::Redirect(302, c.location));
    // The next hop is served under the expected target's path, again without the query.
    origin_.Serve(c.target.substr(0, c.target.find('?')), OriginReply::Body("x"));
    const Outcome hop = Fetch(Url("/from/r"));
    ASSERT_EQ(hop.flag, 0) << hop.text;
    EXPECT_EQ(hop.redirect.find('#'), std::string::npos) << hop.redirect;
    const std::size_t before = origin_.Requests().size();
    // The reported redirect goes back in unchanged, so this covers both steps together: resolving
    // the Location and parsing the result again must not escape anything twice.
    const Outcome next = Fetch(hop.redirect);
    EXPECT_EQ(next.flag, 0) << next.text;
    ASSERT_EQ(origin_.Requests().size(), before + 1);
    EXPECT_EQ(origin_.Requests().back().target, c.target);
  }
}

TEST_F(HTTPDownloadTest, AProxyFromTheEnvironmentIsNotUsed) {
  origin_.Serve("/doc", OriginReply::Body("direct"));
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  // Both variables point to port 1, where no proxy is expected to answer, so a download that went
  // through them would fail instead of reaching the origin.
  const Outcome plain = Fetch(Url("/doc", Host::kSecond));
  const Outcome tls = Fetch(Url("/doc", Host::kSecond, Scheme::kHttps));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  // The results are checked only after the variables are removed: the environment belongs to the
  // whole process and would otherwise carry over into later tests.
  EXPECT_EQ(plain.flag, 0) << plain.text;
  EXPECT_EQ(tls.flag, 0) << tls.text;
}

// A server that accepts and then stays silent holds a download no longer than the low-speed time
// (<lowSpeedTime> of <httpDownload>; 1 s here): the download ends with the transport error and
// leaves no file, long before the server would answer (its gate lets it answer after 30 s).
TEST_F(HTTPDownloadTest, ASilentServerEndsTheDownloadAfterTheLowSpeedTime) {
  // The platform file is written as a whole, so the CA file has to be named again next to the new
  // setting.
  tree_.WritePlatformXml("<platform><httpDownload><caFile>" + origin_.CaFile().string() +
                         "</caFile><lowSpeedTime>1</lowSpeedTime></httpDownload></platform>");
  auto gate = std::make_shared<OriginGate>();
  origin_.Serve("/silent", OriginReply::Body("late").HeldBy(gate));
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = Fetch(Url("/silent"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The gate opens only after the time is taken, so the late answer cannot have ended the
  // download, and the origin is no longer held while the checks run.
  gate->Open();
  EXPECT_NE(out.flag, 0);
  EXPECT_EQ(out.number, HTTPDOWNLOAD_TRANSPORT) << out.text;
  EXPECT_TRUE(FolderEntries().empty());
  // 25 s lies under both the gate's 30 s and the default low-speed time of 30 s, so neither of
  // these can pass for the configured 1 s.
  EXPECT_LT(took, std::chrono::seconds(25)) << "the download waited for the silent server";
}

// A server that drips its answer (two bytes, then a second's pause, and so on) stays above a
// byte a second but under the rate a real transfer keeps: the download fails with the download's
// error after the low-speed time (1 s here) and leaves no file, under the default rate and a
// configured one. Bad rates take the default.
TEST_F(HTTPDownloadTest, ADrippingServerEndsTheDownloadUnderTheLowSpeedLimit) {
  struct Case {
    const char* name;
    const char* limit;  // <lowSpeedLimit>; null: none
    const char* path;
    HTTPDownloadError expected;
  };
  // 120 bytes in chunks of 2 with a pause of 1 s make 60 chunks, about a minute at 2 bytes a
  // second. Left alone the answer would complete and count as a success, so a failure can come
  // only from the rate check.
  origin_.Serve("/drip", OriginReply::Body(std::string(120, 'd')).Chunked(2, std::chrono::milliseconds(1000)));
  // 2 bytes a second is under the configured 100. A limit of 0 taken literally could never be
  // undercut and would let the drip finish, which is why it has to fall back to the default like
  // the text "fast".
  const Case cases[] = {
      {"default rate", nullptr, "/drip", HTTPDOWNLOAD_TRANSPORT},
      {"configured rate", "100", "/drip", HTTPDOWNLOAD_TRANSPORT},
      {"not a number", "fast", "/drip", HTTPDOWNLOAD_TRANSPORT},
      {"zero", "0", "/drip", HTTPDOWNLOAD_TRANSPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null limit leaves the element out altogether, which is a different case from an element
    // with an unusable value.
    const std::string limit = c.limit != nullptr ? std::string("<lowSpeedLimit>") + c.limit + "</lowSpeedLimit>" : "";
    tree_.WritePlatformXml("<platform><httpDownload><caFile>" + origin_.CaFile().string() + "</caFile>" + limit +
                           "<lowSpeedTime>1</lowSpeedTime></httpDownload></platform>");
    const Outcome out = Fetch(Url(c.path));
    EXPECT_NE(out.flag, 0);
    EXPECT_EQ(out.number, c.expected) << out.text;
    EXPECT_TRUE(FolderEntries().empty());
  }
}

// The caller's stop check ends a download that waits for a silent server at once, without the
// low-speed time (30 s by default): HTTPDOWNLOAD_STOPPED, no file. A removed check stops nothing.
TEST_F(HTTPDownloadTest, TheStopCheckEndsAWaitingDownloadPromptly) {
  auto gate = std::make_shared<OriginGate>();
  origin_.Serve("/held", OriginReply::Body("late").HeldBy(gate));
  // The flag is written by the test's thread and read by the check while the download runs on
  // another thread, so it must be atomic. It also has to outlive the download, because the check
  // holds only its address.
  std::atomic<bool> stop{false};
  // A lambda without captures converts to a plain function pointer; its state travels separately
  // as the const void* that the check is called with.
  const HTTPDownloadStopCheck check{
      [](const void* flag) -> LONG { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }, &stop};
  ASSERT_EQ(component_->SetStopCheck(check), S_OK);
  // Fetch blocks until the download ends, so it runs on its own thread. The test must not use the
  // component again until fetched.get() has returned.
  auto fetched = std::async(std::launch::async, [this] { return Fetch(Url("/held")); });
  // The server has the request (and stays silent): then the request ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waiting for the request makes sure that the stop meets a download already waiting for its
  // answer, not one still starting. The deadline keeps the loop from running forever if no request
  // comes.
  while (origin_.Requests("/held").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is EXPECT, not ASSERT: an early return would destroy the future, whose destructor waits
  // for the download, before the stop flag is set or the gate opened.
  EXPECT_EQ(origin_.Requests("/held").size(), 1u);
  stop.store(true);
  // 20 s is shorter than the default low-speed time, so ending within it shows that the check did
  // it. The gate opens afterwards, which lets get() return even when the check had no effect.
  const bool ended = fetched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  gate->Open();
  const Outcome out = fetched.get();
  EXPECT_TRUE(ended) << "the download went on after its stop check said stop";
  EXPECT_NE(out.flag, 0);
  EXPECT_EQ(out.number, HTTPDOWNLOAD_STOPPED) << out.text;
  EXPECT_TRUE(FolderEntries().empty());

  // A null function removes the check. The stop flag is still true, so a check left in force would
  // end the next download as well.
  ASSERT_EQ(component_->SetStopCheck(HTTPDownloadStopCheck{nullptr, &stop}), S_OK);
  origin_.Serve("/doc", OriginReply::Body("direct"));
  const Outcome after = Fetch(Url("/doc"));
  EXPECT_EQ(after.flag, 0) << after.text;
}

}  // namespace
