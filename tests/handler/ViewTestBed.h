// What the view, print and close tests of the handler stand on: the extension's settings
// singleton started in a fixture install tree (settings below; Init runs, so the file-encryption
// key and the install's secret are there), adopted as the library's shared settings; the scripted
// engine registered as the class of engines 0, 2 and 6; and one handler bound to a request whose
// server context (HandlerFixture.h's), folder cache, download cache and security cache are the
// recording fakes below.
//
// Settings sets of the fixture (engine ids 0, 2, 6 in each; the class is the scripted engine):
//   kSetPlain       setting 62 = 0, setting 9 = 45, setting 7 = "X-View"
//   kSetEnciphered  setting 62 = 1, setting 9 = 45, setting 7 = "X-View"
//   kSetBare        no setting 62, 9 or 7 (each missing)
//   kSetLongLived   setting 62 = 0, setting 9 = 5000000 (minutes: about nine and a half years)
// The file-encryption key is "f7e2c9a4b1d8e3f6"; the temp folder is <tree>/var/Temp.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/DownloadPeerInfo.h"
#include "abi/IAnswerFirst.h"
#include "abi/IViewFailing.h"
#include "abi/IFileCache.h"
#include "abi/ISecurityCache.h"
#include "abi/PeerInfo.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestFramework.h"
#include "abi/RequestInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "handler/CQuodeckHandler.h"
#include "tests/platform/framework/FakeExtension.h"
#include "tests/support/handlerfixtures/HandlerFixture.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace quodeck::test::view {

inline constexpr std::int32_t kSetPlain = 1;
inline constexpr std::int32_t kSetEnciphered = 2;
inline constexpr std::int32_t kSetBare = 3;
inline constexpr std::int32_t kSetLongLived = 4;
inline constexpr const char* kFileKey = "f7e2c9a4b1d8e3f6";

// A file cache that keeps what it is given: the entries added (with a copy of the peer record
// of its kind) and answers `answer` to every AddFile.
class PeerRecordingCache final : public IFileCache {
 public:
  enum class Kind { Folders, Downloads };
  struct Added {
    std::string viewName;
    std::string fileName;
    std::uint64_t expiry = 0;
    std::optional<PeerInfo> folder;          // Kind::Folders
    std::optional<DownloadPeerInfo> download;  // Kind::Downloads
  };
  explicit PeerRecordingCache(Kind kind) : kind_(kind) {}

  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME* expiry, void* peerInfo, HCACHEITEM*) override;
  HRESULT RemoveFile(HCACHEITEM) override { return E_NOTIMPL; }
  HRESULT GetFile(HCACHEITEM, LPSTR*, void**) override { return E_NOTIMPL; }
  HRESULT ReleaseFile(HCACHEITEM) override { return E_NOTIMPL; }
  HRESULT LookupFile(LPCSTR, HCACHEITEM*) override { return E_NOTIMPL; }

  std::vector<Added> added;
  HRESULT answer = S_OK;

 private:
  Kind kind_;
};

// The security cache's rules on a set of (user hash, logon user in lower case, secure id).
class RecordingSecurityCache final : public ISecurityCache {
 public:
  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Add(const char* userHash, const char* logonUser, const char* secureId) override;
  HRESULT Remove(const char* userHash, const char* logonUser, const char* secureId) override;
  HRESULT Check(const char* userHash, const char* logonUser, const char* secureId, LONG* errorNumber) override;

  // "hash|user|id" per listed id.
  std::set<std::string> listed;
  HRESULT addAnswer = S_OK;  // a failure here refuses every Add
};

// The extension's services as the handler asks for them; a null service is not offered.
class TestServiceProvider final : public IServiceProvider {
 public:
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override;

  IFileCache* folders = nullptr;
  ISecurityCache* security = nullptr;
  IAnswerFirst* answerFirst = nullptr;
  IViewFailing* viewFailing = nullptr;
};

// The calling thread impersonates QUODECK\Alice for the object's life.
class AsAlice {
 public:
  AsAlice();
  ~AsAlice();
  AsAlice(const AsAlice&) = delete;
  AsAlice& operator=(const AsAlice&) = delete;

 private:
  HANDLE token_ = nullptr;
};
// "DOMAIN\user" of the calling thread's impersonation token; "" when it runs as itself.
std::string ThreadUser();

class ViewTestBed : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A handler bound to a fresh request for `command` with the given settings set and engine:
  // the request record, server context and services below; the folder and download caches
  // held; the message-id hash "4711" and the user hash "9001" for user "QUODECK\Alice".
  // `record`: another request record to bind instead of request_ (for a second handler at once).
  HandlerPtr NewHandler(LONG command, std::int32_t settingsSet, std::int32_t engine, RequestInfo* record = nullptr);
  // A context (engine and settings set as given) hung on the current request's user data.
  QuodeckContext& AttachContext(std::int32_t settingsSet, std::int32_t engine);

  std::string TempFolder() const;
  // <temp>/4711/<name>/<name>.htm with the folder made and the page written (plain text).
  std::string MakeConvertedPage(const std::string& name, const std::string& text);

  CQDGeneralSettings& Settings() { return *settings_; }

  InstallTree tree_;
  std::optional<CQDGeneralSettings> settings_;
  std::optional<LogCapture> log_;
  ScriptedEngine engine_;
  PeerRecordingCache folders_{PeerRecordingCache::Kind::Folders};
  PeerRecordingCache downloads_{PeerRecordingCache::Kind::Downloads};
  RecordingSecurityCache security_;
  TestServiceProvider provider_;
  FakeExtension extension_{&provider_};
  FakeServerContext server_;
  RequestInfo request_{};
  QuodeckContextRef context_;
};

// `plain` enciphered as a stored file is, under the fixture's file-encryption key.
std::string Enciphered(const std::string& plain);

// Text of a secure-id listing as RecordingSecurityCache keeps it.
inline std::string Listing(const std::string& hash, const std::string& user, const std::string& id) {
  return hash + "|" + user + "|" + id;
}

}  // namespace quodeck::test::view
