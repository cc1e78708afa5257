// The default install tree as the build lays it out (<build>/install), served as the run command
// serves it (host/main.cpp: the tree's own configuration, the filters, the logins of its users
// file), from a copy of its own on a free loopback port, so the test never touches the build's
// tree nor the run command's port. The host starts with the filter, which loads the example
// service worker its settings name; a request of the run command's user "quodeck" below /owa
// reaches that worker, and the viewer's requests get the criterion of the tree's criteria file,
// which the extension maps to settings set 0. The tree's host listens on 127.0.0.2: the filter
// serves no worker and no criterion to a request that arrives on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/auth/BasicCredentials.h"
#include "host/auth/BasicLogin.h"
#include "host/auth/UsersFile.h"
#include "host/config/HostConfig.h"
#include "host/isapi/FilterChain.h"
#include "host/isapi/IsapiHost.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "tests/e2e/DefaultTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/process/ChildProcess.h"
#include "tests/support/process/LoopbackPort.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "quodeck";
constexpr const char* kPassword = "Default-Tree-Pa55";
constexpr const char* kAgent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";

// The tree's copy for these tests (DefaultTree.h): the users file holds kUser with kPassword,
// or (without `withUsers`) is not there, so that the host makes it at its first start.
void CopyDefaultTree(const quodeck::test::TempDir& dir, const std::string& extraExtensions, int directoryPort,
                     bool withUsers = true) {
  const std::string error = quodeck::test::e2e::CopyDefaultTree(dir, extraExtensions, directoryPort,
                                                                withUsers ? kUser : "", kPassword);
  ASSERT_TRUE(error.empty()) << error;
}

using quodeck::test::e2e::ReplaceEvery;

// The first insertion string of every event the filter wrote so far.
std::vector<std::string> FilterEventTexts(const platform::eventlog::RecordingSink& sink) {
  std::vector<std::string> texts;
  for (const platform::eventlog::EventRecord& record : sink.Records()) {
    if (record.source == "Zorbane Tervalis" && !record.strings.empty()) texts.push_back(record.strings[0]);
  }
  return texts;
}

bool HasEventStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
  for (const std::string& text : texts) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The host of the copied tree, started once for the suite as host/main.cpp starts it.
class DefaultTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    events_ = new platform::eventlog::ScopedRecordingSink();
    dir_ = new quodeck::test::TempDir("defaulttree");
    // The test's own look at what an extension of this host sees: the test extension below
    // /owa/probe, which the worker's "/owa" rule takes too.
    const int directoryPort = quodeck::test::FreeLoopbackPort();
    ASSERT_NE(directoryPort, 0);
    CopyDefaultTree(*dir_,
                    std::string("<extension folder=\"/owa/probe\" path=\"") + QD_TEST_EXTENSION + "\"/>",
                    directoryPort);
    if (::testing::Test::HasFatalFailure()) return;
    // The tree's directory, started as the run command starts it.
    std::string error;
    directoryPid_ = quodeck::test::e2e::StartDefaultDirectory(Root(), error);
    ASSERT_GT(directoryPid_, 0) << error;

    std::shared_ptr<const host::config::HostConfig> config =
        host::config::LoadHostConfig(dir_->path() / "isapi-host.xml", error);
    ASSERT_TRUE(config) << error;
    previousRoot_ = new fs::path(platform::config::InstallRoot());
    platform::config::SetInstallRoot(config->installRoot);
    host::isapi::HostModules modules;
    modules.loadFilters = host::isapi::LoadFilterChain;
    modules.makeLogin = [](std::shared_ptr<const host::config::HostConfig> hostConfig, std::string& loginError) {
      return host::auth::MakeBasicLogin(std::move(hostConfig), loginError);
    };
    host_ = new host::isapi::IsapiHost(config, modules);
    started_ = host_->Start(error);
    ASSERT_TRUE(started_) << error;
    // The filter keeps its settings and its worker host until the process ends, as a web
    // server keeps a filter loaded: the host's unload at its stop would leave them unreachable.
    EXPECT_NE(::dlopen((Root() / "Tervalis/bin/x64/Tervalis.so").c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE),
              nullptr);
  }

  static void TearDownTestSuite() {
    if (host_ != nullptr) host_->Stop();
    delete host_;
    host_ = nullptr;
    if (previousRoot_ != nullptr) platform::config::SetInstallRoot(*previousRoot_);
    delete previousRoot_;
    previousRoot_ = nullptr;
    quodeck::test::e2e::StopDefaultDirectory(directoryPid_);
    directoryPid_ = 0;
    delete dir_;
    dir_ = nullptr;
    delete events_;
    events_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << "the default tree's host did not start";
    client_.SetServer("127.0.0.2");
  }

  // A browser's request of the run command's user.
  quodeck::test::host::CurlAnswer Get(const std::string& path) {
    return client_.GetWith(host_->Port(), path,
                           {kAgent, "Authorization: Basic " + host::auth::EncodeBase64(std::string(kUser) + ":" +
                                                                                      kPassword)});
  }

  static fs::path Root() { return dir_->path(); }

  static platform::eventlog::ScopedRecordingSink* events_;
  static quodeck::test::TempDir* dir_;
  static fs::path* previousRoot_;
  static host::isapi::IsapiHost* host_;
  static bool started_;
  static int directoryPid_;
  quodeck::test::host::CurlClient client_;
};

platform::eventlog::ScopedRecordingSink* DefaultTreeTest::events_ = nullptr;
quodeck::test::TempDir* DefaultTreeTest::dir_ = nullptr;
fs::path* DefaultTreeTest::previousRoot_ = nullptr;
host::isapi::IsapiHost* DefaultTreeTest::host_ = nullptr;
bool DefaultTreeTest::started_ = false;
int DefaultTreeTest::directoryPid_ = 0;

TEST_F(DefaultTreeTest, TheHostStartsWithTheFilterWhichLoadsTheExampleWorkerOfTheTree) {
  const std::vector<std::string> texts = FilterEventTexts(**events_);
  EXPECT_TRUE(HasEventStartingWith(texts, "Tervalis successfully initialized in App Pool"))
      << ::testing::PrintToString(texts);
  EXPECT_TRUE(HasEventStartingWith(texts, "Zorbane loaded and initialized SW SampleWorker, Version: "))
      << ::testing::PrintToString(texts);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
  }

  // The filter and the worker are the copy's own, by the paths its settings give.
  const std::string maps = quodeck::test::ReadFileText("/proc/self/maps");
  for (const char* library : {"Tervalis/bin/x64/Tervalis.so", "SampleWorker/bin/x64/SampleWorker.so"}) {
    EXPECT_NE(maps.find((Root() / library).string()), std::string::npos) << library;
  }

  // The host serves the site with the filter in place.
  const quodeck::test::host::CurlAnswer css = Get("/owa/X-Quodeck/Images/show.css");
  EXPECT_EQ(css.status, 200) << css.error;
}

