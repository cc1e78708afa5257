// What the end-to-end tests of the built handler library share (HandlerTest.cpp and the
// benchmark BenchHandler.cpp): the product tree of ViewsTree.h, views of share documents as a
// filter with criterion 1 sends them, and the address of the converted page that the handler's
// answer leads to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/ViewsTree.h"

namespace quodeck::test::e2e {

// Starts `tree` with the built handler (ViewsTreeOptions::Handler::kProduct), the share open to
// alice and bob, the temporary folder (setting 17) <root>/var/Temp, and the rest of `options`
// (its general items after the folders).
bool StartProductTree(ViewsTree& tree, ViewsTreeOptions options = {});

// The view request of the share document `name`, as the viewer's script writes it.
std::string ShareViewPath(const std::string& name);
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

// True when the library at `path` is mapped into this process (the host runs in it).
bool LibraryMapped(const std::filesystem::path& path);

}  // namespace quodeck::test::e2e
