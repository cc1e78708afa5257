#include "tests/extension/commands/RetrieveFixture.h"

#include <algorithm>
#include <filesystem>

#include "platform/win32/Handle.h"
#include "tests/extension/commands/CommandFixture.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace quodeck::test {

void RetrieveFixture::Start(const RetrieveSettings& values) {
  SettingsBuilder settings;
  if (values.folder) settings.General(16, *values.folder, "download folder");
  for (const auto& [id, value] : values.moreGeneral) settings.General(id, value);
  SettingsBuilder::SetSettings& set = settings.Set(2, "Retrieve");
  set.Engine(5, "Word").Extensions("doc;docx;");
  set.Item(62, std::to_string(values.encrypt), "encrypt");
  if (values.limitKB) set.Item(6, std::to_string(*values.limitKB), "limit");
  StartSettingsSingleton(tree_, settings.Text(), settings_);
  log_.emplace();
  log_->CaptureEvents();
}

void RetrieveFixture::TearDown() { StopSettingsSingleton(settings_, log_); }

quodeck::extension::RetrieveJob RetrieveFixture::Job(quodeck::extension::DownloadInfoHandle download,
                                                     std::shared_ptr<ContextStatusCell> status) const {
  quodeck::extension::RequestData& entry = entries_.emplace_back();
  entry.download = std::move(download);
  entry.type = 2;
  entry.engineId = 5;
  entry.settingsSetId = 2;
  entry.user = "QUODECK\\jsmith";
  entry.url = "/X-Quodeck/viewer?cmd=viewattachment";
  entry.status = std::move(status);
  return {.entry = entry,
          .fileNameHash = "123",
          .lcid = 1033,
          .fileName = u"report.docx",
          .subError = &subError_,
          .localFileGiven = &localFileGiven_};
}

std::vector<std::string> RetrieveFixture::FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<quodeck::extension::WSSDownloadInfo> RetrieveFixture::WebDocument(const std::string& url) {
  auto d = std::make_shared<quodeck::extension::WSSDownloadInfo>();
  d->downloadType = quodeck::extension::kDownloadWeb;
  d->sWSSPath = url;
  d->fileExtension = "docx";
  d->authorization = "Basic anNtaXRoOnNlY3JldA==";
  d->cookie = "sessionid=S1";
  d->extraHeaders["ZB_ID"] = "{GUID}";
  d->extraHeaders["ZB_A"] = "opaque-token";
  d->extraHeaders["ZB_PID"] = "4242";
  d->extraHeaders["ZBHTTP"] = "1";
  return d;
}

std::shared_ptr<quodeck::extension::UNCDownloadInfo> RetrieveFixture::ShareDocument(const std::string& path) {
  auto d = std::make_shared<quodeck::extension::UNCDownloadInfo>();
  d->downloadType = quodeck::extension::kDownloadShare;
  d->sUNCPath = "file:" + path;
  d->fileExtension = "doc";
  return d;
}

ImpersonateUser::ImpersonateUser(const std::string& user, const std::string& sid) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = "QUODECK";
  platform::security::Sid::Parse(sid, info.userSid);
  token_ = platform::security::CreateToken(info);
  EXPECT_TRUE(SetThreadToken(nullptr, token_));
}

ImpersonateUser::~ImpersonateUser() {
  RevertToSelf();
  CloseHandle(token_);
}

}  // namespace quodeck::test
