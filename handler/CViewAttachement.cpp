// The conversion session: construction, the copy step, the view itself (DoViewAttachment), the
// source's decryption (CheckEncryption) and close. The page path and the server URLs are in
// ViewAttachementPath.cpp, the engine run in ConversionRun.cpp, the error mapping in
// ConversionErrors.cpp.
#include "handler/CViewAttachement.h"

#include <optional>

#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CCryptRandom.h"
#include "common/CThreadTokenGuard.h"
#include "common/CTimeBlock.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/FolderEncryption.h"
#include "handler/FolderFiles.h"
#include "handler/RequestParams.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::handler {
namespace {

// A decryption or encryption failure as the result of a view: a positive Win32 code c becomes
// 0x80070000 | (c & 0xFFFF); 0 and HRESULTs stay.
HRESULT AsViewFailure(HRESULT code) {
  if (code > 0) return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
  return code;
}

// The deciphered copy of a single source: "uf" before the file name's last "." ("uf" appended
// when the name has none). Only the file name is looked at, never a folder of the path.
std::string DecryptedCopyPath(const std::string& source) {
  const std::size_t slash = source.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = source.rfind('.');
  if (dot == std::string::npos || dot < nameStart) return source + "uf";
  return source.substr(0, dot) + "uf" + source.substr(dot);
}

}  // namespace

int CWaitAttachment::CopyAttachment(const QuodeckContext* context, std::string& source) {
  if (context == nullptr) {
    LogPrint("WaitAttachment CopyAttachment invalid AttachData");
    return kViewNoContext;
  }
  if (context->Status() == ContextStatus::Canceled) {
    LogPrint("WaitAttachment CopyAttachment Cancel occurred");
    return kViewCanceled;
  }
  source = context->localFilePath;
  return context->retrievalError;
}

template <class CopyTraits>
CViewAttachement<CopyTraits>::CViewAttachement(RequestParams* params, ISettingsReader* settings)
    : m_Engine([settings] { return settings; }),
      m_Storage(new CStorageFolder),
      m_pParams(params),
      m_pSettings(settings) {}

template <class CopyTraits>
CViewAttachement<CopyTraits>::~CViewAttachement() = default;

template <class CopyTraits>
std::string CViewAttachement<CopyTraits>::LoggableQuery() const {
  if (m_pParams == nullptr) return {};
  return RedactSecretParameters(to_std_string(m_pParams->m_strQueryString));
}

template <class CopyTraits>
MaskedLogArgument CViewAttachement<CopyTraits>::TracedQuery() const {
  if (m_pParams == nullptr) return MaskedParameters("");
  const ci_string& query = m_pParams->m_strQueryString;
  return MaskedParameters(std::string_view(query.data(), query.size()));
}

