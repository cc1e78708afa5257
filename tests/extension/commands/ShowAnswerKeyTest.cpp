// The key of a page's finished answer: two requests with one key must get one answer. Each case
// changes one input of a base request; over every stored page with markers, no two cases may
// share a key while their answers differ, and every input the post-processing reads is in the key.
#include "extension/commands/ShowAnswerKey.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/commands/PagePostProcess.h"
#include "tests/extension/commands/PageFixture.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/files/TempDir.h"

namespace {

using quodeck::extension::CheckFile;
using quodeck::extension::ShowAnswerKey;
using quodeck::test::ViewRequest;

std::string StoredPage(const std::string& name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/commands/golden/post/" + name);
}

// Make hands each request a pointer to the fixture's settings_, so a test can change a setting
// between two calls and see what that does to the key.
class ShowAnswerKeyTest : public quodeck::test::PageFixture {
 protected:
  ShowAnswerKeyTest() : PageFixture(quodeck::test::PostProcessSettings()) {}

  // The defaults are the base request, and a case edits its own copy. Some edits search the
  // default query for literal pieces such as "thm=dark&"; without that piece find gives npos and
  // replace throws std::out_of_range.
  struct Variant {
    const char* what;
    std::string user = "QUODECK\\alice";
    std::string query = "bld=15.0.847.32&thm=dark&prexp=1&aid=AAMk&mid=BBQ2&m65l64x=alice@quodeck.test&Eng=2";
    std::string path = "/var/Temp/hash/out/page.htm";
    std::string status = "HTTP/1.1 200 OK\r\n";
    std::string type = "text/html";
    bool noCache = true;
    // A do-nothing function rather than an empty one: Make calls it unconditionally, and an empty
    // std::function would throw std::bad_function_call.
    std::function<void(ViewRequest&)> change = [](ViewRequest&) {};
  };

  struct Made {
    std::string key;
    std::string answer;
  };