TEST_F(DefaultTreeTest, AUserOfTheRunCommandReachesTheWorkerAndGetsTheCriterionOfSettingsSetZero) {
  // The worker answers its own path below /owa at pre-processing.
  const quodeck::test::host::CurlAnswer answer = Get("/owa/zbsample");
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "Sample worker answer\n");
  // Its own raw answer names its type for good, as every answer does.
  EXPECT_NE(answer.headers.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer.headers;

  // The criterion of every signed-in user, as the extension reads it (its raw headers).
  const quodeck::test::host::CurlAnswer raw = Get("/owa/probe/x.dll?do=var&name=ALL_RAW");
  EXPECT_EQ(raw.status, 200) << raw.error;
  EXPECT_NE(raw.body.find("ZB_CRITERIA: 1\r\n"), std::string::npos) << raw.body;
  // The handler reads it as the variable ZB_CRITERIA of the extension's request.
  for (const char* name : {"ZB_CRITERIA", "HTTP_ZB_CRITERIA"}) {
    const quodeck::test::host::CurlAnswer variable = Get(std::string("/owa/probe/x.dll?do=var&name=") + name);
    EXPECT_EQ(variable.body, std::string(name) + "=1|needed=2");
  }

  // The viewer maps it through the link criteria to settings set 0: a print of a page nobody
  // converted gets past the settings set (65 without one) to the security cache (59).
  const quodeck::test::host::CurlAnswer print =
      Get("/X-Quodeck/Quodeck.srf?cmd=print&Eng=0&path=/X-Quodeck/cmd/show/file/ab12/x.htm");
  EXPECT_NE(print.body.find("(59 - 0x0)"), std::string::npos) << print.body;
  EXPECT_EQ(print.body.find("(65 - 0x0)"), std::string::npos) << print.body;
}

}  // namespace

