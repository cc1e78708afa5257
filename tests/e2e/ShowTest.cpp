// The viewer's commands after a view, end to end over isapi-host on the product tree of
// ViewsTree.h: the built extension and handler library, the text engine (".txt", ".png")
// and the scripted engine (".qdp", its folders enciphered: setting 62 on for engine 3).
// Folders are registered for alice by her own views; the show command serves their files at the
// addresses the host maps ("<folder>/cmd/show/file/<cache id>/<file>"), as a browser sends
// them (no criterion header: the tree links criterion -1). Also cancel, close, print and
// GetFile ("vdir/images/" of the module folder).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/auth/BasicCredentials.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using quodeck::test::CallsOf;
using quodeck::test::EngineScript;
using quodeck::test::HttpOrigin;
using quodeck::test::OriginGate;
using quodeck::test::OriginReply;
using quodeck::test::ReadFileText;
using quodeck::test::host::CurlAnswer;

constexpr const char* kNoCache =
    "Pragma: no-cache\r\nCache-control: no-cache\r\nCache-control: must-revalidate\r\nCache-control: max-age=0\r\n"
    "Cache-control: no-store\r\nCache-control: private\r\nCache-control: proxy-revalidate\r\nCache-control: s-maxage=0\r\n";
constexpr const char* kAccessDenied = "You are not allowed to open documents from this server.";
constexpr const char* kSecret = "OUTSIDE-SECRET-7f3a";
constexpr const char* kExplorer = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";
// The cookie of the browser's mail session: the password proof (szSdfhbsd) is bound to it.
const std::string kCookie = "Cookie: sessionid=5f0c2a; cadata=\"show-session\"";

std::string Escape(const std::string& text) { return e2e::EscapeQueryValue(text); }

// The answer page's error marker: "(<number> - 0x<sub>)" (page numbers are on in the tree).
std::string Marker(int number) { return "(" + std::to_string(number) + " - 0x"; }

::testing::AssertionResult AnsweredError(const CurlAnswer& answer, int number) {
  if (answer.error.empty() && answer.status == 200 && answer.body.find(Marker(number)) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not error " << number << ": " << answer.status << " " << answer.error << " "
                                       << answer.headers << answer.body.substr(0, 600);
}

// `headers` without the lines the host adds last, "Server:" (as IIS does) and then
// "X-Content-Type-Options: nosniff": what the extension sent. Headers without both are returned
// as they are, so an answer that lacks the host's lines fails the comparison.
std::string ExtensionHeaders(const std::string& headers) {
  const std::string hostTail = "\r\nX-Content-Type-Options: nosniff\r\n\r\n";
  const std::size_t server = headers.rfind("\r\nServer: ");
  if (server == std::string::npos) return headers;
  const std::size_t end = headers.find("\r\n", server + 2);
  if (end == std::string::npos || headers.compare(end, std::string::npos, hostTail) != 0) return headers;
  return headers.substr(0, server) + "\r\n\r\n";
}

// The show's answer of a file: the exact status line, the Content-Type that starts with `type`,
// the Content-Length of the body, the no-cache block unless `cacheAllowed`, nothing else (but
// the host's Server line).
::testing::AssertionResult Served(const CurlAnswer& answer, const std::string& type, bool cacheAllowed = false) {
  const std::string typeLine = "HTTP/1.1 200 OK\r\nContent-Type: ";
  const std::size_t typeEnd = answer.headers.find("\r\n", typeLine.size());
  const std::string sentType = typeEnd == std::string::npos ? std::string() : answer.headers.substr(typeLine.size(), typeEnd - typeLine.size());
  const std::string expected = typeLine + sentType + "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                               "\r\n" + (cacheAllowed ? "" : kNoCache) + "\r\n";
  if (!answer.error.empty() || sentType.rfind(type, 0) != 0 || ExtensionHeaders(answer.headers) != expected) {
    return ::testing::AssertionFailure() << "not served as " << type << (cacheAllowed ? " (cache allowed)" : "") << ": "
                                         << answer.error << "\n" << answer.headers << answer.body.substr(0, 600);
  }
  return ::testing::AssertionSuccess();
}

// A refused request that gave away nothing from outside: error 32 or 59, the access-denied
// page, or (for paths the host itself will not map) a 400 or 404 of the host.
::testing::AssertionResult RefusedWithoutLeak(const CurlAnswer& answer) {
  if (answer.body.find(kSecret) != std::string::npos) {
    return ::testing::AssertionFailure() << "leaked: " << answer.headers << answer.body.substr(0, 600);
  }
  const bool refused = answer.error.empty() &&
                       ((answer.status == 200 && (answer.body.find(Marker(32)) != std::string::npos ||
                                                  answer.body.find(Marker(59)) != std::string::npos ||
                                                  answer.body.find(kAccessDenied) != std::string::npos)) ||
                        answer.status == 400 || answer.status == 404);
  if (refused) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not refused: " << answer.status << " " << answer.error << " "
                                       << answer.headers << answer.body.substr(0, 600);
}

// The path of `url` below the host ("http://127.0.0.1:<port>/X-Quodeck/..." -> "/X-Quodeck/...").
std::string PathOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(path);
}

