// The conversion handler on a fake request: a server context that answers server variables,
// the query and a body and records what the handler sends; an extension service provider with a
// folder cache; the extension's settings object of a fixture install tree, adopted as the
// handler's shared settings. The handler is bound to the request as the framework binds it.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/LogControlRecord.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "handler/CQuodeckHandler.h"
#include "platform/com/Unknown.h"
#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/servercontext/FakeServerContext.h"
#include "tests/support/swsettings/SettingsBuilder.h"

namespace quodeck::test {

// A folder cache that records what is added.
class RecordingFileCache final : public platform::com::Counted<IFileCache> {
 public:
  HRESULT AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME*, void*, HCACHEITEM*) override {
    added.emplace_back(viewName, fileName);
    return S_OK;
  }
  HRESULT RemoveFile(HCACHEITEM) override { return E_NOTIMPL; }
  HRESULT GetFile(HCACHEITEM, LPSTR*, void**) override { return E_NOTIMPL; }
  HRESULT ReleaseFile(HCACHEITEM) override { return E_NOTIMPL; }
  HRESULT LookupFile(LPCSTR, HCACHEITEM*) override { return E_NOTIMPL; }
  std::vector<std::pair<std::string, std::string>> added;
};

// The extension's services: the folder cache under the IFileCache id, when offered.
class FolderCacheProvider final : public platform::com::Counted<IServiceProvider> {
 public:
  FolderCacheProvider() : cache(new RecordingFileCache()) {}
  ~FolderCacheProvider() override { cache->Release(); }
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override {
    *object = nullptr;
    if (!offerFolderCache || !(service == IFileCache::IID)) return E_NOINTERFACE;
    return cache->QueryInterface(iid, object);
  }
  bool offerFolderCache = true;
  RecordingFileCache* cache;
};

// Puts the process's log (sink, mode, size, path, product tag, owner flag, event writer) back
// as it found it. With `resetSetUp`, the handler's one-time set-up is forgotten at both ends, so
// the test can run it again.
class LogStateGuard {
 public:
  explicit LogStateGuard(bool resetSetUp);
  ~LogStateGuard();
  LogStateGuard(const LogStateGuard&) = delete;
  LogStateGuard& operator=(const LogStateGuard&) = delete;

 private:
  bool resetSetUp_;
  LogSink sink_;
  std::int32_t mode_;
  std::int32_t size_;
  std::string path_;
  std::string tag_;
  std::uint8_t owner_;
  LogEventCallback eventWriter_;
};

struct HandlerRelease {
  void operator()(CQuodeckHandler* handler) const { handler->Release(); }
};
using HandlerPtr = std::unique_ptr<CQuodeckHandler, HandlerRelease>;

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the settings file and loads it again. The settings SetUp loads: general item 1
  // alone (SettingsBuilder's default), no log, no criterion links of their own.
  void LoadSettings(const std::string& settingsXml);
  void LoadSettings(const SettingsBuilder& settings) { LoadSettings(settings.Text()); }

  // A request record of `command` for the fake context, with the settings; language "en".
  void NewRequest(LONG command);
  // A handler bound to the request and the provider, as the framework binds one.
  HandlerPtr MakeHandler();
  // Lists `addresses` as the trusted front ends (the registry value "TrustedFrontEnds").
  void TrustFrontEnd(const std::string& addresses = "10.0.0.1");
  // The deployed stencil's tags, in the stencil's order, rendered into the handler's response
  // (its text pieces too); false when a tag failed.
  bool RenderStencil(CQuodeckHandler& handler);

  // The handler's one-time log set-up runs (and is undone) in SetUp, before the test captures
  // the log, unless the test set this false (it runs the set-up itself).
  bool settleLogSetUp_ = true;
  InstallTree tree_;
  CQDGeneralSettings settings_;
  FakeServerContext context_;
  FolderCacheProvider* provider_ = new FolderCacheProvider();
  RequestInfo request_{};
};

// The text of tests/handler/golden/<name>.
std::string Golden(const std::string& name);

}  // namespace quodeck::test
