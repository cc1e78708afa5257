/*
 * Builds the surroundings a handler test runs in and supplies the fakes that record what the
 * handler does. SetUp writes the install tree and registry entries first, then starts the settings
 * singleton from them and publishes it as the shared settings. NewHandler wipes a request record,
 * binds a handler to it and plants the caches and user identity; AttachContext may then hang a
 * context on that request. The handler reaches the fakes through the service provider or through
 * members set directly, and tests read the results from the fakes' public fields. TearDown
 * withdraws the process-wide pointers before the next test.
 */
#include "tests/handler/ViewTestBed.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "abi/ICacheComponent.h"
#include "common/CCryptRandom.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace quodeck::test::view {

namespace {

// Folds ASCII letters only; bytes outside A to Z pass through unchanged, whatever the locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The scripted engine as engines 0, 2 and 6 of set `id`.
SettingsBuilder::SetSettings& BedScriptedSet(SettingsBuilder& settings, int id, const std::string& descr) {
  SettingsBuilder::SetSettings& set = settings.Set(id, descr);
  for (int engine : {0, 2, 6}) set.Engine(engine, "scripted").ClassId(kScriptedEngineClassId).Option(1, "1", "one");
  return set;
}

SettingsBuilder BedSettings(const std::string& temp) {
  SettingsBuilder settings;
  settings.General(17, temp, "temp");
  for (auto [id, descr, encryption] : {std::tuple{1, "plain", "0"}, std::tuple{2, "enciphered", "1"}}) {
    BedScriptedSet(settings, id, descr)
        .Item(9, "45", "minutes")
        .Item(7, "X-View", "folder")
        .Item(62, encryption, "encryption");
  }
  BedScriptedSet(settings, 3, "bare");
  // 5000000 minutes are 300000000 seconds, which fit a signed 32-bit number, but 3000000000
  // milliseconds, which do not.
  BedScriptedSet(settings, 4, "long-lived").Item(9, "5000000", "minutes").Item(62, "0", "encryption");
  return settings;
}

}  // namespace

// Null names are stored as empty text and a null expiry as 0. The cache item handle is never
// written, so a caller can't rely on it even when the answer is S_OK.
HRESULT PeerRecordingCache::AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME* expiry, void* peerInfo,
                                    HCACHEITEM*) {
  Added entry;
  entry.viewName = viewName != nullptr ? viewName : "";
  entry.fileName = fileName != nullptr ? fileName : "";
  entry.expiry = expiry != nullptr ? FileTimeToUInt64(*expiry) : 0;
  // The peer pointer carries no type, so kind_ alone decides the cast: a cache built with the
  // wrong Kind would read the record as the other structure.
  if (peerInfo != nullptr && kind_ == Kind::Folders) entry.folder = *static_cast<PeerInfo*>(peerInfo);
  if (peerInfo != nullptr && kind_ == Kind::Downloads) entry.download = *static_cast<DownloadPeerInfo*>(peerInfo);
  // The entry is kept before the answer is given, so an AddFile told to fail still shows up in the
  // list.
  added.push_back(entry);
  return answer;
}

// A set failure in addAnswer wins even over bad arguments. Otherwise user and id are folded to
// lower case while the hash keeps its case: "9001", "QUODECK\Alice", "CID-77" is listed as
// "9001|quodeck\alice|cid-77". A repeat yields S_FALSE, which still counts as success to FAILED.
HRESULT RecordingSecurityCache::Add(const char* userHash, const char* logonUser, const char* secureId) {
  if (FAILED(addAnswer)) return addAnswer;
  if (userHash == nullptr || logonUser == nullptr || secureId == nullptr || !*userHash || !*logonUser || !*secureId) {
    return E_INVALIDARG;
  }
  return listed.insert(Listing(userHash, Lower(logonUser), Lower(secureId))).second ? S_OK : S_FALSE;
}