// The show address of `rest` (cache id, "/", the file) with the query `query`.
std::string ShowPath(const std::string& rest, const std::string& query = {}) {
  return std::string(e2e::kFolder) + "/cmd/show/file/" + rest + (query.empty() ? "" : "?" + query);
}

class ShowTest : public e2e::ProductTreeTest {
 protected:
  static void SetUpTestSuite() {
    e2e::ViewsTreeOptions options;
    options.encipherScripted = true;
    options.linkUnmarked = true;
    StartSuite(options);
    if (!error_.empty()) return;
    // More types the show's MIME check reads, as a registry holds them.
    for (const auto& [extension, type] : {std::pair{".mp3", "audio/mpeg"}, std::pair{".pdf", "application/pdf"},
                                          std::pair{".doc", "application/msword"}}) {
      platform::registry::SetContentType(extension, type);
    }
    // GetFile's folder, and a file beside it that no name may reach.
    const fs::path images = tree_->Tree().Root() / "Quodeck" / "vdir" / "images";
    fs::create_directories(images);
    std::ofstream(images / "zb_qdWinSizeN.js", std::ios::binary) << "var g_zbWinSize = 'N';\r\n";
    std::ofstream(images / "zb_qdContSec.js", std::ios::binary) << "function zbContSec() {\r\n\treturn '\xC3\xA9';\r\n}\r\n";
    std::ofstream(images.parent_path() / "secret.js", std::ios::binary) << kSecret;
    std::error_code ec;
    fs::create_symlink(images.parent_path() / "secret.js", images / "link.js", ec);
  }
  static void TearDownTestSuite() { StopSuite(); }

  // `user`'s view of the share document `name`; the converted page's address it leads to.
  static e2e::ShowAddress View(const std::string& name, const std::string& user = "alice",
                               const std::vector<std::string>& headers = {}) {
    const CurlAnswer answer = e2e::ViewShareDocument(*tree_, name, user, headers);
    const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
    EXPECT_TRUE(show.valid) << name << ": " << answer.status << " " << answer.body.substr(0, 600);
    return show;
  }
  // alice's view of a new scripted document `stem<n>.qdp` that the engine converts by `script`.
  struct Scripted {
    std::string name;
    e2e::ShowAddress show;
  };
  static Scripted ViewScripted(const std::string& stem, const EngineScript& script) {
    Scripted scripted;
    scripted.name = NewDocument(stem, e2e::kScriptedExtension, stem + " document\n");
    engine_->SetScript(script, scripted.name);
    scripted.show = View(scripted.name);
    return scripted;
  }
  // GET as a browser does (no criterion header).
  static CurlAnswer Get(const std::string& path, const std::string& user = "alice",
                        const std::vector<std::string>& headers = {}) {
    return tree_->Get(path, user, headers);
  }
  // GET as alice with exactly `agent` and her Basic credentials.
  static CurlAnswer GetWithAgent(const std::string& path, const std::string& agent) {
    quodeck::test::host::CurlClient client;
    return client.GetWith(tree_->Port(), path,
                          {agent, "Authorization: Basic " +
                                      ::host::auth::EncodeBase64(std::string("alice:") + e2e::kAlicePassword)});
  }
  // The folder of the converted page of `show` on disk.
  static fs::path FolderOf(const e2e::ShowAddress& show) {
    const fs::path page = e2e::PageFile(*tree_, show);
    EXPECT_FALSE(page.empty()) << show.url;
    return page.parent_path();
  }
};