namespace {

// The share's documents are read through the tree's own directory: the webmail configuration of
// this server (QDMAIL) allows the sample share's server, so a view of the sample text goes on
// to its conversion (the wait page that leads to the converted page), not error 71.
TEST_F(DefaultTreeTest, ASampleDocumentIsViewedThroughTheTreesDirectory) {
  const quodeck::test::host::CurlAnswer view =
      Get("/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=cmVhZG1lLnR4dA%3D%3D"
          "&URL=ZmlsZTpcXHF1b2RlY2tcc2FtcGxlc1xyZWFkbWUudHh0");
  EXPECT_EQ(view.status, 200) << view.error;
  EXPECT_EQ(view.body.find("(71 - 0x0)"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find("/cmd/show/file/"), std::string::npos) << view.body;
}

// The site's folders serve their index pages: "/" the start page, "/owa/" the stand-in webmail
// page (with the example worker's script), "/owa" a redirect to it.
TEST_F(DefaultTreeTest, TheSiteAndTheWebmailFolderServeTheirIndexPages) {
  const quodeck::test::host::CurlAnswer start = Get("/");
  EXPECT_EQ(start.status, 200) << start.error;
  EXPECT_NE(start.body.find("href=\"/owa/\""), std::string::npos) << start.body;
  const quodeck::test::host::CurlAnswer webmail = Get("/owa/");
  EXPECT_EQ(webmail.status, 200) << webmail.error;
  EXPECT_NE(webmail.body.find("<!-- OwaPage = ReadMessage -->"), std::string::npos) << webmail.body;
  EXPECT_EQ(Get("/owa").status, 301);

  // The example worker added its script in front of "</head>", by its decorated address, which
  // the filter serves from the plain file.
  const std::string open = "<script type=\"text/javascript\" src=\"";
  const std::size_t script = webmail.body.find(open + "/owa/zbscripts/");
  ASSERT_NE(script, std::string::npos) << webmail.body;
  EXPECT_EQ(webmail.body.find("</head>", script), webmail.body.find("\"></script>", script) + 11) << webmail.body;
  const std::size_t srcBegin = script + open.size();
  const std::string src = webmail.body.substr(srcBegin, webmail.body.find('"', srcBegin) - srcBegin);
  EXPECT_NE(src.find("zb_viewer-links.js"), std::string::npos) << src;
  const quodeck::test::host::CurlAnswer js = Get(src);
  EXPECT_EQ(js.status, 200) << src;
  EXPECT_NE(js.body.find("data-share-path"), std::string::npos) << js.body;
}

}  // namespace

namespace {

// What a shell command writes to stdout (its stderr goes to the test's), and its exit status.
std::string RunShell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  status = ::pclose(pipe);
  return out;
}

// The README's example requests, as a reader would copy them: every indented line that starts
// with "curl" and asks the run command's address.
std::vector<std::string> ReadmeCurlExamples() {
  std::vector<std::string> examples;
  std::istringstream readme(quodeck::test::ReadFileText(fs::path(QD_SOURCE_DIR) / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("    curl ", 0) == 0 && line.find("http://127.0.0.2:8080/") != std::string::npos) {
      examples.push_back(line.substr(4));
    }
  }
  return examples;
}

// The README's curl example, run as written against the copied tree (its password and port in
// place of the placeholder and the run command's): the view of the sample text leads to the
// converted page, which shows the document under its own name.
TEST_F(DefaultTreeTest, TheReadmesCurlExampleViewsTheSampleTextUnderItsName) {
  const std::vector<std::string> examples = ReadmeCurlExamples();
  ASSERT_FALSE(examples.empty()) << "README.md holds no curl example of the run command's address";
  for (std::string command : examples) {
    SCOPED_TRACE(command);
    ASSERT_EQ(ReplaceEvery(command, "<password>", kPassword), 1u);
    ASSERT_EQ(ReplaceEvery(command, "http://127.0.0.2:8080/", "http://127.0.0.2:" + std::to_string(host_->Port()) + "/"),
              1u);
    int status = 0;
    const std::string page = RunShell(command + " --silent --show-error --max-time 60", status);
    ASSERT_EQ(status, 0) << page;
    // The wait page sends the browser on to the converted page (the handler's page after a
    // conversion, the extension's for a page converted before).
    std::string address;
    for (const char* send : {"window.location.href = '", "var zbAddress = '"}) {
      const std::size_t begin = page.find(send);
      if (begin == std::string::npos) continue;
      const std::size_t from = begin + std::strlen(send);
      address = page.substr(from, page.find('\'', from) - from);
    }
    const std::string origin = "http://127.0.0.2:" + std::to_string(host_->Port());
    if (address.rfind(origin, 0) == 0) address.erase(0, origin.size());
    ASSERT_NE(address.find("/cmd/show/file/"), std::string::npos) << address;
    const quodeck::test::host::CurlAnswer converted = Get(address);
    EXPECT_EQ(converted.status, 200) << converted.error;
    EXPECT_NE(converted.body.find("Quodeck sample share"), std::string::npos) << converted.body;
    EXPECT_NE(converted.body.find("<title>readme.txt</title>"), std::string::npos) << converted.body;
  }
}

// The README's lines for a user's own document (the "cp ~/report.docx" line and the two after it),
// with the user's document, the build's tree and the run command's port replaced by `document`,
// `root` and `port`; empty when the README holds no such lines.
std::string ReadmeOwnDocumentLines(const fs::path& document, const fs::path& root, int port) {
  std::istringstream readme(quodeck::test::ReadFileText(fs::path(QD_SOURCE_DIR) / "README.md"));
  std::string script;
  int left = 0;
  for (std::string line; std::getline(readme, line);) {
    if (left == 0 && line.rfind("    cp ~/report.docx ", 0) == 0) left = 3;
    if (left == 0) continue;
    if (line.rfind("    ", 0) != 0) return "";
    script += line.substr(4) + "\n";
    --left;
    if (left == 0) break;
  }
  if (left != 0 || script.empty()) return "";
  if (ReplaceEvery(script, "~/report.docx", document.string()) != 1) return "";
  if (ReplaceEvery(script, "build/default/install/", root.string() + "/") != 1) return "";
  if (ReplaceEvery(script, "http://127.0.0.2:8080/", "http://127.0.0.2:" + std::to_string(port) + "/") != 1) return "";
  return script;
}

// The README's way to view a user's own document, run as written (the document, the tree and
// the port in place of the build's): it copies the document into the sample share and prints a
// view address, which a logged-in user opens; the wait page leads to the document's converted
// first page under its own name.
TEST_F(DefaultTreeTest, TheReadmesOwnDocumentLinesCopyADocumentIntoTheShareAndViewIt) {
  quodeck::test::TempDir home("readmehome");
  const fs::path document = home.path() / "report.docx";
  fs::copy_file(Root() / "samples/letter.docx", document);
  const std::string script = ReadmeOwnDocumentLines(document, Root(), host_->Port());
  ASSERT_FALSE(script.empty()) << "README.md holds no lines that copy report.docx into the share";
  const fs::path scriptFile = home.path() / "own-document.sh";
  {
    std::ofstream out(scriptFile);
    out << script;
  }
  int status = 0;
  std::string address = RunShell("bash " + scriptFile.string(), status);
  ASSERT_EQ(status, 0) << address;
  ASSERT_TRUE(fs::exists(Root() / "samples/report.docx"));
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  const std::string origin = "http://127.0.0.2:" + std::to_string(host_->Port());
  ASSERT_EQ(address.rfind(origin, 0), 0u) << address;
  client_.SetTimeout(120);
  const quodeck::test::host::CurlAnswer wait = Get(address.substr(origin.size()));
  ASSERT_EQ(wait.status, 200) << wait.error;
  std::string converted;
  for (const char* send : {"window.location.href = '", "var zbAddress = '"}) {
    const std::size_t begin = wait.body.find(send);
    if (begin == std::string::npos) continue;
    const std::size_t from = begin + std::strlen(send);
    converted = wait.body.substr(from, wait.body.find('\'', from) - from);
  }
  if (converted.rfind(origin, 0) == 0) converted.erase(0, origin.size());
  ASSERT_NE(converted.find("/cmd/show/file/"), std::string::npos) << wait.body;
  const quodeck::test::host::CurlAnswer page = Get(converted);
  EXPECT_EQ(page.status, 200) << page.error;
  // The letter's own words (deploy/samples/letter.fodt), under the name it was copied as.
  EXPECT_NE(page.body.find("marigold lantern"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("report.docx"), std::string::npos) << page.body;
}

// Text as a regular expression that matches only itself.
std::string Literal(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The entries the reference's list of var/ names (docs/reference.md, "What the tree writes under
// var/": its first code block, a name at the start of a line, one indented below the folder
// above it, several separated by ", "), each as the regular expressions of its path's segments
// ("<...>" standing for any one name), with whether it is a folder ("/" at its end).
struct VarEntry {
  std::vector<std::regex> segments;
  bool folder = false;
};
std::vector<VarEntry> DocumentedVarEntries() {
  std::istringstream reference(quodeck::test::ReadFileText(fs::path(QD_SOURCE_DIR) / "docs/reference.md"));
  std::vector<VarEntry> entries;
  std::string line;
  while (std::getline(reference, line) && line != "### What the tree writes under var/") {
  }
  bool inBlock = false;
  std::string parent;  // the top-level folder the nested names are below
  while (std::getline(reference, line)) {
    if (line.empty()) continue;
    if (line.rfind("    ", 0) != 0) {
      if (inBlock) break;
      continue;
    }
    inBlock = true;
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != 4 && indent != 6) continue;  // a description's next line
    std::string names = line.substr(indent, line.find("  ", indent) - indent);
    if (indent == 4) parent.clear();
    for (std::size_t start = 0; start <= names.size();) {
      std::size_t end = names.find(", ", start);
      if (end == std::string::npos) end = names.size();
      const std::string name = (indent == 6 ? parent : std::string()) + names.substr(start, end - start);
      if (indent == 4 && !name.empty() && name.back() == '/') parent = name;
      VarEntry entry;
      entry.folder = !name.empty() && name.back() == '/';
      std::istringstream parts(name);
      for (std::string segment; std::getline(parts, segment, '/');) {
        if (segment.empty()) continue;
        entry.segments.emplace_back(std::regex_replace(Literal(segment), std::regex("<[^>]*>"), "[^/]+"));
      }
      if (!entry.segments.empty()) entries.push_back(std::move(entry));
      start = end + 2;
    }
  }
  return entries;
}

// The files and folders below `var` that the reference's list does not name. A folder it names
// is looked into only when it names entries below it; a folder on the way to a named entry
// (engines/) is looked into.
void UndocumentedVarEntries(const fs::path& var, const std::vector<VarEntry>& entries,
                            std::vector<std::string>& names, std::vector<std::string>& undocumented) {
  for (const fs::directory_entry& child : fs::directory_iterator(var)) {
    const bool folder = child.is_directory() && !child.is_symlink();
    names.push_back(child.path().filename().string());
    bool named = false;
    bool descend = false;
    for (const VarEntry& entry : entries) {
      if (entry.segments.size() < names.size()) continue;
      bool matches = true;
      for (std::size_t i = 0; i < names.size() && matches; ++i) {
        matches = std::regex_match(names[i], entry.segments[i]);
      }
      if (!matches) continue;
      if (entry.segments.size() == names.size() && entry.folder == folder) named = true;
      if (entry.segments.size() > names.size() && folder) descend = true;
    }
    std::string path;
    for (const std::string& name : names) path += "/" + name;
    if (!named && !descend) undocumented.push_back(path.substr(1) + (folder ? "/" : ""));
    if (descend) UndocumentedVarEntries(child.path(), entries, names, undocumented);
    names.pop_back();
  }
}

// Starts the run command's server (scripts/serve.sh) on the tree at `root` and waits until it
// has printed its block, whose last line is `readyLine`; `output` is all it printed by then. The
// block waits for the office helper's start (at most 60 s once the host listens): the bound here
// is past that.
void StartServe(quodeck::test::ChildProcess& serve, const fs::path& root, const fs::path& log,
                const std::string& readyLine, std::string& output, const std::string& host = QD_ISAPI_HOST) {
  quodeck::test::ChildOptions options;
  options.argv = {"bash", std::string(QD_SOURCE_DIR) + "/scripts/serve.sh", host, root.string(), log.string()};
  std::string error;
  ASSERT_TRUE(serve.Start(options, error)) << error;
  ASSERT_TRUE(serve.WaitForLine(readyLine, std::chrono::seconds(180), error)) << error << quodeck::test::ReadFileText(log);
  output = serve.Output();
}

// The run command's server (scripts/serve.sh, which scripts/run.sh runs after the build) on a
// fresh copy of the tree: once the host listens and the engines' warm-up has ended (the office
// helper ready, or failed, or none to start: the block then notes that the first office view is
// slower) it prints one block and nothing else (the settings loader's lines, the directory's and
// the host's go to the log): the address to open, the user, and the password the first start
// made, which logs in and never reaches the log. A second start, whose users file is there, says
// how to set a password instead; once one is set with --set-password, a start says so.
TEST(ServeCommandTest, PrintsOnlyTheAddressTheUserAndTheFirstStartsPassword) {
  quodeck::test::TempDir dir("servetree");
  const int directoryPort = quodeck::test::FreeLoopbackPort();
  ASSERT_NE(directoryPort, 0);
  CopyDefaultTree(dir, "", directoryPort, /*withUsers=*/false);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path root = dir.path();
  const fs::path log = root / "serve.log";
  const std::string ready = "Ctrl-C stops the server. What it prints goes to " + log.string() + ".";
  // None once the office helper is ready; a machine without the office suite gets the note.
  const std::string warmNote =
      "(Note: no office helper was started ahead \\(warm-up: (failed|nothing to warm)\\); the first office view "
      "will be slower\\.\n)?";

  quodeck::test::ChildProcess first;
  std::string output;
  StartServe(first, root, log, ready, output);
  if (::testing::Test::HasFatalFailure()) return;
  const std::regex firstBlock(
      "\nQuodeck is ready\\. Open http://127\\.0\\.0\\.2:([0-9]+)/owa/ and log in\n"
      "  user:     quodeck\n"
      "  password: ([A-Za-z0-9]{20})   \\(made by this first start; it is not shown again\\)\n" +
      warmNote + Literal(ready) + "\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(output, match, firstBlock)) << output << quodeck::test::ReadFileText(log);
  const int port = std::stoi(match[1].str());
  const std::string password = match[2].str();
  // The block came at the warm-up's end, not at the limit.
  EXPECT_NE(quodeck::test::ReadFileText(log).find("Quodeck engine warm-up ended: "), std::string::npos)
      << quodeck::test::ReadFileText(log);

  quodeck::test::host::CurlClient client;
  client.SetServer("127.0.0.2");
  const quodeck::test::host::CurlAnswer webmail =
      client.GetWith(port, "/owa/", {kAgent, "Authorization: Basic " + host::auth::EncodeBase64("quodeck:" + password)});
  EXPECT_EQ(webmail.status, 200) << webmail.error;
  EXPECT_NE(webmail.body.find("<!-- OwaPage = ReadMessage -->"), std::string::npos) << webmail.body;
  first.Stop();
  const std::string firstLog = quodeck::test::ReadFileText(log);
  EXPECT_NE(firstLog.find("isapi-host: listening on 127.0.0.2:" + std::to_string(port)), std::string::npos) << firstLog;
  EXPECT_NE(firstLog.find("directory: the tree's directory answers on"), std::string::npos) << firstLog;
  EXPECT_EQ(firstLog.find(password), std::string::npos) << firstLog;

  quodeck::test::ChildProcess second;
  StartServe(second, root, log, ready, output);
  if (::testing::Test::HasFatalFailure()) return;
  const std::regex secondBlock(
      "\nQuodeck is ready\\. Open http://127\\.0\\.0\\.2:[0-9]+/owa/ and log in\n"
      "  user:     quodeck\n"
      "  password: the one shown at the first start; to set another, stop the server and run\n" +
      Literal("            echo '<password>' | " + std::string(QD_ISAPI_HOST) + " --set-password " +
              (root / "var/users").string() + " quodeck\n") +
      warmNote + Literal(ready + "\n"));
  EXPECT_TRUE(std::regex_match(output, secondBlock)) << output;
  second.Stop();

  // Once the operator has set a password, the block no longer points to the first start's.
  int status = 0;
  const std::string set = RunShell("echo 'Another-Pa55word' | " + std::string(QD_ISAPI_HOST) + " --set-password " +
                                       (root / "var/users").string() + " quodeck 2>&1",
                                   status);
  ASSERT_EQ(status, 0) << set;
  quodeck::test::ChildProcess third;
  StartServe(third, root, log, ready, output);
  if (::testing::Test::HasFatalFailure()) return;
  const std::regex thirdBlock(
      "\nQuodeck is ready\\. Open http://127\\.0\\.0\\.2:[0-9]+/owa/ and log in\n"
      "  user:     quodeck\n"
      "  password: the one set last with --set-password; to set another, stop the server and run\n" +
      Literal("            echo '<password>' | " + std::string(QD_ISAPI_HOST) + " --set-password " +
              (root / "var/users").string() + " quodeck\n") +
      warmNote + Literal(ready + "\n"));
  EXPECT_TRUE(std::regex_match(output, thirdBlock)) << output;
  third.Stop();

  // The reference names every file and folder these starts wrote below var/.
  const std::vector<VarEntry> documented = DocumentedVarEntries();
  ASSERT_GT(documented.size(), 10u) << "docs/reference.md lists no var/ entries";
  std::vector<std::string> names;
  std::vector<std::string> undocumented;
  UndocumentedVarEntries(root / "var", documented, names, undocumented);
  EXPECT_TRUE(undocumented.empty()) << "not in docs/reference.md's list of var/: " << ::testing::PrintToString(undocumented);
}

// A stand-in of the tree's scripts for the run command: run.sh and what it sources, with
// dpkg-query (asked once for every package) reporting the packages of QD_STUB_MISSING missing, a
// user who is not root (so an install that is tried fails at once instead of touching the
// machine), and a cmake that writes its arguments to build/cmake.args and does what the real one
// leaves behind: its configure ("--preset default") writes build/default/build.ninja and a cache
// naming the stand-in compiler bin/c++, its build makes build/default/host/isapi-host. QD_STUB_CONFIGURE_FAILS and
// QD_STUB_BUILD_FAILS make either fail; with QD_STUB_HOLD set the build makes "<that>.building"
// and waits until the file it names exists. The serve step says it ran; with QD_STUB_SERVE_URL
// set it then records itself in the tree's var/serve.pid as scripts/serve.sh does (locked, its
// process id, the address), says "serving" and waits until QD_STUB_SERVE_HOLD's file exists.
struct RunCommandTree {
  explicit RunCommandTree(const quodeck::test::TempDir& dir) : tree(dir.path() / "tree"), bin(dir.path() / "bin") {
    fs::create_directories(tree / "scripts");
    fs::create_directories(bin);
    for (const char* script : {"run.sh", "install-deps.sh", "served-tree.sh"}) {
      fs::copy_file(fs::path(QD_SOURCE_DIR) / "scripts" / script, tree / "scripts" / script);
    }
    Write(tree / "scripts/serve.sh",
          "echo \"served $*\"\n"
          "[ -n \"$QD_STUB_SERVE_URL\" ] || exit 0\n"
          "mkdir -p \"$2/var\" && exec 9>>\"$2/var/serve.pid\" && flock -n 9 || exit 1\n"
          ": > \"$2/var/serve.pid\"; echo $$ >&9; echo \"$QD_STUB_SERVE_URL\" >&9; echo serving\n"
          "while [ ! -e \"$QD_STUB_SERVE_HOLD\" ]; do sleep 0.05; done\n");
    Write(bin / "dpkg-query",
          "#!/bin/sh\nshift 2\nfor p in \"$@\"; do\n"
          "  case \" $QD_STUB_MISSING \" in *\" $p \"*) ;; *) printf '%s install ok installed\\n' \"$p\" ;; esac\n"
          "done\n");
    Write(bin / "cmake",
          "#!/bin/sh\n"
          "echo \"$*\" >> build/cmake.args\n"
          "echo \"stand-in cmake $*\"\n"
          "case \"$1\" in\n"
          "  --preset)\n"
          "    [ -z \"$QD_STUB_CONFIGURE_FAILS\" ] || exit 1\n"
          "    mkdir -p build/default && : > build/default/build.ninja &&\n"
          "      echo \"CMAKE_CXX_COMPILER:FILEPATH=$(dirname \"$0\")/c++\" > build/default/CMakeCache.txt ;;\n"
          "  --build)\n"
          "    if [ -n \"$QD_STUB_HOLD\" ]; then\n"
          "      : > \"$QD_STUB_HOLD.building\"\n"
          "      while [ ! -e \"$QD_STUB_HOLD\" ]; do sleep 0.05; done\n"
          "    fi\n"
          "    [ -z \"$QD_STUB_BUILD_FAILS\" ] || exit 1\n"
          "    mkdir -p build/default/host && : > build/default/host/isapi-host && chmod 700 build/default/host/isapi-host ;;\n"
          "esac\n");
    Write(bin / "c++", "#!/bin/sh\n");
    Write(bin / "id", "#!/bin/sh\necho 1000\n");
  }
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Runs the run command with `environment` ("NAME=value ..."); all it printed.
  std::string Run(const std::string& environment, int& status) const {
    return RunShell("PATH='" + bin.string() + "':\"$PATH\" " + environment + " bash '" +
                        (tree / "scripts/run.sh").string() + "' 2>&1",
                    status);
  }
  // Starts the run command as `start`, with `environment` ("NAME=value" each) besides the
  // stand-ins' PATH.
  void Start(quodeck::test::ChildProcess& start, const std::vector<std::string>& environment) const {
    quodeck::test::ChildOptions options;
    options.argv = {"bash", (tree / "scripts/run.sh").string()};
    const char* path = std::getenv("PATH");
    options.env = {"PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
    options.env.insert(options.env.end(), environment.begin(), environment.end());
    std::string error;
    ASSERT_TRUE(start.Start(options, error)) << error;
  }
  // The cmake calls made so far, one a line.
  std::string CmakeCalls() const { return quodeck::test::ReadFileText(tree / "build/cmake.args"); }
  fs::path tree;
  fs::path bin;
};

// Waits at most `bound` until `path` exists.
bool WaitForFile(const fs::path& path, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The run command's build step, either line (a first build's or a later one's).
bool SaysItBuilds(const std::string& output) {
  return output.find("Building the server (a first build takes some minutes) (output: build/run.log)\n") !=
             std::string::npos ||
         output.find("Bringing the build up to date (output: build/run.log)\n") != std::string::npos;
}

// The run command says it installs packages only when some are missing, and the browser of the
// tests is none of its business.
TEST(RunCommandTest, SaysItInstallsOnlyWhenAPackageTheServerNeedsIsMissing) {
  struct Case {
    const char* missing;
    bool installs;  // the step is told, and (not root) the command fails there
  };
  const Case cases[] = {{"", false}, {"chromium", false}, {"libreoffice-core", true}, {"chromium slapd", true}};
  quodeck::test::TempDir dir("runcommand");
  const RunCommandTree stub(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("missing: ") + c.missing);
    int status = 0;
    const std::string output = stub.Run(std::string("QD_STUB_MISSING='") + c.missing + "'", status);
    EXPECT_EQ(output.find("Installing the missing packages") != std::string::npos, c.installs) << output;
    if (c.installs) {
      EXPECT_NE(status, 0) << output;
      EXPECT_FALSE(SaysItBuilds(output)) << output;
    } else {
      EXPECT_EQ(status, 0) << output;
      EXPECT_TRUE(SaysItBuilds(output)) << output;
      EXPECT_NE(output.find("served build/default/host/isapi-host build/default/install build/serve.log"),
                std::string::npos)
          << output;
    }
  }
}

// A start configures the build only when it must: the first (nothing configured), and one after
// a change the build's own check does not see (the presets, the compiler of the build's cache);
// a start with nothing to build runs the build alone, whose check runs the configure step itself
// when a CMake file changed. A configure that failed is made again at the next start. The line
// "Building the server (a first build takes some minutes)" comes only while no server is built.
TEST(RunCommandTest, AStartWithNothingToBuildDoesNotConfigureAgain) {
  quodeck::test::TempDir dir("runconfigure");
  const RunCommandTree stub(dir);
  RunCommandTree::Write(stub.tree / "CMakePresets.json", "{\"version\": 6}\n");
  struct Case {
    const char* name;
    std::function<void()> before;  // what changes before the start
    const char* environment;
    bool configures;
    bool firstBuild;  // the first build's line; else the later one's
    bool works;
  };
  const std::function<void()> nothing = [] {};
  const Case cases[] = {
      {"a first start", nothing, "", true, true, true},
      {"a second start", nothing, "", false, false, true},
      {"a third start", nothing, "", false, false, true},
      {"the presets changed", [&] { RunCommandTree::Write(stub.tree / "CMakePresets.json", "{\"version\": 7}\n"); }, "",
       true, false, true},
      {"after that configure", nothing, "", false, false, true},
      {"the compiler changed", [&] { RunCommandTree::Write(stub.bin / "c++", "#!/bin/sh\n# another\n"); }, "", true,
       false, true},
      {"the presets changed, and the configure fails",
       [&] { RunCommandTree::Write(stub.tree / "CMakePresets.json", "{\"version\": 8}\n"); },
       "QD_STUB_CONFIGURE_FAILS=1", true, false, false},
      {"after the failed configure", nothing, "", true, false, true},
      {"after that configure again", nothing, "", false, false, true},
      {"the build folder removed", [&] { fs::remove_all(stub.tree / "build/default"); }, "", true, true, true},
      {"a build that failed before the server was made",
       [&] { fs::remove_all(stub.tree / "build/default"); }, "QD_STUB_BUILD_FAILS=1", true, true, false},
      {"after that failed build", nothing, "", false, true, true},
      {"and once it is built", nothing, "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    fs::remove(stub.tree / "build/cmake.args");
    int status = 0;
    const std::string output = stub.Run(c.environment, status);
    EXPECT_EQ(status == 0, c.works) << output;
    const std::string calls = stub.CmakeCalls();
    EXPECT_EQ(calls.find("--preset default\n") == 0, c.configures) << calls;
    if (c.works || !c.configures) {
      EXPECT_NE(calls.find("--build --preset default --target qd_serve -j "), std::string::npos) << calls;
    }
    EXPECT_EQ(output.find("a first build takes some minutes") != std::string::npos, c.firstBuild) << output;
    EXPECT_EQ(output.find("Bringing the build up to date") != std::string::npos, !c.firstBuild) << output;
    EXPECT_EQ(output.find("served build/default/host/isapi-host") != std::string::npos, c.works) << output;
  }
}

// One start at a time: a second run command started while another installs, builds or serves is
// refused at once, before it installs, builds or empties a log: it names the process under way
// (or, once that one serves, the address it serves at) in one line and exits non-zero. The lock
// ends with the start however it ends (it serves and stops, its build fails, it is killed), and
// a lock file whose holder is gone blocks nothing.
TEST(RunCommandTest, ASecondStartWhileOneIsUnderWayIsRefusedAtOnceWithoutBuilding) {
  quodeck::test::TempDir dir("runlock");
  const RunCommandTree stub(dir);
  const fs::path hold = dir.path() / "release";
  const std::string url = "http://127.0.0.2:1/owa/";
  struct Phase {
    const char* name;
    std::vector<std::string> environment;  // the first start's
    fs::path waitFor;                      // what the first start makes once it is there
    const char* says;                      // the second's line, {pid} the first's process id
  };
  const Phase phases[] = {
      {"while the first builds", {"QD_STUB_HOLD=" + hold.string()}, hold.string() + ".building",
       "A start of Quodeck is under way (process {pid}): it builds and starts the server (build/run.log, then "
       "build/serve.log); wait for its ready block, or stop it first.\n"},
      {"while the first serves", {"QD_STUB_SERVE_HOLD=" + hold.string(), "QD_STUB_SERVE_URL=" + url},
       stub.tree / "build/default/install/var/serve.pid",
       "Quodeck is already serving at http://127.0.0.2:1/owa/ (process {pid}); stop it first.\n"},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    fs::remove(hold);
    fs::remove(hold.string() + ".building");
    fs::remove_all(stub.tree / "build");
    quodeck::test::ChildProcess first;
    stub.Start(first, phase.environment);
    if (::testing::Test::HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(WaitForFile(phase.waitFor, std::chrono::seconds(60))) << phase.waitFor << first.Output();
    if (phase.waitFor.filename() == "serve.pid") {
      ASSERT_TRUE(first.WaitForLine("serving", std::chrono::seconds(60), error)) << error << first.Output();
    }
    const std::string callsBefore = stub.CmakeCalls();
    const std::string logBefore = quodeck::test::ReadFileText(stub.tree / "build/run.log");
    ASSERT_NE(logBefore.find("stand-in cmake --build"), std::string::npos) << logBefore;

    int status = 0;
    const std::string second = stub.Run("", status);
    std::string expected = phase.says;
    ReplaceEvery(expected, "{pid}", std::to_string(first.Pid()));
    EXPECT_NE(status, 0) << second;
    EXPECT_EQ(second, expected);
    EXPECT_EQ(stub.CmakeCalls(), callsBefore) << "the second start built";
    EXPECT_EQ(quodeck::test::ReadFileText(stub.tree / "build/run.log"), logBefore) << "the second start emptied the log";
    EXPECT_TRUE(first.Running()) << first.Describe();

    RunCommandTree::Write(hold, "");
    EXPECT_TRUE(first.WaitForExit(std::chrono::seconds(60))) << first.Describe();
    EXPECT_NE(first.Output().find("served build/default/host/isapi-host"), std::string::npos) << first.Output();
  }

  // However the first start ended, the next one goes on.
  struct End {
    const char* name;
    std::vector<std::string> environment;  // the first start's
    bool stop;                             // stopped (SIGTERM to its processes) while it builds
  };
  const End ends[] = {
      {"it served and ended", {}, false},
      {"its build failed", {"QD_STUB_BUILD_FAILS=1"}, false},
      {"it was stopped while it built", {"QD_STUB_HOLD=" + hold.string()}, true},
  };
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    fs::remove(hold);
    fs::remove(hold.string() + ".building");
    quodeck::test::ChildProcess first;
    stub.Start(first, end.environment);
    if (::testing::Test::HasFatalFailure()) return;
    if (end.stop) {
      ASSERT_TRUE(WaitForFile(hold.string() + ".building", std::chrono::seconds(60))) << first.Output();
      first.Stop();
    } else {
      EXPECT_TRUE(first.WaitForExit(std::chrono::seconds(60))) << first.Describe();
    }
    int status = 0;
    const std::string next = stub.Run("", status);
    EXPECT_EQ(status, 0) << next;
    EXPECT_NE(next.find("served build/default/host/isapi-host"), std::string::npos) << next;
  }

  // A lock file left with the process id of a start long gone.
  RunCommandTree::Write(stub.tree / "build/run.lock", "2147483646\n");
  int status = 0;
  const std::string next = stub.Run("", status);
  EXPECT_EQ(status, 0) << next;
  EXPECT_NE(next.find("served build/default/host/isapi-host"), std::string::npos) << next;
}

// A TCP listener on 127.0.0.2:`port` for as long as it lives (it accepts nothing: the kernel
// completes a connection's handshake on its own).
class StandInListener {
 public:
  explicit StandInListener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(0x7F000002);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 8) == 0;
  }
  ~StandInListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  StandInListener(const StandInListener&) = delete;
  StandInListener& operator=(const StandInListener&) = delete;
  bool Listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A second start finds the tree served before it touches anything: by the record of the start
// that serves it (var/serve.pid, locked by that start), or by its host's or directory's address
// that something answers on. It says what serves there, exits non-zero, and installs, builds,
// empties and makes anew nothing. A record that no start holds is an ended server's: the
// command goes on, and builds with CMAKE_BUILD_PARALLEL_LEVEL's jobs, or one per processor.
TEST(RunCommandTest, ASecondStartFindsTheTreeServedAndTouchesNothing) {
  quodeck::test::TempDir dir("runtwice");
  const RunCommandTree stub(dir);
  const int hostPort = quodeck::test::FreeLoopbackPort();
  const int directoryPort = quodeck::test::FreeLoopbackPort();
  ASSERT_NE(hostPort, 0);
  ASSERT_NE(directoryPort, 0);
  ASSERT_NE(hostPort, directoryPort);
  const fs::path root = stub.tree / "build/default/install";
  RunCommandTree::Write(root / "isapi-host.xml",
                        "<isapiHost>\n  <listen address=\"127.0.0.2\" port=\"" + std::to_string(hostPort) +
                            "\"/>\n</isapiHost>\n");
  RunCommandTree::Write(root / "platform.xml", "<platform>\n    <ldap uri=\"ldap://127.0.0.2:" +
                                                   std::to_string(directoryPort) + "/\" base=\"DC=x\"/>\n</platform>\n");
  const fs::path record = root / "var/serve.pid";
  const std::string url = "http://127.0.0.2:" + std::to_string(hostPort) + "/owa/";
  // What the first start left: its logs and its directory's state.
  const std::vector<std::pair<fs::path, std::string>> kept = {
      {stub.tree / "build/run.log", "the first start's build\n"},
      {stub.tree / "build/serve.log", "the first start's server\n"},
      {root / "var/directory/db/data.mdb", "the running directory's database\n"},
      {root / "var/directory/slapd.conf", "rootpw first\n"},
  };

  enum class Holder { kRecord, kHostAddress, kDirectoryAddress };
  struct Case {
    const char* name;
    Holder holder;
    const char* says;  // with {url}, {host}, {directory} and {pid} in place
  };
  const Case served[] = {
      {"the first start's record", Holder::kRecord,
       "Quodeck is already serving at {url} (process {pid}); stop it first.\n"},
      {"the host's address", Holder::kHostAddress, "The server's address http://127.0.0.2:{host}/ is already taken"},
      {"the directory's address", Holder::kDirectoryAddress,
       "The tree's directory address ldap://127.0.0.2:{directory}/ is already taken"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text] : kept) RunCommandTree::Write(path, text);
    fs::remove(stub.tree / "build/cmake.args");
    fs::remove(record);
    quodeck::test::ChildProcess first;
    std::unique_ptr<StandInListener> listener;
    std::string expected = c.says;
    if (c.holder == Holder::kRecord) {
      // The first start as serve.sh records itself: locked, its pid, then the address.
      quodeck::test::ChildOptions options;
      options.argv = {"bash", "-c",
                      "exec 9>>\"$0\" && flock 9 && echo $$ >&9 && echo '" + url + "' >&9 && echo held && exec sleep 600",
                      record.string()};
      std::string error;
      ASSERT_TRUE(first.Start(options, error)) << error;
      ASSERT_TRUE(first.WaitForLine("held", std::chrono::seconds(30), error)) << error;
      ReplaceEvery(expected, "{pid}", std::to_string(first.Pid()));
    } else {
      listener = std::make_unique<StandInListener>(c.holder == Holder::kHostAddress ? hostPort : directoryPort);
      ASSERT_TRUE(listener->Listening());
    }
    ReplaceEvery(expected, "{url}", url);
    ReplaceEvery(expected, "{host}", std::to_string(hostPort));
    ReplaceEvery(expected, "{directory}", std::to_string(directoryPort));

    int status = 0;
    const std::string output = stub.Run("", status);
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(output.rfind(expected, 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    for (const auto& [path, text] : kept) EXPECT_EQ(quodeck::test::ReadFileText(path), text) << path;
    EXPECT_FALSE(fs::exists(stub.tree / "build/cmake.args")) << "the second start built";
    first.Stop();
  }

  // A record nobody holds: the server that wrote it has ended.
  struct Free {
    const char* level;  // CMAKE_BUILD_PARALLEL_LEVEL, "" unset
    std::string jobs;   // the build's -j
  };
  int status = 0;
  std::string processors = RunShell("nproc", status);
  while (!processors.empty() && processors.back() == '\n') processors.pop_back();
  const Free freeCases[] = {{"3", "3"}, {"", processors}};
  for (const Free& f : freeCases) {
    SCOPED_TRACE(std::string("CMAKE_BUILD_PARALLEL_LEVEL=") + f.level);
    RunCommandTree::Write(record, "2147483646\n" + url + "\n");
    fs::remove(stub.tree / "build/cmake.args");
    const std::string environment =
        *f.level != '\0' ? std::string("CMAKE_BUILD_PARALLEL_LEVEL=") + f.level : "-u CMAKE_BUILD_PARALLEL_LEVEL";
    const std::string output = stub.Run("env " + environment, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("served build/default/host/isapi-host build/default/install build/serve.log"),
              std::string::npos)
        << output;
    const std::string args = quodeck::test::ReadFileText(stub.tree / "build/cmake.args");
    EXPECT_NE(args.find("--build --preset default --target qd_serve -j " + f.jobs + "\n"), std::string::npos) << args;
  }
}

// The block comes at the engines' warm-up's end, whether that comes before or after the host
// listens (the end is on the host's standard error, the listening on its standard output), and a
// warm-up that did not end ready adds its note before the last line. A stand-in host prints the
// lines and then waits.
TEST(ServeCommandTest, TheBlockComesAtTheWarmUpsEndWithANoteUnlessItEndedReady) {
  struct Case {
    const char* name;
    const char* lines;  // the stand-in host's lines, as a shell script's
    const char* note;   // the block's line before its last one, or ""
  };
  const Case cases[] = {
      {"ready before the host listens",
       "echo 'Quodeck engine warm-up ended: ready' >&2\necho 'isapi-host: listening on 127.0.0.2:1'\n", ""},
      {"failed after the host listens",
       "echo 'isapi-host: listening on 127.0.0.2:1'\necho 'XML document loaded successfully' >&2\n"
       "echo 'Quodeck engine warm-up ended: failed' >&2\n",
       "Note: no office helper was started ahead (warm-up: failed); the first office view will be slower.\n"},
      {"nothing to warm",
       "echo 'isapi-host: listening on 127.0.0.2:1'\necho 'Quodeck engine warm-up ended: nothing to warm' >&2\n",
       "Note: no office helper was started ahead (warm-up: nothing to warm); the first office view will be "
       "slower.\n"},
  };
  quodeck::test::TempDir dir("servewarm");
  const int directoryPort = quodeck::test::FreeLoopbackPort();
  ASSERT_NE(directoryPort, 0);
  CopyDefaultTree(dir, "", directoryPort);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path root = dir.path();
  const fs::path log = root / "serve.log";
  const fs::path host = root / "stand-in-host";
  const std::string ready = "Ctrl-C stops the server. What it prints goes to " + log.string() + ".";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream script(host, std::ios::trunc);
      script << "#!/bin/bash\n" << c.lines << "exec sleep 600\n";
    }
    fs::permissions(host, fs::perms::owner_all);
    quodeck::test::ChildProcess serve;
    std::string output;
    StartServe(serve, root, log, ready, output, host.string());
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(output.rfind("\nQuodeck is ready. Open http://127.0.0.2:1/owa/ and log in\n", 0), 0u) << output;
    const std::string end = std::string(c.note) + ready + "\n";
    ASSERT_GE(output.size(), end.size()) << output;
    EXPECT_EQ(output.substr(output.size() - end.size()), end) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), std::string(c.note).empty() ? 6 : 7) << output;
    serve.Stop();
  }
}

// A second start of a served tree (scripts/serve.sh again while the first serves) touches
// nothing: the first's log, its directory's database and settings stay as they are and its
// directory keeps answering; the second says which process serves at which address and fails.
// Once the first has stopped, its record is stale and a start serves again. The stand-in host
// says it listens and waits, as in the test above.
TEST(ServeCommandTest, ASecondStartOfAServedTreeSaysWhoServesItAndChangesNothing) {
  quodeck::test::TempDir dir("servetwice");
  const int directoryPort = quodeck::test::FreeLoopbackPort();
  ASSERT_NE(directoryPort, 0);
  CopyDefaultTree(dir, "", directoryPort);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path root = dir.path();
  const fs::path log = root / "serve.log";
  const fs::path host = root / "stand-in-host";
  {
    std::ofstream script(host, std::ios::trunc);
    script << "#!/bin/bash\necho 'Quodeck engine warm-up ended: ready' >&2\necho 'isapi-host: listening on 127.0.0.2:1'\n"
              "exec sleep 600\n";
  }
  fs::permissions(host, fs::perms::owner_all);
  const std::string ready = "Ctrl-C stops the server. What it prints goes to " + log.string() + ".";
  quodeck::test::ChildProcess first;
  std::string output;
  StartServe(first, root, log, ready, output, host.string());
  if (::testing::Test::HasFatalFailure()) return;

  const std::vector<fs::path> kept = {log, root / "var/directory/slapd.conf", root / "var/directory/manager.pw",
                                      root / "var/directory.secret"};
  std::vector<std::string> before;
  for (const fs::path& path : kept) before.push_back(quodeck::test::ReadFileText(path));
  ASSERT_FALSE(before[1].empty());
  ASSERT_FALSE(fs::is_empty(root / "var/directory/db")) << "the first start's directory has no database";
  // A file of the database's folder that a start making the folder anew would take away.
  const fs::path marker = root / "var/directory/db/kept-by-the-second-start";
  std::ofstream(marker) << "kept";

  int status = 0;
  const std::string second = RunShell("bash '" + std::string(QD_SOURCE_DIR) + "/scripts/serve.sh' '" + host.string() +
                                          "' '" + root.string() + "' '" + log.string() + "' 2>&1 </dev/null",
                                      status);
  EXPECT_NE(status, 0) << second;
  EXPECT_EQ(second, "Quodeck is already serving at http://127.0.0.2:1/owa/ (process " + std::to_string(first.Pid()) +
                        "); stop it first.\n");
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(quodeck::test::ReadFileText(kept[i]), before[i]) << kept[i];
  EXPECT_TRUE(fs::exists(marker)) << "the second start made the directory's database anew";
  // The first's directory still answers with the first's password.
  const std::string search = RunShell("LDAPNOINIT=1 ldapsearch -x -H ldap://127.0.0.2:" + std::to_string(directoryPort) +
                                          " -D CN=Manager,DC=quodeck,DC=local -y '" +
                                          (root / "var/directory/manager.pw").string() +
                                          "' -b DC=quodeck,DC=local -s base dn 2>&1",
                                      status);
  EXPECT_EQ(status, 0) << search;
  first.Stop();

  quodeck::test::ChildProcess third;
  StartServe(third, root, log, ready, output, host.string());
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(output.rfind("\nQuodeck is ready. Open http://127.0.0.2:1/owa/ and log in\n", 0), 0u) << output;
  third.Stop();
}

}  // namespace

