/*
 * Takes a test from a share document to the converted page on disk. ShareViewPath() writes the
 * request, ViewShareDocument() sends it, ShowAddressIn() picks the page's address out of the
 * answer, PageFile() finds the file, and WithoutViewerHead() cuts away what the engines added.
 * ProductTreeTest keeps one tree and one scripted engine in static members for a whole suite, so
 * StartSuite() must run before the first test and StopSuite() after the last.
 */
#include "tests/e2e/HandlerE2E.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <system_error>


namespace quodeck::test::e2e {

namespace fs = std::filesystem;

namespace {

// `text` with the script escapes "\uXXXX" of ASCII characters undone.
std::string UnescapeScript(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "\\u00") == 0 && i + 6 <= text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 5]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 4, 2), nullptr, 16));
      // Five here and one from the loop step over the six characters of the escape.
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool StartProductTree(ViewsTree& tree, ViewsTreeOptions options) {
  options.handler = ViewsTreeOptions::Handler::kProduct;
  // Alice and bob come first and a user already listed is not added again: shareUsers of bob and
  // "QUODECK\carol" give alice, bob, carol.
  std::vector<std::string> users = {"QUODECK\\alice", "QUODECK\\bob"};
  for (const std::string& user : options.shareUsers)
    if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  options.shareUsers = std::move(users);
  // PageFile() searches this same folder, so the two must be changed together.
  const fs::path temp = tree.Tree().Var() / "Temp";
  std::error_code ec;
  fs::create_directories(temp, ec);
  options.generalItems = "<ITEM ID=\"16\" DESCR=\"downloads\" VALUE=\"" + temp.string() +
                         "\"/><ITEM ID=\"17\" DESCR=\"temporary folder\" VALUE=\"" + temp.string() + "\"/>" +
                         options.generalItems;
  return tree.Start(options);
}

// The name is sent twice, alone as `fn` and at the end of the "file:" address in `URL`, each
// encoded by itself.
std::string ShareViewPath(const std::string& name, const std::string& share) {
  return std::string(kFolder) + "/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + Base64QueryValue(name) + "&URL=" +
         Base64QueryValue("file:" + share + "\\" + name);
}

std::vector<std::string> CriterionAnd(const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"ZB_CRITERIA: 1"};
  all.insert(all.end(), headers.begin(), headers.end());
  return all;
}

host::CurlAnswer ViewShareDocument(ViewsTree& tree, const std::string& name, const std::string& user,
                                   const std::vector<std::string>& headers) {
  return tree.Get(ShareViewPath(name), user, CriterionAnd(headers));
}

ShowAddress ShowAddressIn(const std::string& body) {
  // Searches the raw body, where an address ends at a quote, white space or an angle bracket.
  // Script escapes are undone only after the match, so an escaped quote does not cut the address
  // short.
  static const std::regex kAddress(R"([A-Za-z]+://[^'"\s<>]*/cmd/show/file/[^'"\s<>]*)");
  static const std::regex kParts(R"(^(.*)/cmd/show/file/([^/?]+)/([^/?]+)/([^/?]+)\.htm(\?(.*))?$)");
  ShowAddress show;
  std::smatch found;
  if (!std::regex_search(body, found, kAddress)) return show;
  show.url = UnescapeScript(found.str());
  std::smatch parts;
  if (!std::regex_match(show.url, parts, kParts)) return show;
  show.valid = true;
  show.server = parts[1];
  show.cacheId = parts[2];
  show.folder = parts[3];
  show.page = parts[4];
  // The name must start the query or follow "&", so a longer parameter name that merely ends in it
  // is not taken for the proof.
  static const std::regex kProof(R"((^|&)szSdfhbsd=([^&]*))");
  // A copy, because the match results point into the string searched; without a query the group is
  // empty and so is the proof.
  const std::string query = parts[6];
  std::smatch proof;
  if (std::regex_search(query, proof, kProof)) show.proof = proof[2];
  return show;
}

// The address does not hold the hash folder's name, so each folder below Temp is tried for
// <folder>/<page>.htm.
fs::path PageFile(ViewsTree& tree, const ShowAddress& show) {
  if (!show.valid) return {};
  fs::path found;
  std::error_code ec;
  for (const fs::directory_entry& hash : fs::directory_iterator(tree.Tree().Var() / "Temp", ec)) {
    const fs::path page = hash.path() / show.folder / (show.page + ".htm");
    if (!fs::is_regular_file(page, ec)) continue;
    // A second match makes the page ambiguous, so none is returned rather than whichever came
    // first.
    if (!found.empty()) return {};
    found = page;
  }
  return found;
}

// `error` is written only on failure and not cleared on success, so the caller passes an empty
// string.
std::string WithoutViewerHead(const std::string& page, const std::string& productUrl, std::string& error) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  const std::string product = std::regex_replace(productUrl, kSpecial, "\\$&");
  const std::regex head("<script type=\"text/javascript\">\n(var [A-Za-z_][A-Za-z0-9_]* = [^\n<]*;\n)+</script>\n"
                        "<script type=\"text/javascript\" src=\"" +
                        product + "/images/zb_qdViewer\\.js\"></script>\n</HEAD>");
  std::smatch found;
  if (!std::regex_search(page, found, head)) {
    error = "no viewer head of " + productUrl + " at the end of the page's head: " + page.substr(0, 3000);
    return page;
  }
  // The match took the closing tag along with the two scripts, so the tag is put back.
  return found.prefix().str() + "</HEAD>" + found.suffix().str();
}