// alice's page, picture and a style sheet of her folder are served with the exact status line,
// their types and the no-cache block; bob gets 59 for her cache id.
TEST_F(ShowTest, ServesTheUsersPagePictureAndStyleSheet) {
  const e2e::ShowAddress show = View(NewDocument("served", "txt", "served sample text\n"));
  ASSERT_TRUE(show.valid);
  const CurlAnswer page = Get(PathOf(show.url));
  EXPECT_TRUE(Served(page, "text/html"));
  EXPECT_NE(page.body.find("served sample text"), std::string::npos) << page.body;

  const fs::path folder = FolderOf(show);
  std::ofstream(folder / "style.css", std::ios::binary) << "p { color: #123456; }\n";
  const CurlAnswer style = Get(ShowPath(show.cacheId + "/" + show.folder + "/style.css"));
  EXPECT_TRUE(Served(style, "text/css"));
  EXPECT_EQ(style.body, "p { color: #123456; }\n");

  // The picture's page names its copy of the picture by its show address.
  const e2e::ShowAddress picture = View("picture.png");
  ASSERT_TRUE(picture.valid);
  const CurlAnswer picturePage = Get(PathOf(picture.url));
  EXPECT_TRUE(Served(picturePage, "text/html"));
  std::smatch image;
  ASSERT_TRUE(std::regex_search(picturePage.body, image, std::regex("<img src=\"([^\"]+)\""))) << picturePage.body;
  const CurlAnswer png = Get(PathOf(image[1]));
  EXPECT_TRUE(Served(png, "image/png"));
  EXPECT_EQ(png.body, ReadFileText(tree_->ShareRoot() / "picture.png"));

  EXPECT_TRUE(AnsweredError(Get(PathOf(show.url), "bob"), 59));
  EXPECT_TRUE(AnsweredError(Get(PathOf(image[1]), "bob"), 59));
}

// Types: application/ types are refused; text and image types only without CMC245=1, audio
// and video only with it, and then without the no-cache block.
TEST_F(ShowTest, ServesOnlyTheAllowedTypes) {
  const e2e::ShowAddress show = View(NewDocument("types", "txt", "types\n"));
  ASSERT_TRUE(show.valid);
  const fs::path folder = FolderOf(show);
  for (const char* name : {"file.pdf", "file.doc", "song.mp3"}) std::ofstream(folder / name) << "bytes of " << name;
  fs::copy_file(tree_->ShareRoot() / "picture.png", folder / "image.png", fs::copy_options::overwrite_existing);
  struct Row {
    const char* file;
    const char* cmc245;
    const char* type;  // empty: refused with 32
  };
  const Row rows[] = {
      {"file.pdf", nullptr, ""},      {"file.doc", nullptr, ""},      {"file.pdf", "1", ""},
      {"image.png", nullptr, "image/png"}, {"image.png", "0", "image/png"}, {"image.png", "1", ""},
      {"song.mp3", nullptr, ""},      {"song.mp3", "1", "audio/mpeg"},
      {"types", nullptr, ""},  // no extension
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " CMC245=" + (row.cmc245 ? row.cmc245 : "-"));
    const std::string file = row.file == std::string("types") ? show.page : row.file;
    const CurlAnswer answer =
        Get(ShowPath(show.cacheId + "/" + show.folder + "/" + file, row.cmc245 ? std::string("CMC245=") + row.cmc245 : ""));
    if (*row.type == '\0') {
      EXPECT_TRUE(AnsweredError(answer, 32));
    } else {
      const bool cacheAllowed = row.cmc245 != nullptr && std::string(row.cmc245) == "1";
      EXPECT_TRUE(Served(answer, row.type, cacheAllowed));
      EXPECT_EQ(answer.body, ReadFileText(folder / file));
    }
  }
}