namespace {

// The header `name`'s value in a raw header block; "" when it has none.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = headers.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  return headers.substr(begin, headers.find("\r\n", begin) - begin);
}

// The spellings a client may give the plain path `plain` ("/owa/x"), each with whether the host
// can put it in its one normal form (else it refuses it, 400): doubled slashes at the start, in
// the middle and at the end, "." segments, and an encoded slash.
std::vector<std::pair<std::string, bool>> SpellingsOf(const std::string& plain) {
  const std::size_t query = plain.find('?');
  const std::string path = plain.substr(0, query);
  const std::string rest = query == std::string::npos ? std::string() : plain.substr(query);
  const std::size_t second = path.find('/', 1);
  std::vector<std::pair<std::string, bool>> spellings = {
      {"/" + plain, true},
      {"//" + plain, true},
      {"/." + plain, true},
      {"/./" + plain, true},
      {"/%2f" + plain.substr(1), false},
      {"/%2F" + plain.substr(1), false},
  };
  if (second != std::string::npos) {
    spellings.emplace_back(path.substr(0, second) + "/" + path.substr(second) + rest, true);
    spellings.emplace_back(path.substr(0, second) + "/." + path.substr(second) + rest, true);
  }
  if (path.back() == '/') {
    spellings.emplace_back(path + "/" + rest, true);
    spellings.emplace_back(path + "." + rest, true);
  }
  return spellings;
}