  Made Make(const Variant& v, const std::string& page) {
    ViewRequest request(&settings_, v.user, v.query);
    request.fake.variables["SERVER_NAME"] = "mail.quodeck.test";
    request.fake.variables["SERVER_PORT"] = "443";
    request.info->m_nEngineID = 2;
    // Runs after the defaults above so that a case can override them, such as engine 1 for 2 or
    // port 8443 for 443.
    v.change(request);
    Made made;
    made.key = ShowAnswerKey(*request.info, v.path, v.status, v.type, v.noCache);
    std::string response = v.status + "Content-Type: " + v.type + "\r\nContent-Length: " + std::to_string(page.size()) +
                           "\r\n" + (v.noCache ? "Pragma: no-cache\r\n" : "") + "\r\n";
    // Must be read before the page is appended, as it marks the first body byte. With HTTP/1.1,
    // text/html, no-cache and a 1000-byte page the head takes 17 + 25 + 22 + 18 + 2 = 84 bytes, so
    // the body starts at 84.
    const std::size_t bodyOffset = response.size();
    response += page;
    EXPECT_TRUE(CheckFile(*request.info, response, bodyOffset));
    made.answer = response;
    return made;
  }
};

TEST_F(ShowAnswerKeyTest, RequestsWithOneKeyGetOneAnswerAndEveryInputIsInTheKey) {
  std::vector<Variant> variants;
  auto add = [&](const char* what, std::function<void(Variant&)> edit) {
    Variant v;
    v.what = what;
    edit(v);
    variants.push_back(std::move(v));
  };
  add("the base request", [](Variant&) {});
  add("another user", [](Variant& v) { v.user = "QUODECK\\bob"; });
  add("another file", [](Variant& v) { v.path = "/var/Temp/hash/out/Page_2.htm"; });
  add("HTTP/1.0", [](Variant& v) { v.status = "HTTP/1.0 200 OK\r\n"; });
  add("caching allowed", [](Variant& v) { v.noCache = false; });
  add("another content type", [](Variant& v) { v.type = "text/plain"; });
  add("another build", [](Variant& v) { v.query.replace(v.query.find("15.0"), 4, "16.0"); });
  add("no theme", [](Variant& v) { v.query.replace(v.query.find("thm=dark&"), 9, ""); });
  add("a password proof", [](Variant& v) { v.query += "&szSdfhbsd=AbC"; });
  add("printing", [](Variant& v) { v.query += "&prf=1"; });
  add("a page number", [](Variant& v) { v.query += "&T354r324e23=3"; });
  add("another mailbox", [](Variant& v) { v.query.replace(v.query.find("alice@"), 6, "bob@"); });
  add("another engine parameter", [](Variant& v) { v.query.replace(v.query.find("Eng=2"), 5, "Eng=1"); });
  add("another server name", [](Variant& v) {
    v.change = [](ViewRequest& r) { r.fake.variables["SERVER_NAME"] = "other.quodeck.test"; };
  });
  add("another port", [](Variant& v) { v.change = [](ViewRequest& r) { r.fake.variables["SERVER_PORT"] = "8443"; }; });
  add("HTTP", [](Variant& v) { v.change = [](ViewRequest& r) { r.fake.variables["HTTPS"] = "off"; }; });
  // HTTPS is off here as in the case before, so the front-end header alone tells the two apart; a
  // key that left it out would make them collide.
  add("a front end speaking HTTPS", [](Variant& v) {
    v.change = [](ViewRequest& r) {
      r.fake.variables["HTTPS"] = "off";
      r.fake.variables["HTTP_Front-End-HTTPS"] = "on";
    };
  });
  add("a trusted proxy URI", [](Variant& v) {
    v.change = [](ViewRequest& r) { r.info->m_strProxyURI = "https://front.quodeck.test/owa/"; };
  });
  add("Internet Explorer", [](Variant& v) {
    v.change = [](ViewRequest& r) {
      r.info->m_nSettingID = 1;
      r.info->m_bInternetExplorer = true;
    };
  });
  // The Internet Explorer and language cases use setting 1 too, so the browser flag and the
  // language id must be in the key to keep them apart from this one.
  add("the no-printing set", [](Variant& v) { v.change = [](ViewRequest& r) { r.info->m_nSettingID = 1; }; });
  add("the whole-PDF set", [](Variant& v) { v.change = [](ViewRequest& r) { r.info->m_nSettingID = 2; }; });
  add("another engine", [](Variant& v) { v.change = [](ViewRequest& r) { r.info->m_nEngineID = 1; }; });
  add("another language", [](Variant& v) {
    v.change = [](ViewRequest& r) {
      r.info->m_nSettingID = 1;
      r.info->m_wResourceLangID = 1033;
    };
  });

  for (const char* page : {"scripted.htm", "links.htm", "frameset.htm", "comments.htm", "nohead.htm"}) {
    SCOPED_TRACE(page);
    const std::string stored = StoredPage(page);
    // A fresh map for each page: the page text is no argument of ShowAnswerKey, so a variant's key
    // is expected to repeat from page to page.
    std::map<std::string, std::pair<std::string, const char*>> byKey;
    for (const Variant& v : variants) {
      const Made made = Make(v, stored);
      const auto [at, fresh] = byKey.emplace(made.key, std::make_pair(made.answer, v.what));
      // Stricter than comparing answers: a shared key fails even if this page gives both variants
      // the same bytes. The next check tells whether the answers differ as well.
      EXPECT_TRUE(fresh) << v.what << " has the key of " << at->second.second;
      if (!fresh) EXPECT_EQ(made.answer, at->second.first) << v.what << " and " << at->second.second;
    }
  }
}

TEST_F(ShowAnswerKeyTest, OneRequestAlwaysGivesOneKeyAndSettingsChangesChangeIt) {
  Variant v;
  v.what = "base";
  const std::string page = StoredPage("scripted.htm");
  const Made first = Make(v, page);
  // The second call builds a new ViewRequest, so a key that took in an object's address would fail
  // here.
  EXPECT_EQ(Make(v, page).key, first.key);
  // Flipped rather than set, so the check works whichever value the fixture starts with.
  settings_.m_bSSLOffloaded = !settings_.m_bSSLOffloaded;
  EXPECT_NE(Make(v, page).key, first.key) << "SSL offloading changes the links' scheme";
}

}  // namespace
