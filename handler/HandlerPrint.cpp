// The print and close commands of the handler.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "abi/EngineOptions.h"
#include "abi/ErrorNumbers.h"
#include "abi/IConversionEngine.h"
#include "abi/ISettingsReader.h"
#include "common/CCryptRandom.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/CEngine.h"
#include "handler/CQuodeckHandler.h"
#include "handler/CViewAttachement.h"
#include "handler/FolderEncryption.h"
#include "handler/FolderLock.h"
#include "handler/HandlerLog.h"
#include "platform/com/Variant.h"
#include "platform/win32/LastError.h"

namespace {

using platform::com::Variant;
using quodeck::handler::AddEngineOption;
using quodeck::handler::CEngine;
using quodeck::handler::EngineOptionList;
using namespace engine_option;

// Answers the print and close commands on the handler's request state. A print goes from
// PrintBranch to PrintAttach, which checks the requested path, locks the page folder, deciphers it
// into a work copy when encryption is on, creates an engine, hands it the options and runs it. The
// engine's output ends in m_HeaderBuffer and m_BodyBuffer. The order matters: the lock comes
// before the copy, and changed pages are enciphered back before the copy is deleted. A close is
// passed to the view object, and both branches report HTTP_SUCCESS whatever the outcome.
constexpr char kDefaultVirtualFolder[] = "X-Quodeck";

std::string Text(const ci_string& value) { return std::string(value.c_str(), value.size()); }

// An engine's product error number (the low word of a FACILITY_ITF failure); other results as
// they are.
std::int32_t PrintResult(HRESULT hr) {
  // 0x80040005 has facility 4 (FACILITY_ITF) and becomes 5, while E_FAIL, 0x80004005, has facility
  // 0 and stays as it is.
  return HRESULT_FACILITY(hr) == FACILITY_ITF ? static_cast<std::int32_t>(HRESULT_CODE(hr)) : hr;
}

// The deciphered work copy of a print: removed when the print is done with it, on every path.
class WorkCopy {
 public:
  WorkCopy() = default;
  // A second object holding the same path would delete the folder under the first one, so copying
  // is ruled out.
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;
  ~WorkCopy() { Remove(); }