// Compares the end of each line, where the system writes the mapped file's path, so `path` must be
// absolute and spelled as the system has it.
bool LibraryMapped(const fs::path& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = path.string();
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

ViewsTree* ProductTreeTest::tree_ = nullptr;
ScriptedEngine* ProductTreeTest::engine_ = nullptr;
std::string ProductTreeTest::error_;

// After a failed start tree_ stays set for StopSuite() to delete, while engine_ stays null; error_
// is what SetUp() and TearDown() go by.
void ProductTreeTest::StartSuite(const ViewsTreeOptions& options) {
  tree_ = new ViewsTree;
  if (!StartProductTree(*tree_, options)) {
    error_ = tree_->Error();
    return;
  }
  engine_ = new ScriptedEngine;
  for (const char* name : {"readme.txt", "welcome.html", "picture.png"}) {
    fs::copy_file(fs::path(QD_SOURCE_DIR) / "deploy/default/samples" / name, tree_->ShareRoot() / name,
                  fs::copy_options::overwrite_existing);
  }
}

// Also right after a failed start, as deleting a null engine does nothing.
void ProductTreeTest::StopSuite() {
  delete tree_;
  tree_ = nullptr;
  delete engine_;
  engine_ = nullptr;
  ViewsTree::ForgetProcessLogging();
}

void ProductTreeTest::SetUp() {
  ASSERT_TRUE(error_.empty()) << error_;
  engine_->SetScript(EngineScript{});
}

void ProductTreeTest::TearDown() {
  // TearDown() runs even when the assertion in SetUp() failed, and then there is no engine to
  // release.
  if (!error_.empty()) return;
  engine_->Release();
  EXPECT_TRUE(tree_->EachRequestAnsweredOnce());
}

// The counter is shared by all stems, so no test meets pages converted for another's document:
// "shared" and "broken" in turn give shared1 and broken2. The stream closes at the end of its
// statement, so the content is written out before the name is returned.
std::string ProductTreeTest::NewDocument(const std::string& stem, const std::string& extension,
                                         const std::string& content) {
  static int count = 0;
  const std::string name = stem + std::to_string(++count) + "." + extension;
  std::ofstream(tree_->ShareRoot() / name, std::ios::binary) << content;
  return name;
}

// Works in two passes over one snapshot of the calls: first the instances told this name by option
// 206, then the calls of `method` on them. Several instances may have been told the same name, as
// when two users view a document; the calls of all of them are returned.
std::vector<EngineCall> ProductTreeTest::CallsFor(const std::string& name, const std::string& method) {
  const std::vector<EngineCall> calls = engine_->Calls();
  std::vector<int> named;
  for (const EngineCall& call : CallsOf(calls, "SetOption")) {
    if (call.id == 206 && call.value == name) named.push_back(call.instance);
  }
  std::vector<EngineCall> out;
  for (const EngineCall& call : CallsOf(calls, method)) {
    if (std::find(named.begin(), named.end(), call.instance) != named.end()) out.push_back(call);
  }
  return out;
}

}  // namespace quodeck::test::e2e
