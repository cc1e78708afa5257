/*
 * Sets up a full settings object, started through Init from a fixture tree and registry entries,
 * and the request, parameters and context that sessions are made from. SetUp must write the tree
 * and the registry before Init, which reads them. A test then chooses engine and set with
 * MakeSession, the query with SetQuery and the source file with Download. These change fixture
 * members shared by every session of the test, so their order matters. The free functions at the
 * end list, read and write files for checking results.
 */
#include "tests/support/handlerfixtures/SessionFixture.h"

#include <algorithm>
#include <chrono>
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

// Set `id`: the scripted engine as engines 0, 2 and 6 (engine 6 measure 32 = `engine6Enabled`),
// engine 7 of a class no registry entry knows, the folder, the banned check on with "exe", the
// summary's author and title, and setting 62 as `encryption` (none when empty).
void AddSet(SettingsBuilder& settings, LONG id, const std::string& encryption, bool engine6Enabled = true) {
  // An empty encryption text leaves item 62 out altogether, which differs from "0", where the item
  // is present with that value.
  SettingsBuilder::SetSettings& set = settings.Set(id, "s");
  for (int engine : {0, 2, 6}) set.Engine(engine, "e").ClassId(kScriptedEngineClassId);
  set.Engine(0).Option(7, "1", "o");
  if (!engine6Enabled) set.Engine(6).Measure(32, "0", "fallback");
  set.Engine(7, "e").ClassId("{0B0B0B0B-1111-2222-3333-444455556666}");
  set.Item(7, "X-Quodeck", "v").Item(22, "1", "b").BannedExtensions("exe;");
  if (!encryption.empty()) set.Item(62, encryption, "enc");
  set.SummaryInfo(3, "a", true, "Author").SummaryInfo(1, "t", true, "Title");
}

// Three sets cover the cases: kSetPlain has item 62 as "0", kSetEnciphered has it as "1", and
// kSetNoFallback lacks it and also gives engine 6 measure 32 as "0". General item 17 points the
// temp folder into the fixture's own.
SettingsBuilder Settings(const std::filesystem::path& temp) {
  SettingsBuilder settings;
  settings.General(17, temp.string(), "temp");
  AddSet(settings, kSetPlain, "0");
  AddSet(settings, kSetEnciphered, "1");
  AddSet(settings, kSetNoFallback, "", false);
  return settings;
}

}  // namespace

void SessionFixture::SetUp() {
  WriteSingletonTree(tree_, Settings(Temp()));
  // The cache class, the file key and the scripted engine are all registered before the settings
  // object starts, so that its Init and the later sessions find them.
  ASSERT_EQ(platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance"), 0u);
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, "Software\\Zorbane\\Quodeck",
                                          "FileEncryptionKey", kFileKey),
            0u);
  ASSERT_EQ(RegisterScriptedEngine(), 0u);
  settings_ = std::make_unique<CQDGeneralSettings>();
  ASSERT_TRUE(settings_->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
  // The start's read of the OWA configuration runs on a thread of its own: it has ended.
  ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
  // These two checks show that Init took the key from the registry and the temp folder from
  // general item 17, so a broken set-up stops here and not inside a session.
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
  // The shared pointer is cleared before the object behind it is shut down and destroyed.
  SetSharedGeneralSettings(nullptr);
  // TearDown also runs when an ASSERT ended SetUp early, at which point the settings object may
  // not have been made yet.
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
  // The context gets the same engine and set as the session, so the two agree. There is one
  // context per test: making a session for engine 0 and then one for engine 6 leaves it at 6.
  context_->engineId = engine;
  context_->settingsSetId = set;
  return session;
}

void SessionFixture::SetQuery(const std::string& query) {
  params_.m_strQueryString = to_ci_string(query);
  // Emptied first so that no parameter of an earlier query remains: after "a=1" and then "b=2",
  // only b is in the map.
  params_.m_mapParams.clear();
  ParseQueryString(query, params_.m_mapParams);
}

std::string SessionFixture::Download(const std::string& name, const std::string& text) {
  // The name may contain folders, since the parents are made below. Only the context's local path
  // is changed; its fileName stays as SetUp or the test left it.
  const std::filesystem::path file = tree_.Var() / "Download" / name;
  std::filesystem::create_directories(file.parent_path());
  WriteWhole(file, text);
  context_->localFilePath = file.string();
  return file.string();
}

std::vector<std::string> TreeListing(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  std::error_code ec;
  // The error code form does not throw: a missing root gives an empty list, and an error on the
  // way ends the walk with the entries found so far. Folders are listed as well as files.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    entries.push_back(std::filesystem::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order, so the list is sorted to make two listings comparable.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string ReadWhole(const std::filesystem::path& file) {
  // A file that cannot be opened gives empty text, the same as an empty file, so a test that must
  // tell them apart has to check existence itself.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWhole(const std::filesystem::path& file, const std::string& text) {
  // The parent folder must exist already, as opening a stream does not make it; Download creates
  // it before calling here.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quodeck::test