// A path below a folder that asks for a login is asked for it however the client spells it:
// each spelling of each path below every such folder of the tree is answered, without a login,
// as its plain spelling is (401), and with one as its plain spelling is (the same status, body
// and Location), or it is refused (400) either way. A folder redirect never sends the browser
// to "//...", which it would read as another host.
TEST_F(DefaultTreeTest, EverySpellingOfAProtectedPathAsksForTheLoginItsPlainSpellingAsksFor) {
  // The worker's script, by the decorated address the webmail page gives it.
  const quodeck::test::host::CurlAnswer webmail = Get("/owa/");
  const std::size_t script = webmail.body.find("src=\"/owa/zbscripts/");
  ASSERT_NE(script, std::string::npos) << webmail.body;
  const std::string scriptPath =
      webmail.body.substr(script + 5, webmail.body.find('"', script + 5) - (script + 5));
  const std::vector<std::string> plainPaths = {
      "/owa/",
      "/owa",
      "/owa/index.html",
      "/owa/X-Quodeck/Images/show.css",
      scriptPath,
      "/owa/zbscripts/zb_viewer-links.js",
      "/owa/probe/x.dll?do=var&name=URL",
      "/X-Quodeck/images/zbLogo.gif",
      "/X-Quodeck/images",
      "/X-Quodeck/zbmo/close.html?ab12",
      "/X-Quodeck/cmd/show/file/ab12/x.htm",
      "/X-Quodeck/Quodeck.srf?cmd=print&Eng=0&path=/X-Quodeck/cmd/show/file/ab12/x.htm",
  };
  // Every folder of the tree that asks for a login has paths in the table.
  std::string error;
  const std::shared_ptr<const host::config::HostConfig> config = host::config::LoadHostConfig(Root() / "isapi-host.xml", error);
  ASSERT_TRUE(config) << error;
  std::size_t protectedFolders = 0;
  for (const host::config::AuthRule& rule : config->authentication) {
    if (rule.scheme == host::config::AuthScheme::Anonymous) continue;
    ++protectedFolders;
    bool covered = false;
    for (const std::string& path : plainPaths) covered = covered || config->AuthFor(path.substr(0, path.find('?'))) == &rule;
    EXPECT_TRUE(covered) << rule.prefix << " has no path in the table";
  }
  EXPECT_EQ(protectedFolders, 2u);

  quodeck::test::host::CurlClient anonymous;
  anonymous.SetServer("127.0.0.2");
  for (const std::string& plain : plainPaths) {
    const quodeck::test::host::CurlAnswer plainAnonymous = anonymous.GetWith(host_->Port(), plain, {kAgent});
    EXPECT_EQ(plainAnonymous.status, 401) << plain << " " << plainAnonymous.error;
    const quodeck::test::host::CurlAnswer plainAnswer = Get(plain);
    EXPECT_NE(plainAnswer.status, 401) << plain;
    for (const auto& [spelling, normal] : SpellingsOf(plain)) {
      SCOPED_TRACE(spelling);
      const quodeck::test::host::CurlAnswer withoutLogin = anonymous.GetWith(host_->Port(), spelling, {kAgent});
      const quodeck::test::host::CurlAnswer withLogin = Get(spelling);
      if (!normal) {
        EXPECT_EQ(withoutLogin.status, 400) << withoutLogin.body;
        EXPECT_EQ(withLogin.status, 400) << withLogin.body;
        continue;
      }
      EXPECT_EQ(withoutLogin.status, 401) << withoutLogin.body;
      EXPECT_EQ(withLogin.status, plainAnswer.status) << withLogin.body;
      EXPECT_EQ(withLogin.body, plainAnswer.body);
      const std::string location = HeaderValue(withLogin.headers, "Location");
      EXPECT_EQ(location, HeaderValue(plainAnswer.headers, "Location"));
      EXPECT_FALSE(location.starts_with("//")) << location;
    }
  }
}

}  // namespace