// A folder the conversion enciphered (setting 62 of the scripted engine) is served plain.
TEST_F(ShowTest, ServesAnEncipheredFolderDeciphered) {
  EngineScript script;
  script.page = "<html><body><p>deciphered for alice</p></body></html>";
  const e2e::ShowAddress show = ViewScripted("cipher", script).show;
  ASSERT_TRUE(show.valid);
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(ReadFileText(page).find("deciphered for alice"), std::string::npos) << "stored plain";
  const CurlAnswer answer = Get(PathOf(show.url));
  EXPECT_TRUE(Served(answer, "text/html"));
  EXPECT_NE(answer.body.find("<p>deciphered for alice</p>"), std::string::npos) << answer.body;
}

// cp2lta3 that leaves the entry's converted folder, by any spelling, gets 32, 59 or the
// access-denied page and no byte from outside: the hash folder above it, the temporary folder,
// a link out, another conversion's folder of the same message (bob's view of her document).
TEST_F(ShowTest, NoShowAddressReachesOutsideTheConvertedFolder) {
  const std::string name = NewDocument("traversal", "txt", "traversal document\n");
  const e2e::ShowAddress show = View(name);
  const e2e::ShowAddress bobs = View(name, "bob");
  ASSERT_TRUE(show.valid && bobs.valid);
  const fs::path folder = FolderOf(show);
  const fs::path hash = folder.parent_path();
  ASSERT_EQ(FolderOf(bobs).parent_path(), hash) << "bob's conversion is not of the same message";
  std::ofstream(hash / "secret.htm") << kSecret;
  std::ofstream(hash.parent_path() / "secret.htm") << kSecret;
  std::ofstream(FolderOf(bobs) / "bob.htm") << kSecret;
  std::error_code ec;
  fs::create_symlink(hash / "secret.htm", folder / "link.htm", ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string id = show.cacheId;
  const std::string in = id + "/" + show.folder + "/";
  const std::string rows[] = {
      id + "/secret.htm",                     // the hash folder itself
      in + "../secret.htm",
      in + "../../secret.htm",
      in + "%2e%2e/secret.htm",
      in + "%2E%2E/%2e%2e/secret.htm",
      in + "%252e%252e/secret.htm",
      in + "..%5csecret.htm",
      in + "..%5c..%5csecret.htm",
      in + "link.htm%00.htm",
      in + "%00/../secret.htm",
      in + "COM1.htm",
      id + "/COM1",
      id + "/%2F" + (hash / "secret.htm").relative_path().string(),
      id + "/" + (hash / "secret.htm").string().substr(1),  // "<id>//<absolute path>" after the slash
      in + "link.htm",
      id + "/" + bobs.folder + "/bob.htm",
      id + "/" + bobs.folder + "/" + bobs.page + ".htm",
  };
  for (const std::string& rest : rows) {
    SCOPED_TRACE(rest);
    const CurlAnswer answer = Get(ShowPath(rest));
    EXPECT_TRUE(RefusedWithoutLeak(answer));
    EXPECT_EQ(answer.body.find("traversal document"), std::string::npos) << "bob's page served to alice";
  }
}

// A protected document's Print_Page.htm needs the session's password proof: none or a wrong one
// gets 68; with it the page is served.
TEST_F(ShowTest, AProtectedPrintPageNeedsThePasswordProof) {
  const std::string name = NewDocument("protected", e2e::kScriptedExtension, "protected document\n");
  EngineScript script;
  script.mode = EngineScript::Mode::kProtected;
  script.password = "Print me";
  script.page = "<html><body><p>protected print page</p></body></html>";
  engine_->SetScript(script, name);
  const std::vector<std::string> headers = {kCookie};
  const CurlAnswer posted = tree_->Post(e2e::ShareViewPath(name), "alice", "txtPwd=Print+me", e2e::CriterionAnd(headers));
  const e2e::ShowAddress show = e2e::ShowAddressIn(posted.body);
  ASSERT_TRUE(show.valid) << posted.body;
  ASSERT_FALSE(show.proof.empty()) << show.url;
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty());
  // The same bytes as the converted page (enciphered alike): the print page of this folder.
  fs::copy_file(page, page.parent_path() / "Print_Page.htm", fs::copy_options::overwrite_existing);
  const std::string print = show.cacheId + "/" + show.folder + "/Print_Page.htm";
  EXPECT_TRUE(AnsweredError(Get(ShowPath(print), "alice", headers), 68));
  EXPECT_TRUE(AnsweredError(Get(ShowPath(print, "szSdfhbsd=0123456789abcdef"), "alice", headers), 68));
  EXPECT_TRUE(AnsweredError(Get(ShowPath(print, "szSdfhbsd=" + show.proof)), 68)) << "the proof without its session";
  const CurlAnswer served = Get(ShowPath(print, "szSdfhbsd=" + show.proof), "alice", headers);
  EXPECT_TRUE(Served(served, "text/html"));
  EXPECT_NE(served.body.find("protected print page"), std::string::npos) << served.body;
}

