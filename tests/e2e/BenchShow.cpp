// The show benchmark's server side (scripts/bench-show.sh; a disabled test, never run by ctest):
// the e2e product tree (isapi-host, no filter, the built extension and handler library) with
// one share document converted for alice, so that its first page is registered for her. It
// writes into $QD_BENCH_DIR what the script's load generator needs and then serves until the
// script creates "$QD_BENCH_DIR/stop":
//   port           the host's port
//   show-path      the page's show-file path (below the host root, query included)
//   show-headers   one request header a line: alice's Basic credentials, the criterion a filter
//                  would set, a browser's User-Agent
//   show-status    the status of one show of the page before the run, and show-body its body
//   static-path    the path of the same stored page in the host's site root (static, anonymous)
//   page-file      that stored page, for the script's nginx
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/auth/BasicCredentials.h"
#include "tests/e2e/HandlerE2E.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ShowBench, DISABLED_Serve) {
  const char* benchDir = std::getenv("QD_BENCH_DIR");
  ASSERT_NE(benchDir, nullptr) << "QD_BENCH_DIR names the folder the script reads";
  const fs::path dir = benchDir;
  e2e::ViewsTree tree;
  ASSERT_TRUE(e2e::StartProductTree(tree)) << tree.Error();

  // A page of some 8 KB of text, as a short letter converts to.
  std::string text;
  for (int line = 0; text.size() < 8000; ++line) {
    text += "Line " + std::to_string(line) + " of the benchmark document, plain words for the text engine.\n";
  }
  std::ofstream(tree.ShareRoot() / "bench.txt") << text;
  const e2e::ShowAddress show = e2e::ShowAddressIn(e2e::ViewShareDocument(tree, "bench.txt", "alice").body);
  ASSERT_TRUE(show.valid);
  const std::size_t cut = show.url.find("/cmd/show/file/");
  ASSERT_NE(cut, std::string::npos) << show.url;
  const std::string showPath = std::string(e2e::kFolder) + show.url.substr(cut);
  const fs::path page = e2e::PageFile(tree, show);
  ASSERT_FALSE(page.empty()) << "no stored page for " << show.url;

  const fs::path www = tree.Host().Dir().path() / "www";
  fs::copy_file(page, www / "page.htm", fs::copy_options::overwrite_existing);
  const std::vector<std::string> headers = e2e::CriterionAnd(
      {"Authorization: Basic " + host::auth::EncodeBase64(std::string("alice:") + e2e::kAlicePassword),
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"});
  std::string headerLines;
  for (const std::string& header : headers) headerLines += header + "\n";
  const quodeck::test::host::CurlAnswer once = tree.Get(showPath, "alice", e2e::CriterionAnd({}));

  WriteText(dir / "show-path", showPath);
  WriteText(dir / "show-headers", headerLines);
  WriteText(dir / "show-status", std::to_string(once.status));
  WriteText(dir / "show-body", once.body);
  WriteText(dir / "static-path", "/page.htm");
  WriteText(dir / "page-file", page.string());
  WriteText(dir / "port", std::to_string(tree.Port()));

  while (!fs::exists(dir / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

}  // namespace