// Ignores addAnswer. Removing an id that isn't listed gives S_FALSE, not an error.
HRESULT RecordingSecurityCache::Remove(const char* userHash, const char* logonUser, const char* secureId) {
  if (userHash == nullptr || logonUser == nullptr || secureId == nullptr || !*userHash || !*logonUser || !*secureId) {
    return E_INVALIDARG;
  }
  return listed.erase(Listing(userHash, Lower(logonUser), Lower(secureId))) != 0 ? S_OK : S_FALSE;
}

// Unlike Add and Remove, null or empty parts are not refused here; they are looked up as empty
// text, which Add never lists.
HRESULT RecordingSecurityCache::Check(const char* userHash, const char* logonUser, const char* secureId,
                                      LONG* errorNumber) {
  if (errorNumber == nullptr) return E_POINTER;
  *errorNumber = listed.count(Listing(userHash ? userHash : "", Lower(logonUser ? logonUser : ""),
                                      Lower(secureId ? secureId : ""))) != 0
                     ? 0
                     : SECURITY_CACHE_NOT_LISTED;
  return *errorNumber == 0 ? S_OK : S_FALSE;
}

HRESULT TestServiceProvider::QueryInterface(const platform::com::Guid& iid, void** object) {
  *object = nullptr;
  if (!(iid == IServiceProvider::IID) && !(iid == platform::com::IID_IUnknown)) return E_NOINTERFACE;
  *object = static_cast<IServiceProvider*>(this);
  return S_OK;
}

// A service is found only when both ids name the same interface. The pointers are read on each
// call, so a test can offer or withdraw a service between calls. The download cache has no entry
// here; NewHandler hands it over directly.
HRESULT TestServiceProvider::QueryService(const platform::com::Guid& service, const platform::com::Guid& iid,
                                          void** object) {
  *object = nullptr;
  if (service == IFileCache::IID && iid == IFileCache::IID && folders != nullptr) {
    *object = folders;
    return S_OK;
  }
  if (service == ISecurityCache::IID && iid == ISecurityCache::IID && security != nullptr) {
    *object = security;
    return S_OK;
  }
  if (service == IAnswerFirst::IID && iid == IAnswerFirst::IID && answerFirst != nullptr) {
    *object = answerFirst;
    return S_OK;
  }
  if (service == IViewFailing::IID && iid == IViewFailing::IID && viewFailing != nullptr) {
    *object = viewFailing;
    return S_OK;
  }
  return E_NOINTERFACE;
}

// A failed ASSERT leaves SetUp early, yet TearDown still runs, so TearDown must cope with
// settings_ and log_ being empty.
void ViewTestBed::SetUp() {
  WriteSingletonTree(tree_, BedSettings((tree_.Var() / "Temp").string()));
  settings_.emplace();
  ASSERT_EQ(platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance"), 0u);
  ASSERT_EQ(RegisterScriptedEngine(), 0u);
  // The key has to be in the registry before Init below, which loads it.
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, "Software\\Zorbane\\Quodeck",
                                          "FileEncryptionKey", kFileKey),
            0u);
  ASSERT_TRUE(settings_->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
  // The start's read of the OWA configuration runs on a thread of its own: it has ended.
  ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
  ASSERT_EQ(settings_->m_strTempFolder, (tree_.Var() / "Temp").string());
  // Publishes a raw pointer into the optional, so it must be withdrawn before settings_ is reset.
  SetSharedGeneralSettings(&*settings_);
  log_.emplace();
  provider_.folders = &folders_;
  provider_.security = &security_;
}

void ViewTestBed::TearDown() {
  context_.Reset();
  // Has to come before the reset below, or the shared pointer would dangle.
  SetSharedGeneralSettings(nullptr);
  settings_.reset();
  log_.reset();
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  SetModulePathResolver(nullptr);
  quodeck::InstallEventWriter(nullptr);
}