// A cancel names the view by the view's own parameters. bob's identical cancel of alice's
// download answers 42 and changes nothing; alice's own answers 42 and her view ends without a
// conversion.
TEST_F(ShowTest, OnlyTheUsersOwnCancelStopsHerView) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "alice cancels" : "bob cancels");
    static int count = 0;
    const std::string name = "cancel" + std::to_string(++count) + "." + e2e::kScriptedExtension;
    const std::string path = "/docs/" + name;
    auto gate = std::make_shared<OriginGate>();
    tree_->Origin().Serve(path, OriginReply::Body("web document " + name + "\n").HeldBy(gate));
    const std::string url = tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, path);
    const std::string query = "&tt=wss&fn=" + e2e::Base64QueryValue(name) + "&URL=" + e2e::Base64QueryValue(url);
    const std::string folder = e2e::kFolder;
    auto view = std::async(std::launch::async, [&] {
      return tree_->Get(folder + "/Quodeck.srf?cmd=viewattachment" + query, "alice", e2e::CriterionAnd({}));
    });
    bool fetched = false;
    for (int i = 0; i < 2500 && !fetched; ++i) {
      fetched = !tree_->Origin().Requests(path).empty();
      if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    if (!fetched) {
      gate->Open();
      view.get();
      FAIL() << "the download of " << name << " did not start";
    }
    const CurlAnswer cancel =
        tree_->Get(folder + "/Quodeck.srf?cmd=cancelattachment" + query, own ? "alice" : "bob", e2e::CriterionAnd({}));
    gate->Open();
    EXPECT_EQ(cancel.status, 200);
    EXPECT_NE(cancel.body.find("window.close();"), std::string::npos) << cancel.body;
    const CurlAnswer answer = view.get();
    if (own) {
      EXPECT_FALSE(e2e::ShowAddressIn(answer.body).valid) << answer.body;
      EXPECT_TRUE(CallsFor(name, "Convert").empty());
    } else {
      EXPECT_TRUE(e2e::ShowAddressIn(answer.body).valid) << answer.body;
      EXPECT_EQ(CallsFor(name, "Convert").size(), 1u);
    }
  }
}

