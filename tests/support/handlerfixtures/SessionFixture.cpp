#include "tests/support/handlerfixtures/SessionFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "abi/ICacheComponent.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "common/QueryString.h"
#include "handler/CQuodeckHandler.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test {
namespace {

std::string Engines(const std::string& extra6) {
  std::string text = "<ENGINES>";
  for (int id : {0, 2, 6}) {
    text += "<ENGINE ID=\"" + std::to_string(id) + "\" DESCR=\"e\"><GENERAL>";
    text += "<MEASURE ID=\"31\" DESCR=\"class\" VALUE=\"" + std::string(kScriptedEngineClassId) + "\"/>";
    if (id == 6) text += extra6;
    text += "</GENERAL>";
    if (id == 0) text += "<OPTIONS><OPTION ID=\"7\" DESCR=\"o\" VALUE=\"1\"/></OPTIONS>";
    text += "</ENGINE>";
  }
  // Engine 7 names a class that no registry entry knows.
  text += "<ENGINE ID=\"7\" DESCR=\"e\"><GENERAL><MEASURE ID=\"31\" DESCR=\"class\" "
          "VALUE=\"{0B0B0B0B-1111-2222-3333-444455556666}\"/></GENERAL></ENGINE>";
  return text + "</ENGINES>";
}

std::string Set(LONG id, const std::string& items, const std::string& extra6 = {}) {
  return "<SETTING ID=\"" + std::to_string(id) + "\" DESCR=\"s\">" + Engines(extra6) +
         "<ITEMS><ITEM ID=\"7\" DESCR=\"v\" VALUE=\"X-Quodeck\"/><ITEM ID=\"22\" DESCR=\"b\" VALUE=\"1\"/>"
         "<ITEM ID=\"42\" DESCR=\"b\" VALUE=\"exe;\"/>" +
         items +
         "</ITEMS><SUMMARY><INFO ID=\"3\" DESCR=\"Author\" VALUE=\"a\" ON=\"1\"/>"
         "<INFO ID=\"1\" DESCR=\"Title\" VALUE=\"t\" ON=\"1\"/></SUMMARY></SETTING>";
}

std::string SettingsText(const std::filesystem::path& temp) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SETTINGS><GENERALSETTINGS>"
         "<ITEM ID=\"1\" DESCR=\"ini\" VALUE=\"engine.ini\"/>"
         "<ITEM ID=\"17\" DESCR=\"temp\" VALUE=\"" +
         temp.string() + "\"/></GENERALSETTINGS>" +
         Set(kSetPlain, "<ITEM ID=\"62\" DESCR=\"enc\" VALUE=\"0\"/>") +
         Set(kSetEnciphered, "<ITEM ID=\"62\" DESCR=\"enc\" VALUE=\"1\"/>") +
         Set(kSetNoFallback, "", "<MEASURE ID=\"32\" DESCR=\"fallback\" VALUE=\"0\"/>") + "</SETTINGS>";
}

}  // namespace

void SessionFixture::SetUp() {
  WriteSingletonTree(tree_, SettingsText(Temp()));
  ASSERT_EQ(platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance"), 0u);
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, "Software\\Zorbane\\Quodeck",
                                          "FileEncryptionKey", kFileKey),
            0u);
  ASSERT_EQ(RegisterScriptedEngine(), 0u);
  settings_ = std::make_unique<CQDGeneralSettings>();
  ASSERT_TRUE(settings_->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
  ASSERT_EQ(settings_->FileEncryptionKey(), kFileKey);
  ASSERT_EQ(settings_->m_strTempFolder, Temp().string());
  SetSharedGeneralSettings(settings_.get());

  request_.base.cbSize = sizeof(RequestInfo);
  request_.pSettings = settings_.get();
  std::snprintf(request_.szCacheID, sizeof request_.szCacheID, "%s", kCacheId);
  std::snprintf(request_.szMsgIDHash, sizeof request_.szMsgIDHash, "%s", kMessageHash);
  std::snprintf(request_.szFileNameHash, sizeof request_.szFileNameHash, "%s", "5581");
  request_.nPartialAmount = -1;
  request_.wLangID = 1033;
  params_.m_strHTTPS = "off";
  params_.m_strHost = "mail.quodeck.test";
  params_.m_strUserAgent = "Mozilla/5.0 (X11; Linux x86_64)";
  params_.m_strLogonUser = "QUODECK\\alice";
  context_ = QuodeckContext::Create();
  ASSERT_TRUE(context_);
  context_->webApplication = "owa";
  context_->userName = "QUODECK\\alice";
  context_->settingsSetId = kSetPlain;
  context_->fileName = u"Plan Q1.txt";
}

void SessionFixture::TearDown() {
  SetSharedGeneralSettings(nullptr);
  if (settings_) settings_->Uninitialize();
  settings_.reset();
  SetModulePathResolver(nullptr);
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  quodeck::InstallEventWriter(nullptr);
}

std::unique_ptr<Session> SessionFixture::MakeSession(LONG engine, LONG set, const std::string& password) {
  auto session = std::make_unique<Session>(&params_, settings_.get());
  session->SetContext(context_.Get());
  session->SetRequestInfo(&request_);
  session->SetEngine(engine, set);
  session->SetMsgIdHash(kMessageHash);
  session->SetUserHash("u-hash");
  session->SetPassword(password);
  context_->engineId = engine;
  context_->settingsSetId = set;
  return session;
}

void SessionFixture::SetQuery(const std::string& query) {
  params_.m_strQueryString = to_ci_string(query);
  params_.m_mapParams.clear();
  ParseQueryString(query, params_.m_mapParams);
}

std::string SessionFixture::Download(const std::string& name, const std::string& text) {
  const std::filesystem::path file = tree_.Var() / "Download" / name;
  std::filesystem::create_directories(file.parent_path());
  WriteWhole(file, text);
  context_->localFilePath = file.string();
  return file.string();
}

std::vector<std::string> TreeListing(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quodeck::test
