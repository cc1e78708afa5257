// What the end-to-end tests of the built handler library share (HandlerTest.cpp and the
// benchmark BenchHandler.cpp): the product tree of ViewsTree.h, views of share documents as a
// filter with criterion 1 sends them, and the address of the converted page that the handler's
// answer leads to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scriptedengine/ScriptedEngine.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace quodeck::test::e2e {

// Starts `tree` with the built handler (ViewsTreeOptions::Handler::kProduct), the share open to
// alice, bob and the users of options.shareUsers, the temporary folder (setting 17)
// <root>/var/Temp, and the rest of `options` (its general items after the folders).
bool StartProductTree(ViewsTree& tree, ViewsTreeOptions options = {});

// The view request of the document `name` of `share`, as the viewer's script writes it.
std::string ShareViewPath(const std::string& name, const std::string& share = kShare);
// The criterion header a filter sends ("ZB_CRITERIA: 1"), then `headers`.
std::vector<std::string> CriterionAnd(const std::vector<std::string>& headers);
// GET of ShareViewPath(name) as `user` with the criterion header and `headers`.
host::CurlAnswer ViewShareDocument(ViewsTree& tree, const std::string& name, const std::string& user,
                                   const std::vector<std::string>& headers = {});

// The converted page's address an answer leads to:
// <server>/cmd/show/file/<cache id>/<folder>/<page>.htm[?query], server "<scheme>://<host>/<virtual folder>".
struct ShowAddress {
  bool valid = false;
  std::string url;  // whole, script escapes undone
  std::string server;
  std::string cacheId;
  std::string folder;
  std::string page;   // without ".htm"
  std::string proof;  // the query's szSdfhbsd value as sent (percent-encoded); empty when none
};
// The first such address in `body` (the handler's wait page or the extension's redirect page).
ShowAddress ShowAddressIn(const std::string& body);
// The page's file, <temp>/<message-id hash>/<folder>/<page>.htm of `tree`; empty when there is
// none or more than one.
std::filesystem::path PageFile(ViewsTree& tree, const ShowAddress& show);

// `page` (a converted page of the engines) without the viewer's head they put at the end of its
// <HEAD> for the product at `productUrl` (a ShowAddress's server): a script element of
// "var <name> = <value>;" lines only (no "<" in them), then the script element of
// <productUrl>/images/zb_qdViewer.js, so that what stays is what came of the document alone.
// `error` says what is wrong when the page has no such head or one of another shape; the page
// is then given back whole.
std::string WithoutViewerHead(const std::string& page, const std::string& productUrl, std::string& error);

// True when the library at `path` is mapped into this process (the host runs in it).
bool LibraryMapped(const std::filesystem::path& path);

// The suite fixture of tests on the product tree: the tree (StartProductTree), the scripted
// engine steered in-process and the sample share's documents (readme.txt, welcome.html,
// picture.png) on the share. A suite calls StartSuite from its SetUpTestSuite and StopSuite from
// its TearDownTestSuite; each test starts with the engine's default script and ends with the
// engine released and every request answered and completed once.
class ProductTreeTest : public ::testing::Test {
 protected:
  static void StartSuite(const ViewsTreeOptions& options = {});
  static void StopSuite();
  void SetUp() override;
  void TearDown() override;

  // A new document `stem<n>.<extension>` (n unique in the process) on the share with
  // `content`; its name.
  static std::string NewDocument(const std::string& stem, const std::string& extension, const std::string& content);
  // The calls of `method` the scripted engine received for the document `name` (from the engine
  // objects that option 206 told the name).
  static std::vector<EngineCall> CallsFor(const std::string& name, const std::string& method);

  static ViewsTree* tree_;
  static ScriptedEngine* engine_;
  static std::string error_;
};

}  // namespace quodeck::test::e2e
