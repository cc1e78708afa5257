// The print, cancel and close commands on a started extension (its security cache, folder cache
// and map of commands): a request of one user, driven through the command-state driver as the
// intake drives it, and the error number of the page it was answered with.
#pragma once

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/TextHelpers.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/ResponsePages.h"
#include "tests/extension/pipeline/RunningExtension.h"
#include "tests/extension/pipeline/ViewRequest.h"

namespace quodeck::test {

inline constexpr const char* kStateAlice = "QUODECK\\alice";
inline constexpr const char* kStateBob = "QUODECK\\bob";

class StatesFixture : public RunningExtension {
 protected:
  // A request of `command` by `user` with `query`; the filter's criterion 1 (settings set 2) in
  // its raw headers unless `criterion` is false. "fn" becomes the context's file name, as the
  // intake makes it.
  std::unique_ptr<ViewRequest> Request(LONG command, const std::string& user, const std::string& query,
                                       bool criterion = true) {
    auto request = std::make_unique<ViewRequest>(settings_, user, query);
    request->record.nCommand = command;
    request->fake.variables["ALL_RAW"] = criterion ? "Host: mail\r\nZB_CRITERIA: 1\r\n" : "Host: mail\r\n";
    request->fake.variables["HTTP_URL"] = "/owa/X-Quodeck/";
    request->info->m_pExtension = &Extension();
    ci_string name;
    if (request->info->GetParam("fn", name)) request->info->m_strURL = to_std_string(name);
    return request;
  }
  // The driver's result: true when the request goes on to the queues.
  static bool Drive(ViewRequest& request) {
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    return request.info->ProcessCommandState(job, hit);
  }
  // The error number of the one page sent; 0 when nothing was sent, 42 for the page that
  // closes the window.
  static int Answer(const ViewRequest& request) {
    if (request.fake.headers.empty()) return 0;
    const std::string page = request.Sent();
    if (page == quodeck::extension::WindowClosingAnswer()) return 42;
    static const std::regex line(R"(\((\d+) ?- 0x[0-9a-f]+\))");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(page, found, line)) << page;
    return found.empty() ? -1 : std::stoi(found[1].str());
  }
  void List(const char* user, const std::string& id) {
    Extension().SecurityCache().AddSecureID(ViewRequest::HashFolderOf(user), user, id);
  }
  bool Listed(const char* user, const std::string& id) {
    LONG error = 0;
    return Extension().SecurityCache().CheckSecureID(ViewRequest::HashFolderOf(user), user, id, error);
  }
};

}  // namespace quodeck::test
