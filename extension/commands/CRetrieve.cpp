/*
 * Holds the steps that the retrieve engines share: composing a document's cache id, naming and
 * placing a download, and checking and encrypting the fetched file. An engine supplies GetMsgID,
 * and GetCacheID hashes its answer together with the conversion's values into one id. For a
 * download, NewDownloadBase joins GetDownloadFolder and BuildFolderName, while CheckFileSizeLimit
 * and EncryptCopy work on a file that is already on disk. Settings are read for the job's own
 * settings set and engine, and failure details travel through the job's sub-error beside the
 * return value.
 */
#include "extension/commands/CRetrieve.h"

#include <cstdlib>
#include <filesystem>
#include <new>

#include "abi/ErrorNumbers.h"
#include "abi/IExchangeAccess.h"
#include "common/CCryptRandom.h"
#include "common/CQDUtil.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"
#include "platform/config/PlatformConfig.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

// Compared without regard to case in GetCacheID.
constexpr const char* kProtectedMessageName = "message.rpmsg";

}  // namespace

// Without a settings object both overloads answer false, so callers treat that like a missing
// setting.
bool CRetrieve::ReadSetting(std::int32_t settingId, std::int32_t& out) {
  const RequestData& entry = m_Job.entry;
  return m_pSettings != nullptr &&
         m_pSettings->GetSettingFromID(settingId, out, SettingsSetId(entry.settingsSetId), EngineId(entry.engineId));
}

bool CRetrieve::ReadSetting(std::int32_t settingId, std::string& out) {
  const RequestData& entry = m_Job.entry;
  return m_pSettings != nullptr &&
         m_pSettings->GetSettingFromID(settingId, out, SettingsSetId(entry.settingsSetId), EngineId(entry.engineId));
}

// The outputs are assigned only after the last step that can fail, so an error leaves them as they
// were. The browser type takes no part in the id: requests differing only in that share one
// conversion.
LONG CRetrieve::GetCacheID(std::string& cacheId, std::string& msgIdHash, std::string& fileNameHash,
                           std::int32_t conversionType, std::int32_t /*browserType*/, WORD lcid,
                           std::int32_t partialAmount, const std::u16string& browserFileName) {
  const HRESULT com = platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE is itself a failure code, so it must be tested before FAILED. It means COM
  // already runs on this thread in another mode, which is good enough to go on.
  if (com == RPC_E_CHANGED_MODE) {
    LogPrint("Threading model COINIT_MULTITHREADED");
  } else if (FAILED(com)) {
    LogPrint("GetCacheID CoInitialize failed. HR: 0x%x", static_cast<unsigned>(com));
    WriteEventFormat(EVENTLOG_ERROR_TYPE, "GetCacheID COM Initialization failed for 0x%x", static_cast<unsigned>(com));
    return com;
  } else {
    LogPrint("Threading model COINIT_APARTMENTTHREADED");
  }

  std::string messageId;
  std::string fileName;
  const LONG result = GetMsgID(messageId, fileName);
  if (result != 0) return result;
  const std::string messageHash = CQDUtil::Hash(messageId.c_str());
  // Protected messages all carry this one name, so the browser's name is hashed instead to tell
  // them apart.
  if (EqualsNoCase(fileName, kProtectedMessageName)) {
    fileName = platform::com::Utf16ToUtf8(browserFileName);
    LogPrint("GetCacheID got a message.rpmsg attachment, replaced with FN from browser %s", MaskedUrl(fileName));
    m_bProtectedMessage = true;
  }
  const std::string nameHash = CQDUtil::Hash(fileName.c_str());
  std::string text = messageHash + "_" + nameHash + "_" + std::to_string(conversionType) + "_4_" + std::to_string(lcid);
  // Keeps a partial conversion from sharing an id with the whole one. Type 2, lcid 1033 and amount
  // 5 end the text in "_2_4_1033_TC5"; amount -1 ends it in "_2_4_1033".
  if (partialAmount != -1) text += "_TC" + std::to_string(partialAmount);
  // The file name is the document address's last part, its query or ";" parameters included.
  LogPrint("GetCacheID Secure Cache From: %s FN: %s MSGID: %s", text.c_str(), MaskedUrl(fileName), messageId.c_str());
  cacheId = CQDUtil::Hash(text.c_str());
  msgIdHash = messageHash;
  fileNameHash = nameHash;
  return 0;
}

LONG CRetrieve::SplitDocumentPath(const std::string& path, const char* invalidText, std::string& messageId,
                                  std::string& fileName) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) dot = 0;
  std::size_t separator = path.rfind('/', dot);
  if (separator == std::string::npos) separator = path.rfind('\\', dot);
  if (separator == std::string::npos) {
    LogPrint("%s", invalidText);
    return E_INVALIDARG;
  }
  fileName = path.substr(separator + 1);
  messageId = CQDUtil::Hash(path.substr(0, separator).c_str());
  return 0;
}