  // Handed out as a writable reference because UnencryptFolder fills the path in; from then on
  // this object owns the folder.
  std::string& Path() { return path_; }
  bool Made() const { return !path_.empty(); }
  void Remove() {
    if (path_.empty()) return;
    if (!DeleteFolder(path_)) {
      LogPrintError(GetLastError(), "PrintAttach failed to remove subfolder %s Eror: %d", path_.c_str(),
                    static_cast<int>(GetLastError()));
    }
    // Cleared even when the deletion failed, so a later Remove or the destructor does not try
    // again and Made() turns false.
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace

HTTP_CODE CQuodeckHandler::PrintBranch() {
  LogPrint("[ValidateAndExchange] print command");
  const std::int32_t rc = PrintAttach();
  // Only a missing password gets an error page here; other failures pass without one.
  if (rc == static_cast<std::int32_t>(engine_error::kPasswordRequired)) BuildErrorPage(rc, 0);
  return HTTP_SUCCESS;
}

HTTP_CODE CQuodeckHandler::CloseBranch() {
  LogPrint("[ValidateAndExchange] close command");
  quodeck::handler::CViewAttachement<quodeck::handler::CWaitAttachment> view(&m_RequestParams,
                                                                             GetSharedGeneralSettings());
  view.SetMsgIdHash(m_strMsgIDHash);
  view.SetUserHash(m_strUserHash);
  view.SetContext(ViewContext());
  view.SetRequestInfo(Request());
  // A failed close is only logged and does not change the answer.
  if (!view.CloseAttach(Request())) {
    LogPrint("CloseAttach failed URL %s", MaskedUrl(m_RequestParams.m_strURL.c_str()));
  }
  return HTTP_SUCCESS;
}

std::int32_t CQuodeckHandler::PrintAttach() {
  RequestInfo* request = Request();
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (request == nullptr || settings == nullptr) return E_FAIL;
  // The length is bounded by the array's size, so a path that fills it without a terminating zero
  // is not read past its end.
  const std::string printFolder(request->szPrintPath, ::strnlen(request->szPrintPath, sizeof request->szPrintPath));
  const ci_string requested = GetNextToken(m_RequestParams.m_strQueryString, "/cmd/show/file/", "&", 0);
  if (!settings->IsAllowedPathName(Text(requested))) {  // true when the path may be used
    // URL is the decoded path: an escaped "?" in the request puts a query into it.
    const std::string url = RedactSecretUrl(Text(m_RequestParams.m_strURL));
    LogPrint("Print found an uncanonical format URL %s", url.c_str());
    quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, ("Print found an uncanonical format URL " + url).c_str());
    return error_number::kBadRequest;
  }

  CEngine binding(&GetSharedGeneralSettings);
  binding.m_nEngineID = m_nEngineID;
  binding.m_nSettingID = m_nSettingID;
  // The whole print runs as the process account; the destructor puts the user's token back.
  CThreadTokenGuard asProcess;
  // For other engines there is no lock and no work copy, and the print folder option is left out.
  const bool printsFolder = m_nEngineID == kEngineGeneral || m_nEngineID == kEnginePdf;
  // Prints of one folder take turns: the engine rewrites the folder's pages (or their
  // deciphered copy, written back afterwards), and two at once would mix their files.
  std::optional<quodeck::handler::FolderLock> folderLock;
  // Destructors run in reverse order, so the copy is also deleted while the process account is
  // still in force.
  WorkCopy copy;  // declared after the lock: removed before the next print may start
  CCryptRandom crypt;
  if (printsFolder) {
    if (printFolder.empty()) {
      LogPrint("PrintAttach got an empty");
      return E_FAIL;
    }
    folderLock.emplace(printFolder);
    // With encryption off this succeeds and leaves the path empty, so Made() is false and the
    // engine works on printFolder itself.
    const HRESULT made = UnencryptFolder(printFolder, copy.Path(), crypt);
    if (FAILED(made)) return made;
  }

  // Declared after the copy, so an early return releases the engine before the copy's folder is
  // deleted.
  platform::com::ComPtr<IConversionEngine> engine;
  HRESULT hr = binding.CreateEngine(engine);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "Print Can not create engine %d HR 0x%x, ", m_nEngineID, static_cast<unsigned>(hr));
    return hr;
  }

  EngineOptionList options;
  if (printsFolder) AddEngineOption(options, kPrintFolder, Variant::StrUtf8(copy.Made() ? copy.Path() : printFolder));
  AddEngineOption(options, kUserAgent, Variant::StrUtf8(Text(m_RequestParams.m_strUserAgent)));
  AddEngineOption(options, kQueryString, Variant::StrUtf8(Text(m_RequestParams.m_strQueryString)));
  AddEngineOption(options, kMessageIdHash, Variant::StrUtf8(m_strMsgIDHash));
  AddEngineOption(options, kCacheId, Variant::StrUtf8(request->szCacheID));
  std::string tempFolder;
  if (!settings->ReadText(ID_TEMP_PATH, m_nSettingID, m_nEngineID, tempFolder)) {
    // A failed read may have left text behind; the engine then gets an empty output folder.
    tempFolder.clear();
  }
  AddEngineOption(options, kOutputFolder, Variant::StrUtf8(tempFolder));
  AddEngineOption(options, kLanguage, Variant::StrUtf8(m_strLanguage));
  AddEngineOption(options, kPassword, Variant::StrUtf8(m_strDocPassword));
  // Must run before the next line, which reads the m_strQuodeckURL it sets.
  BuildQuodeckPath();
  AddEngineOption(options, kProductUrl, Variant::StrUtf8(m_strQuodeckURL));
  AddEngineOption(options, kSettingsSetId, Variant::I4(m_nSettingID));

