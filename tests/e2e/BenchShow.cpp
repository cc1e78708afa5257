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
//
// ShowBench.DISABLED_ServeDirectoryUsers is the server side of scripts/bench-show-users.sh: the
// same tree with the Basic logins of the users file, as the default tree has them, and two of its
// users: carol, whom the directory knows (her entry carries the SID the host gives her, as the
// default tree's "quodeck" does), and erin, added to the users file as the operator's
// --set-password does and unknown to the directory. The same document is converted for each.
// Beside port it writes:
//   known-path, known-headers, known-status      carol's show (as show-path, show-headers and
//   unknown-path, unknown-headers, unknown-status    show-status above), and erin's
//   directory-uri, directory-manager, directory-manager-password-file
//                  the tree's slapd and who may read its connection count (cn=Monitor)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/auth/BasicCredentials.h"
#include "host/auth/UsersFile.h"
#include "tests/e2e/HandlerE2E.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A page of some 8 KB of text, as a short letter converts to.
std::string BenchDocument() {
  std::string text;
  for (int line = 0; text.size() < 8000; ++line) {
    text += "Line " + std::to_string(line) + " of the benchmark document, plain words for the text engine.\n";
  }
  return text;
}

// Serves until the script creates "<dir>/stop".
void ServeUntilStopped(e2e::ViewsTree& tree, const fs::path& dir) {
  while (!fs::exists(dir / "stop")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tree.Stop();
  e2e::ViewsTree::ForgetProcessLogging();
}

TEST(ShowBench, DISABLED_Serve) {
  const char* benchDir = std::getenv("QD_BENCH_DIR");
  ASSERT_NE(benchDir, nullptr) << "QD_BENCH_DIR names the folder the script reads";
  const fs::path dir = benchDir;
  e2e::ViewsTree tree;
  ASSERT_TRUE(e2e::StartProductTree(tree)) << tree.Error();

  std::ofstream(tree.ShareRoot() / "bench.txt") << BenchDocument();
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

  ServeUntilStopped(tree, dir);
}

TEST(ShowBench, DISABLED_ServeDirectoryUsers) {
  const char* benchDir = std::getenv("QD_BENCH_DIR");
  ASSERT_NE(benchDir, nullptr) << "QD_BENCH_DIR names the folder the script reads";
  const fs::path dir = benchDir;
  constexpr const char* kKnown = "carol";
  constexpr const char* kUnknown = "erin";
  const std::string passwords[] = {"Carol-Bench-1", "Erin-Bench-2"};

  // The users file as the operator's command writes it (few iterations: the host keeps a good
  // login for a while anyway).
  e2e::ViewsTree tree;
  const fs::path users = tree.Tree().Var() / "users";
  std::string error;
  ASSERT_TRUE(host::auth::SetUsersFilePassword(users.string(), kKnown, passwords[0], error, 1000)) << error;
  ASSERT_TRUE(host::auth::SetUsersFilePassword(users.string(), kUnknown, passwords[1], error, 1000)) << error;
  e2e::ViewsTreeOptions options;
  options.usersFile = users;
  options.shareUsers = {std::string("QUODECK\\") + kKnown, std::string("QUODECK\\") + kUnknown};
  ASSERT_TRUE(e2e::StartProductTree(tree, options)) << tree.Error();
  const std::vector<std::uint8_t> sid = host::auth::UsersFileSid("QUODECK", kKnown).ToBinary();
  ASSERT_TRUE(tree.Directory().AddLdif(
      std::string("dn: CN=Carol Bench,CN=Users,DC=quodeck,DC=test\nobjectClass: user\ncn: Carol Bench\n") +
      "sAMAccountName: " + kKnown + "\nobjectCategory: person\nobjectSid:: " +
      host::auth::EncodeBase64(std::string(sid.begin(), sid.end())) + "\nmsExchUserCulture: en-US\n"))
      << tree.Directory().Error();

  std::ofstream(tree.ShareRoot() / "bench.txt") << BenchDocument();
  const char* roles[] = {"known", "unknown"};
  const char* names[] = {kKnown, kUnknown};
  for (int i = 0; i < 2; ++i) {
    const std::string authorization =
        "Authorization: Basic " + host::auth::EncodeBase64(std::string(names[i]) + ":" + passwords[i]);
    const e2e::ShowAddress show =
        e2e::ShowAddressIn(e2e::ViewShareDocument(tree, "bench.txt", "", {authorization}).body);
    ASSERT_TRUE(show.valid) << names[i];
    const std::size_t cut = show.url.find("/cmd/show/file/");
    ASSERT_NE(cut, std::string::npos) << show.url;
    const std::string showPath = std::string(e2e::kFolder) + show.url.substr(cut);
    const std::vector<std::string> headers =
        e2e::CriterionAnd({authorization, "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"});
    std::string headerLines;
    for (const std::string& header : headers) headerLines += header + "\n";
    const quodeck::test::host::CurlAnswer once = tree.Get(showPath, "", headers);
    WriteText(dir / (std::string(roles[i]) + "-path"), showPath);
    WriteText(dir / (std::string(roles[i]) + "-headers"), headerLines);
    WriteText(dir / (std::string(roles[i]) + "-status"), std::to_string(once.status));
    WriteText(dir / (std::string(roles[i]) + "-body"), once.body);
  }
  WriteText(dir / "directory-uri", tree.Directory().Uri());
  WriteText(dir / "directory-manager", tree.Directory().ManagerDn());
  WriteText(dir / "directory-manager-password-file", (tree.Directory().Folder() / "manager.pw").string());
  WriteText(dir / "port", std::to_string(tree.Port()));
  ServeUntilStopped(tree, dir);
}

}  // namespace