void CRetrieve::BuildFolderName(std::string& folderName) {
  folderName.assign(m_Job.fileNameHash);
  folderName += "_" + std::to_string(m_Job.entry.type) + "_4_" + std::to_string(m_Job.lcid);
  if (m_Job.partialAmount != -1) folderName += "_" + std::to_string(m_Job.partialAmount);
  // The counter sets apart downloads of the same document with equal values; without settings the
  // name ends in "_I0".
  const std::int64_t counter = m_pSettings != nullptr ? m_pSettings->GetNextCounter() : 0;
  folderName += "_I" + std::to_string(counter);
}

// The result tells only whether a limit could be read: an oversize file also returns true, so
// callers must look at `error`, which is left alone when the file passes.
bool CRetrieve::CheckFileSizeLimit(std::int64_t size, const std::string& path, LONG& error) {
  std::int32_t limit = 0;
  if (!ReadSetting(ID_LIMIT_FILESIZE, limit)) {
    LogPrint(" Can not get LIMIT file size, go with infinite limit");
    return false;
  }
  // The sign of the limit is ignored and 0 means unlimited. Widening to 64 bits first keeps the
  // absolute value and the multiplication from overflowing. A limit of 10 refuses 10240 bytes and
  // accepts 10239.
  const std::int64_t kb = std::llabs(static_cast<std::int64_t>(limit));
  if (kb != 0 && size >= kb * 1024) {
    DeleteFileIfExists(path);
    LogPrint(" FileSize Limit has been exceeded for file %s %lld max limit is %dKb", path.c_str(),
             static_cast<long long>(size / 1024), limit);
    error = 30;
  }
  return true;
}

HRESULT CRetrieve::EncryptCopy(const std::string& path) {
  std::int32_t encrypt = 0;
  // A setting that cannot be read counts as off, and the file stays in plain form with S_OK.
  if (!ReadSetting(ID_ENCRYPT_FILES, encrypt) || encrypt == 0) return S_OK;
  CCryptRandom crypt;
  const std::string key = m_pSettings != nullptr ? m_pSettings->FileEncryptionKey() : std::string();
  HRESULT hr = CCryptRandom::ToHResult(crypt.ImportFileKey(key));
  if (SUCCEEDED(hr)) hr = crypt.EncryptFile(path);
  if (FAILED(hr)) {
    SetSubError(hr);
    LogPrint("CopyAttachment failed to encrypt %s HR: 0x%x", path.c_str(), static_cast<unsigned>(hr));
  }
  return hr;
}

LONG CRetrieve::NotSavedForWantOfSpace(const char* who, const std::string& path) {
  DeleteFileIfExists(path);
  // Replaces any sub-error that EncryptCopy set before.
  SetSubError(HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  LogPrint("%s CopyAttachment failed: no space left on the device of %s", who, path.c_str());
  return error_number::kNotSaved;
}

bool CRetrieve::NewDownloadBase(std::string& base) {
  std::string folder;
  // The folder is settled first, so a failure here uses up no counter value.
  if (!GetDownloadFolder(folder)) return false;
  std::string name;
  BuildFolderName(name);
  base = folder + "/" + name;
  return true;
}

bool CRetrieve::DescriptionExtension(std::string& extension) const {
  const std::string& text = m_Job.entry.download ? m_Job.entry.download->fileExtension : std::string();
  // The "x." prefix turns the bare extension into a file name that the shared check can parse. An
  // empty result for non-empty text therefore means a refusal, not a missing extension.
  extension = text.empty() ? std::string() : AttachmentFileExtension("x." + text);
  if (!text.empty() && extension.empty()) {
    LogPrint("CopyAttachment refuses the file extension %s", MaskedUrl(text));
    return false;
  }
  return true;
}

bool CRetrieve::GetDownloadFolder(std::string& folder) {
  namespace fs = std::filesystem;
  std::string configured;
  // The result can be ignored, since an empty text leads to the fallback folder anyway.
  ReadSetting(ID_SERVER_CACHE_FOLDER, configured);
  if (!configured.empty()) {
    std::error_code ec;
    // A relative path is turned down because it would depend on the process's working directory.
    // The error_code overload keeps an unreadable path from throwing; it then counts as no
    // directory and creation is tried.
    if (fs::path(configured).is_absolute() && (fs::is_directory(configured, ec) || SUCCEEDED(CreateFolderPath(configured)))) {
      folder = configured;
      return true;
    }
    LogPrint("Invalid Temp Path %s. Go with the install tree's var/Temp", configured.c_str());
  }
  const fs::path root = platform::config::InstallRoot();
  if (root.empty()) {
    LogPrint("No download folder: setting 16 is unusable and the install root is unknown");
    return false;
  }
  const std::string fallback = (root / "var" / "Temp").string();
  std::error_code ec;
  if (!fs::is_directory(fallback, ec) && FAILED(CreateFolderPath(fallback))) {
    LogPrint("Can not create the download folder %s", fallback.c_str());
    return false;
  }
  folder = fallback;
  return true;
}

}  // namespace quodeck::extension