  hr = CEngine::SetOptions(engine, options);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), " PrintAttach failed to set Options HR 0x%x", static_cast<unsigned>(hr));
    return hr;
  }

  platform::com::Bstr body;
  platform::com::Bstr head;
  hr = engine->Print(&body, &head);
  // Released before the folder is read back or deleted; body and head are held here and outlive
  // the engine.
  engine.Reset();
  if (SUCCEEDED(hr) && body.has_value()) {
    if (copy.Made()) {
      // The pages the engine may have rewritten go back enciphered, as the folder keeps them.
      hr = quodeck::handler::EncryptFolderTo(crypt, settings->FileEncryptionKey(), copy.Path(), printFolder);
      if (FAILED(hr)) {
        LogPrintError(static_cast<DWORD>(hr), "PrintAttach failed to copy subfolder %s Eror: %d", copy.Path().c_str(),
                      static_cast<int>(hr));
      }
      copy.Remove();
    }
    if (SUCCEEDED(hr)) {
      m_HeaderBuffer = platform::com::BstrToUtf8(head);
      m_BodyBuffer = platform::com::BstrToUtf8(body);
      return 0;
    }
    return PrintResult(hr);
  }
  // After a failed print the copy is dropped without being written back, so the enciphered folder
  // keeps its earlier pages.
  copy.Remove();
  // An engine that claims success without a body broke its contract: no page to show.
  if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
  LogPrintError(static_cast<DWORD>(hr), "PrintAttach failed to generate Print output HR 0x%x", static_cast<unsigned>(hr));
  // E_UNEXPECTED is not a FACILITY_ITF code, so it passes through unchanged and cannot be taken
  // for the 0 of success.
  return PrintResult(hr);
}

HRESULT CQuodeckHandler::UnencryptFolder(const std::string& folder, std::string& copy, CCryptRandom& crypt) {
  bool on = false;
  // A setting that cannot be read leaves the flag false, so the folder is then treated as not
  // enciphered.
  ReadEncryptionSetting(m_nSettingID, m_nEngineID, on);
  if (!on) return S_OK;
  ISettingsReader* settings = GetSharedGeneralSettings();
  return quodeck::handler::UnencryptFolder(crypt, settings != nullptr ? settings->FileEncryptionKey() : std::string(),
                                           folder, copy);
}

void CQuodeckHandler::BuildQuodeckPath() {
  const std::string proxy = Text(m_RequestParams.m_strProxyUri);
  if (!proxy.empty()) {
    const std::string::size_type scheme = proxy.find("://");
    // The search starts past the "://" so that its own slashes are not found. With the scheme
    // "https" and a four-letter host, "://" is at 5, the search starts at 8 and finds the slash at
    // 12, so the first 12 characters are kept.
    const std::string::size_type slash = scheme == std::string::npos ? std::string::npos : proxy.find('/', scheme + 3);
    if (slash != std::string::npos) {
      m_strQuodeckURL = proxy.substr(0, slash);
    } else {
      LogPrint("BuildQuodeckPath invalid proxy URI %s", MaskedUrl(proxy));
      // Without a scheme, or without a slash after the host, the whole proxy text serves as the
      // base.
      m_strQuodeckURL = proxy;
    }
  } else {
    m_strQuodeckURL = ProductScheme() + "://" + Text(m_RequestParams.m_strHost);
  }
  std::string virtualFolder = kDefaultVirtualFolder;
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (settings == nullptr ||
      !settings->ReadText(ID_VIRTUAL_FOLDER, m_nSettingID, m_nEngineID, virtualFolder)) {
    // Set again because a failed ReadText may have changed the variable.
    virtualFolder = kDefaultVirtualFolder;
  }
  m_strQuodeckURL += "/" + virtualFolder;
}