// Close withdraws alice's cache id: her next show of the folder gets 59.
TEST_F(ShowTest, CloseWithdrawsTheCacheId) {
  const e2e::ShowAddress show = View(NewDocument("close", "txt", "closed document\n"));
  ASSERT_TRUE(show.valid);
  EXPECT_TRUE(Served(Get(PathOf(show.url)), "text/html"));
  const CurlAnswer closed = Get(std::string(e2e::kFolder) + "/zbmo/close.html?" + show.cacheId);
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_NE(closed.body.find("window.close();"), std::string::npos) << closed.body;
  EXPECT_TRUE(AnsweredError(Get(PathOf(show.url)), 59));
}

// The print of a listed folder reaches the handler, which prints it through the engine; bob's
// print of her folder gets 59 and prints nothing.
TEST_F(ShowTest, PrintOfAListedFolderReachesTheHandler) {
  const e2e::ShowAddress show = ViewScripted("print", EngineScript{}).show;
  ASSERT_TRUE(show.valid);
  // The print's engine object is told the page, not the document: the default script answers.
  EngineScript script;
  script.printBody = "<p>printed by the scripted engine</p>";
  engine_->SetScript(script);
  const std::string print = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=print&Eng=3&path=" + Escape(show.url);
  const std::size_t prints = CallsOf(engine_->Calls(), "Print").size();
  EXPECT_TRUE(AnsweredError(Get(print, "bob"), 59));
  EXPECT_EQ(CallsOf(engine_->Calls(), "Print").size(), prints);
  const CurlAnswer printed = Get(print);
  EXPECT_EQ(printed.status, 200) << printed.body;
  EXPECT_NE(printed.body.find("printed by the scripted engine"), std::string::npos) << printed.body;
  EXPECT_EQ(CallsOf(engine_->Calls(), "Print").size(), prints + 1);
}

// GetFile sends a file of vdir/images byte for byte (to a browser that is not Internet Explorer,
// always zb_qdWinSizeN.js), nothing for a missing file, and nothing from outside the folder.
TEST_F(ShowTest, GetFileSendsTheScriptFileOfTheImagesFolder) {
  const fs::path images = tree_->Tree().Root() / "Quodeck" / "vdir" / "images";
  const std::string getFile = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=GetFile&JF37M=";
  struct Row {
    const char* agent;
    const char* name;
    const char* sent;  // file of vdir/images; empty: an empty answer
  };
  const Row rows[] = {
      {kExplorer, "zb_qdContSec.js", "zb_qdContSec.js"},
      {kExplorer, "zb_qdWinSizeN.js", "zb_qdWinSizeN.js"},
      {kFirefox, "zb_qdContSec.js", "zb_qdWinSizeN.js"},
      {kExplorer, "missing.js", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.agent) + " " + row.name);
    const CurlAnswer answer = GetWithAgent(getFile + row.name, row.agent);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    if (*row.sent == '\0') {
      EXPECT_EQ(answer.body, "");
      continue;
    }
    const std::string bytes = ReadFileText(images / row.sent);
    EXPECT_EQ(ExtensionHeaders(answer.headers), std::string("HTTP/1.1 200 OK\r\n") + kNoCache +
                                  "Content-Type: application/x-javascript\r\nContent-Length: " +
                                  std::to_string(bytes.size()) + "\r\n\r\n");
    EXPECT_EQ(answer.body, bytes);
    // The folder the host serves as kFolder + "/images/": one folder for both.
    EXPECT_EQ(Get(std::string(e2e::kFolder) + "/images/" + row.sent).body, bytes);
  }
  const std::string outside = (images.parent_path() / "secret.js").string();
  for (const std::string& name : {std::string("../secret.js"), std::string("%2e%2e/secret.js"),
                                  std::string("%252e%252e/secret.js"), std::string("..%5Csecret.js"),
                                  std::string("secret.js%00"), std::string("link.js%00"), std::string("COM1"),
                                  Escape(outside), std::string("link.js")}) {
    SCOPED_TRACE(name);
    const CurlAnswer answer = GetWithAgent(getFile + name, kExplorer);
    EXPECT_TRUE(answer.body.empty() || RefusedWithoutLeak(answer)) << answer.body;
    EXPECT_EQ(answer.body.find(kSecret), std::string::npos);
  }
}

}  // namespace