template <class CopyTraits>
std::string CViewAttachement<CopyTraits>::LogonUser() const {
  return m_pParams != nullptr ? to_std_string(m_pParams->m_strLogonUser) : std::string();
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::ReadSetting(std::int32_t id, std::int32_t& value, LONG settingsSet,
                                               LONG engine) const {
  return m_pSettings != nullptr && m_pSettings->ReadNumber(id, settingsSet, engine, value);
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::ReadSetting(std::int32_t id, std::string& value, LONG settingsSet,
                                               LONG engine) const {
  return m_pSettings != nullptr && m_pSettings->ReadText(id, settingsSet, engine, value);
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::KeepSource() const {
  // Only a file the retrieval downloaded for this view is ever deleted: a file taken from the
  // download cache or from an already converted folder belongs to that cache or folder.
  if (m_pContext->localFileGiven) return true;
  if (m_pParams == nullptr) return false;
  std::int32_t keep = 0;
  if (m_pParams->GetParamInt("23KX7ye4a3", keep) && keep == 1) return true;
  ci_string format;
  return m_pContext->pagesConverted && m_pParams->GetParam("format", format) && format == "zip";
}

template <class CopyTraits>
int CViewAttachement<CopyTraits>::DoViewAttachment(std::string& page) {
  m_bPagesEnciphered = false;
  try {
    if (m_pParams != nullptr) m_pParams->GetParamInt("1tig62", m_nConversionType);
    std::string source;
    int result = CopyTraits::CopyAttachment(m_pContext, source);
    if (result != 0) {
      LogPrint("Copy Attachment failed error code = %d for Attachment HDD Path = %s ", result, source.c_str());
      return result;
    }
    if (source.empty()) {
      LogPrintError(0, "Copy Attachement failed error code = %d %s", 0, "   Attachment Path is Empty");
      return kViewEmptySource;
    }

    // The file steps run as the process account; the thread's own token comes back when this
    // goes, on every path out (exceptions included).
    std::optional<CThreadTokenGuard> asProcess;
    asProcess.emplace();
    const bool keep = KeepSource();
    result = ConvertAsProcess(source, page, asProcess);
    if (!keep && !DeleteFileIfExists(source)) LogPrint("DoViewAttachment could not delete the source %s", source.c_str());
    return result;
  } catch (const std::exception& e) {
    LogPrint("DoViewAttachment failed: %s", e.what());
    return E_UNEXPECTED;
  }
}

template <class CopyTraits>
int CViewAttachement<CopyTraits>::ConvertAsProcess(const std::string& source, std::string& page,
                                                   std::optional<CThreadTokenGuard>& asProcess) {
  std::string name = SplitFileName(source);
  ReplaceAll(name, " ", "_");
  std::string folder;
  if (!BuildPath(page, name, folder, m_pContext)) {
    LogPrint(" Failed to Build the path for output %s", page.c_str());
    return kViewBuildPathFailed;
  }
  m_strOutputPath = page;

  // Setting 62 missing means off.
  std::int32_t encryption = 0;
  ReadSetting(ID_ENCRYPT_FILES, encryption, m_Engine.m_nSettingID, m_Engine.m_nEngineID);
  const bool encrypted = encryption != 0;
  CCryptRandom crypt;
  const std::string keyText = m_pSettings != nullptr ? m_pSettings->FileEncryptionKey() : std::string();
  if (encrypted) {
    const DWORD error = crypt.ImportFileKey(keyText);
    if (error != 0) {
      const HRESULT hr = AsViewFailure(static_cast<HRESULT>(error));
      ReportConversionError("File encryption key refused; decryption failure for " + source + " QS: " + LoggableQuery(),
                            LogonUser(), hr);
      return hr;
    }
  }

  const bool intoExistingFolder =
      encrypted && m_Engine.m_nEngineID == kEnginePdf && m_pParams != nullptr && m_pParams->m_bExistingFolder;
  std::string engineSource;
  std::string workCopy;
  const HRESULT decrypted = CheckEncryption(source, engineSource, encrypted, crypt, folder, workCopy);
  if (decrypted != 0) {
    ReportConversionError("Decryption failure for " + source + " QS: " + LoggableQuery(), LogonUser(), 0);
    return AsViewFailure(decrypted);
  }
  const std::string output = intoExistingFolder ? FolderWithSlash(workCopy) + name + ".htm" : page;

  // The engine works as the user.
  asProcess.reset();
  int result = ConvertAttachement(engineSource, output);
  asProcess.emplace();

  if (encrypted) {
    if (intoExistingFolder) {
      if (result == 0) result = EncryptFolderTo(crypt, keyText, workCopy, folder);
      // A failed removal is logged; it never replaces the conversion's result.
      if (!DeleteFolder(workCopy)) {
        LogPrintError(GetLastError(), "DoViewAttachment failed to remove folder %s ERROR: %d", workCopy.c_str(),
                      static_cast<int>(GetLastError()));
      }
    } else {
      if (result == 0) {
        const HRESULT r = EncryptFolderFiles(crypt, folder);
        if (r < 0) {
          ReportConversionError("Encryption failure for " + folder + " QS: " + LoggableQuery(), LogonUser(), r);
          result = r;
        } else {
          LogPrint("Encryption of folder %s succeeded", folder.c_str());
        }
      }
      if (engineSource != source && !DeleteFileIfExists(engineSource)) {
        LogPrintError(GetLastError(), "DoViewAttachment failed to remove the decrypted copy %s", engineSource.c_str());
      }
    }
  }
  m_bPagesEnciphered = encrypted && result == 0;
  return result;
}

template <class CopyTraits>
HRESULT CViewAttachement<CopyTraits>::CheckEncryption(const std::string& source, std::string& engineSource,
                                                      bool encryption, CCryptRandom& crypt, const std::string& folder,
                                                      std::string& workCopy) {
  engineSource = source;
  if (!encryption) {
    LogPrint("CheckEncryption got no encryption settings. go with unencrypted file");
    return 0;
  }
  const std::string keyText = m_pSettings != nullptr ? m_pSettings->FileEncryptionKey() : std::string();
  if (m_Engine.m_nEngineID == kEnginePdf && m_pParams != nullptr && m_pParams->m_bExistingFolder) {
    const std::size_t slash = source.find_last_of("/\\");
    if (slash == std::string::npos || slash + 1 == source.size()) {
      LogPrint("CheckEncryption wrong source file %s", source.c_str());
      return 2;
    }
    const HRESULT r = UnencryptFolder(crypt, keyText, folder, workCopy);
    if (r != 0) return r;
    engineSource = FolderWithSlash(workCopy) + source.substr(slash + 1);
    return 0;
  }
  engineSource = DecryptedCopyPath(source);
  const HRESULT r = DecryptFileTo(crypt, source, engineSource);
  LogPrintError(static_cast<DWORD>(r), "Decryption %s of %s", r != 0 ? "failure " : "success", source.c_str());
  return r;
}

template <class CopyTraits>
bool CViewAttachement<CopyTraits>::CloseAttach(RequestInfo* request) {
  // The query is masked only for a log that is on.
  CTimeBlock block(
      (LogPrintOn() ? "CViewAttachement::CloseAttach " + LoggableQuery() : std::string("CViewAttachement::CloseAttach"))
          .c_str());
  if (m_strUserHash.empty()) {
    LogPrint(" ViewAttachment::CloseAttach command %s", "NULL command found ");
    return true;
  }
  // The secure id is taken off the list of the context's user, else of the request's logon
  // user: the security cache keys its entries on the full logon user.
  std::string user = m_pContext != nullptr ? m_pContext->userName : std::string();
  if (user.empty()) user = LogonUser();
  return m_Storage->ReleaseFolder(m_strUserHash, user, request != nullptr ? request : m_pRequestInfo);
}

template class CViewAttachement<CWaitAttachment>;

}  // namespace quodeck::handler
