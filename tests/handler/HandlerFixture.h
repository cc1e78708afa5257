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

namespace quodeck::test {

// Server variables from a map (the web server's size protocol), the query and method, a body
// handed out at most `readPart` bytes per ReadClient, and what the handler sends.
class HandlerServerContext final : public IHttpServerContext {
 public:
  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  LPCSTR GetRequestMethod() override { return method.c_str(); }
  LPCSTR GetQueryString() override { return query.c_str(); }
  LPCSTR GetPathInfo() override { return ""; }
  LPCSTR GetScriptPathTranslated() override { return ""; }
  DWORD GetTotalBytes() override { return announced ? *announced : static_cast<DWORD>(body.size()); }
  DWORD GetAvailableBytes() override { return static_cast<DWORD>(std::min(preRead, body.size())); }
  BYTE* GetAvailableData() override { return reinterpret_cast<BYTE*>(body.data()); }
  LPCSTR GetContentType() override { return "application/x-www-form-urlencoded"; }
  BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) override {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(found->second.size() + 1);
    if (*size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, found->second.c_str(), needed);
    *size = needed;
    return TRUE;
  }
  BOOL WriteClient(void* buffer, DWORD* bytes) override {
    if (failWrites) return FALSE;
    sent.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }
  BOOL ReadClient(void* buffer, DWORD* bytes) override {
    const std::size_t start = std::min(preRead, body.size()) + readSoFar;
    const std::size_t count = std::min({static_cast<std::size_t>(*bytes), readPart, body.size() - start});
    std::memcpy(buffer, body.data() + start, count);
    readSoFar += count;
    *bytes = static_cast<DWORD>(count);
    return TRUE;
  }
  BOOL SendResponseHeader(LPCSTR header, LPCSTR status) override {
    if (failWrites) return FALSE;
    sentHeader = header != nullptr ? header : "";
    sentStatus = status != nullptr ? status : "";
    return TRUE;
  }
  BOOL GetImpersonationToken(HANDLE*) override { return FALSE; }
  BOOL DoneWithSession(DWORD) override { return TRUE; }

  std::string method = "GET";
  std::string query;
  std::map<std::string, std::string> variables;
  std::string body;
  std::size_t preRead = static_cast<std::size_t>(-1);  // all of the body read ahead
  std::size_t readPart = 4096;
  std::size_t readSoFar = 0;
  const DWORD* announced = nullptr;  // GetTotalBytes' claim; null: the body's size
  bool failWrites = false;
  std::string sentHeader;
  std::string sentStatus;
  std::string sent;
};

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

// The default settings: general items only, no log, no criterion links of their own.
inline constexpr const char* kHandlerSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<SETTINGS>
  <GENERALSETTINGS>
    <ITEM ID="1" DESCR="engine INI root" VALUE="engine.ini"/>
  </GENERALSETTINGS>
</SETTINGS>
)";

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the settings file and loads it again.
  void LoadSettings(const std::string& settingsXml);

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
  HandlerServerContext context_;
  FolderCacheProvider* provider_ = new FolderCacheProvider();
  RequestInfo request_{};
};

// The text of tests/handler/golden/<name>.
std::string Golden(const std::string& name);

}  // namespace quodeck::test
