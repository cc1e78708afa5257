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

quodeck::extension::RetrieveJob RetrieveFixture::Job(quodeck::extension::DownloadInfoHandle download) const {
  quodeck::extension::RetrieveJob job;
  job.download = std::move(download);
  job.fileNameHash = "123";
  job.conversionType = 2;
  job.engineId = 5;
  job.settingsSetId = 2;
  job.subError = &subError_;
  job.localFileGiven = &localFileGiven_;
  job.lcid = 1033;
  job.userName = "QUODECK\\jsmith";
  job.fileName = u"report.docx";
  job.requestUrl = "/X-Quodeck/viewer?cmd=viewattachment";
  return job;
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