namespace {

// Every link of the start page answers: the webmail page, and no command of the viewer that
// answers an error page ("(50 - 0x0)": a command the viewer does not know).
TEST_F(DefaultTreeTest, TheStartPageLinksOnlyToPagesThatAnswer) {
  const quodeck::test::host::CurlAnswer start = Get("/");
  ASSERT_EQ(start.status, 200) << start.error;
  std::vector<std::string> links;
  for (std::size_t at = start.body.find("href=\""); at != std::string::npos; at = start.body.find("href=\"", at + 1)) {
    const std::size_t begin = at + 6;
    links.push_back(start.body.substr(begin, start.body.find('"', begin) - begin));
  }
  EXPECT_EQ(links, std::vector<std::string>{"/owa/"}) << start.body;
  for (const std::string& link : links) {
    const quodeck::test::host::CurlAnswer page = Get(link);
    EXPECT_EQ(page.status, 200) << link;
    EXPECT_EQ(page.body.find(" - 0x"), std::string::npos) << link << ": " << page.body;
  }
}

// The product folder's address alone is the viewer's own page, not the error of a request
// without a command.
TEST_F(DefaultTreeTest, TheViewersFolderAloneAnswersTheViewersOwnPage) {
  for (const char* path : {"/X-Quodeck/", "/X-Quodeck"}) {
    SCOPED_TRACE(path);
    const quodeck::test::host::CurlAnswer page = Get(path);
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.body.find("<title>Quodeck viewer</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/owa/\""), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("(50 - 0x0)"), std::string::npos) << page.body;
  }
}

}  // namespace
