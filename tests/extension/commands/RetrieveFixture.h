// The retrieve engines' world: a settings singleton on a fixture install tree whose settings
// set 2, engine 5 carries the size limit (setting 6) and the encryption switch (62), the
// download folder (setting 16) at the general level, a job for that set and engine, and the
// log captured. Start() writes the settings and starts the singleton.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "extension/commands/CRetrieve.h"
#include "extension/commands/DownloadInformation.h"
#include "extension/commands/RequestData.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/security/Token.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"

namespace quodeck::test {

struct RetrieveSettings {
  std::optional<int> limitKB;         // setting 6; none: missing
  int encrypt = 0;                    // setting 62
  std::optional<std::string> folder;  // setting 16; none: missing
  std::vector<std::pair<int, std::string>> moreGeneral = {};  // more general settings: id, value
};

class RetrieveFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  void Start(const RetrieveSettings& values);
  // A job for settings set 2, engine 5, with this fixture's sub-error and `download`, and
  // `status` as its entry's status cell. Its entry is the fixture's: it outlives the engine.
  quodeck::extension::RetrieveJob Job(quodeck::extension::DownloadInfoHandle download,
                                      std::shared_ptr<ContextStatusCell> status = nullptr) const;
  // Files (not folders) below `folder`, by name.
  static std::vector<std::string> FilesIn(const std::string& folder);
  // A web document ".docx" at `url` with what a browser's request hands the engine: Basic
  // credentials, its cookie, the ids and this server's own headers ("ZB_A", "ZB_PID").
  static std::shared_ptr<quodeck::extension::WSSDownloadInfo> WebDocument(const std::string& url);
  // A share document ".doc" at the share path `path` ("file:" is put before it).
  static std::shared_ptr<quodeck::extension::UNCDownloadInfo> ShareDocument(const std::string& path);

  InstallTree tree_;
  std::optional<CQDGeneralSettings> settings_;
  std::optional<LogCapture> log_;
  mutable std::list<quodeck::extension::RequestData> entries_;  // the jobs' entries
  mutable LONG subError_ = 0;
  mutable bool localFileGiven_ = false;
};

// The calling thread impersonates QUODECK\<user> with `sid` for the scope.
class ImpersonateUser {
 public:
  ImpersonateUser(const std::string& user, const std::string& sid);
  ~ImpersonateUser();
  ImpersonateUser(const ImpersonateUser&) = delete;
  ImpersonateUser& operator=(const ImpersonateUser&) = delete;

 private:
  HANDLE token_ = nullptr;
};

}  // namespace quodeck::test