HandlerPtr ViewTestBed::NewHandler(LONG command, std::int32_t settingsSet, std::int32_t engine, RequestInfo* record) {
  // The context goes only when request_ is reused; with a separate record, request_ may still
  // point to it.
  if (record == nullptr) context_.Reset();
  RequestInfo& request = record != nullptr ? *record : request_;
  // Clears pUserData too, so AttachContext has to be called after NewHandler, not before.
  request = RequestInfo{};
  request.base.cbSize = sizeof(RequestInfo);
  request.base.pServerContext = &server_;
  request.base.pExtension = &extension_;
  request.pSettings = &*settings_;
  request.nCommand = command;
  request.nSettingID = settingsSet;
  request.nEngineID = engine;
  request.nPartialAmount = -1;
  std::strcpy(request.szCacheID, "CACHE-77");
  std::strcpy(request.szMsgIDHash, "4711");
  std::strcpy(request.szFileNameHash, "5581");
  std::strcpy(request.szLanguage, "en");
  HandlerPtr handler(new CQuodeckHandler);
  EXPECT_EQ(handler->InitializeHandler(&request.base, &provider_), HTTP_SUCCESS);
  // The fakes' Release never deletes, so the handler's smart pointers can let go of these fixture
  // members harmlessly.
  handler->m_spFolderCache = platform::com::ComPtr<IFileCache>(&folders_);
  handler->m_spDownloadCache = platform::com::ComPtr<IFileCache>(&downloads_);
  handler->m_nSettingID = settingsSet;
  handler->m_nEngineID = engine;
  handler->m_strMsgIDHash = "4711";
  handler->m_strUserHash = "9001";
  handler->m_strLanguage = "en";
  handler->m_RequestParams.m_strLogonUser = "QUODECK\\Alice";
  handler->m_RequestParams.m_strHost = "viewer.quodeck.test";
  handler->m_RequestParams.m_strHTTPS = "off";
  return handler;
}

// Always targets request_, even if the handler was bound to another record. The request holds a
// bare pointer; context_ keeps the object alive, and a second call drops the first context.
QuodeckContext& ViewTestBed::AttachContext(std::int32_t settingsSet, std::int32_t engine) {
  context_ = QuodeckContext::Create();
  context_->engineId = engine;
  context_->settingsSetId = settingsSet;
  context_->userName = "QUODECK\\Alice";
  context_->userHash = "9001";
  request_.base.pUserData = context_.Get();
  return *context_;
}

AsAlice::AsAlice() {
  platform::security::TokenInfo alice;
  alice.user = "Alice";
  alice.domain = "QUODECK";
  EXPECT_TRUE(platform::security::Sid::Parse("S-1-5-21-7-8-9-1001", alice.userSid));
  token_ = platform::security::CreateToken(alice);
  EXPECT_TRUE(SetThreadToken(nullptr, token_));
}

// Must run on the thread that built the object. It returns to the process identity, not to a token
// set earlier, so these objects don't nest.
AsAlice::~AsAlice() {
  RevertToSelf();
  CloseHandle(token_);
}

std::string ThreadUser() {
  const std::shared_ptr<platform::security::Token> token = platform::security::CurrentThreadToken();
  return token ? token->Info().domain + "\\" + token->Info().user : std::string();
}

std::string Enciphered(const std::string& plain) {
  // A new cipher object per call keeps the state of one encryption out of the next, so results can
  // be compared byte for byte with stored files.
  CCryptRandom crypt;
  EXPECT_EQ(crypt.ImportFileKey(kFileKey), 0u);
  std::string bytes = plain;
  DWORD length = static_cast<DWORD>(bytes.size());
  EXPECT_EQ(crypt.Encrypt(bytes.data(), bytes.data(), length, true), 0u);
  return bytes;
}

std::string ViewTestBed::TempFolder() const { return settings_->m_strTempFolder; }

// The 4711 folder matches the message-id hash NewHandler sets. An existing page of that name is
// overwritten.
std::string ViewTestBed::MakeConvertedPage(const std::string& name, const std::string& text) {
  const std::filesystem::path folder = std::filesystem::path(TempFolder()) / "4711" / name;
  std::filesystem::create_directories(folder);
  const std::filesystem::path page = folder / (name + ".htm");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the path is returned; binary mode keeps line ends as given.
  std::ofstream(page, std::ios::binary) << text;
  return page.string();
}

}  // namespace quodeck::test::view
