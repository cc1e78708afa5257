/*
 * Fetches a document from a file share into the download folder and derives its message id and
 * file name from the path. The methods each read the UNCDownloadInfo in m_Job afresh and drop the
 * five-character prefix, so none depends on another having run. CopyAttachment reports through the
 * returned number, the sub-error and m_nDownloadedSize. It hands out the destination path only
 * once the copy itself has succeeded.
 */
#include "extension/commands/CUNCRetrieve.h"

#include "abi/ErrorNumbers.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "platform/shares/ShareMap.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

// The viewer writes "file:" before a share path.
constexpr std::size_t kFilePrefixLength = 5;

}  // namespace

LONG CUNCRetrieve::GetMsgID(std::string& messageId, std::string& fileName) {
  // The cast gives null both for a job without a download description and for one of another type,
  // so both end in E_INVALIDARG.
  auto* info = dynamic_cast<UNCDownloadInfo*>(m_Job.entry.download.get());
  if (info == nullptr) {
    LogPrint("DownloadInformation is NULL");
    return E_INVALIDARG;
  }
  if (info->sUNCPath.empty()) {
    LogPrint("UNCDownloadInfo UNC path is NULL");
    return E_INVALIDARG;
  }
  // A path of just "file:" has 5 characters and would leave an empty share path; 6 is the shortest
  // length that passes.
  if (info->sUNCPath.size() <= kFilePrefixLength) {
    LogPrint("UNCDownloadInfo UNC path is NULL after file:");
    return E_INVALIDARG;
  }
  return SplitDocumentPath(info->sUNCPath.substr(kFilePrefixLength),
                           "UNCRetrieve Get message ID invalid folder structure", messageId, fileName);
}

bool CUNCRetrieve::CheckUserAccess() const {
  const auto* info = dynamic_cast<const UNCDownloadInfo*>(m_Job.entry.download.get());
  if (info == nullptr || info->sUNCPath.size() <= kFilePrefixLength) return false;
  const DWORD error = platform::shares::CheckUserShareAccess(info->sUNCPath.substr(kFilePrefixLength));
  if (error != ERROR_SUCCESS) LogPrint("UNCRetrieve the user may not read the document: error %u", error);
  return error == ERROR_SUCCESS;
}

LONG CUNCRetrieve::CopyAttachment(std::string& localPath) {
  auto* info = dynamic_cast<UNCDownloadInfo*>(m_Job.entry.download.get());
  if (info == nullptr) {
    LogPrint("DownloadInformation is NULL");
    return E_INVALIDARG;
  }
  if (info->sUNCPath.size() <= kFilePrefixLength) return E_INVALIDARG;
  std::string extension, base;
  if (!DescriptionExtension(extension)) return E_INVALIDARG;
  const std::string source = info->sUNCPath.substr(kFilePrefixLength);
  if (!NewDownloadBase(base)) {
    SetSubError(static_cast<LONG>(ERROR_PATH_NOT_FOUND));
    return error_number::kRetrieveFailed;
  }
  const std::string destination = base + extension;

  std::int32_t limit = 0;
  if (!ReadSetting(ID_LIMIT_FILESIZE, limit)) {
    LogPrint(" Can not get LIMIT file size, go with infinite limit");
    limit = 0;
  }
  // The setting is in KB and its sign is dropped: -2048 and 2048 both give 2097152 bytes. Widening
  // to 64 bits before the negation and the multiplication keeps large settings, and the lowest
  // 32-bit value, from overflowing.
  const std::int64_t limitBytes = (limit < 0 ? -static_cast<std::int64_t>(limit) : limit) * 1024;
  std::int64_t size = 0;
  const DWORD error = platform::shares::CopyShareFile(source, destination, limitBytes, size);
  // Recorded even when the copy failed. The count is held to 32 bits, so a size of 3221225472 is
  // kept as 2147483647.
  m_nDownloadedSize = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
  // The size and disk-full cases must stand before the general one below, which would turn them
  // into kRetrieveFailed.
  if (error == ERROR_FILE_TOO_LARGE) {
    DeleteFileIfExists(destination);
    LogPrint(" FileSize Limit has been exceeded for file %s %lld max limit is %dKb", destination.c_str(),
             static_cast<long long>(size / 1024), limit);
    SetSubError(error_number::kTooLarge);
    return error_number::kTooLarge;
  }
  if (error == ERROR_DISK_FULL) {
    // This server's disk, not the share: the page says the document could not be stored here.
    DeleteFileIfExists(destination);
    SetSubError(static_cast<LONG>(error));
    LogPrint("UNCRetrieve CopyAttachment failed 0x%x: no space left on the device of %s", static_cast<unsigned>(error),
             destination.c_str());
    return error_number::kNotSaved;
  }
  if (error != ERROR_SUCCESS) {
    DeleteFileIfExists(destination);
    SetSubError(static_cast<LONG>(error));
    if (error == ERROR_SHARING_VIOLATION) {
      LogPrint("UNCRetrieve CopyAttachment failed 0x%x: the document changed while it was copied (still being written)",
               static_cast<unsigned>(error));
    } else {
      LogPrint("UNCRetrieve CopyAttachment failed 0x%x", static_cast<unsigned>(error));
    }
    return error_number::kRetrieveFailed;
  }
  localPath = destination;
  const HRESULT encrypted = EncryptCopy(destination);
  SetSubError(encrypted);
  // Must come before the FAILED test, which this code also meets and which would return the bare
  // HRESULT instead of what NotSavedForWantOfSpace gives.
  if (encrypted == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) return NotSavedForWantOfSpace("UNCRetrieve", destination);
  if (FAILED(encrypted)) DeleteFileIfExists(destination);
  return encrypted;
}

}  // namespace quodeck::extension
