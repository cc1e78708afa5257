/*
 * Looks up the message id and name of a mail attachment in Exchange and downloads the attachment
 * to a local file, both from the EWSDownloadInformation that the job carries. GetMsgID and
 * CopyAttachment do not call each other: both turn the raw OWA ids into EWS identifiers with
 * ConvertID, let ConnectionMode choose the credentials and open their own CExchangeAccess.
 * GetMsgID also records in m_bLookedUpAsUser whether a successful lookup went without the debug
 * credentials. CopyAttachment downloads under a new base name, checks the size limit, then renames
 * and encrypts the file, passing failure detail through SetSubError.
 */
#include "extension/commands/CEWSRetrieve.h"

#include <filesystem>

#include "abi/ErrorNumbers.h"
#include "abi/IExchangeAccess.h"
#include "common/CThreadTokenGuard.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "directory/CExchangeAccess.h"
#include "directory/ConvertID.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

using quodeck::directory::CExchangeAccess;

constexpr std::int32_t kDefaultLimitKB = 2048;
// Combined by OR with a component error number to form a failing HRESULT: number 7 becomes
// 0x80040007.
constexpr LONG kComponentFacility = static_cast<LONG>(0x80040000u);

// The result points into `text`, so the string must outlive the call that receives the pointer.
const char* OrNull(const std::string& text, bool use) { return use ? text.c_str() : nullptr; }

}  // namespace

// Returns 0 when the three strings hold debug credentials and 2 when there are none. Credentials
// without a domain count as none, and the strings are then cleared so that no partial set is left
// in them.
int CEWSRetrieve::ConnectionMode(std::string& user, std::string& password, std::string& domain) {
  // The debug credentials come only through the diagnostic switch, never from a plain setting read.
  if (m_pSettings != nullptr && m_pSettings->GetDebugEwsCredentials(user, password, domain) && !domain.empty()) {
    LogPrint("EWS access uses the debug credentials of the diagnostic switch");
    return 0;
  }
  user.clear();
  password.clear();
  domain.clear();
  return 2;
}

LONG CEWSRetrieve::GetMsgID(std::string& messageId, std::string& fileName) {
  // Reset before the first check, so a failed lookup cannot leave the value of an earlier one
  // behind.
  m_bLookedUpAsUser = false;
  // The cast gives null both for a missing download description and for one of another type.
  auto* info = dynamic_cast<EWSDownloadInformation*>(m_Job.entry.download.get());
  if (info == nullptr) return E_INVALIDARG;
  if (info->mailbox.empty()) {
    LogPrint("GetMsgID got a EMPTY user name. CRITICAL ERROR");
    return E_INVALIDARG;
  }
  // The store type applies to ids without a prefix: versions 1 to 3 give 3, any other version
  // gives 0.
  const INT storage = (info->ewsVersion >= 1 && info->ewsVersion <= 3) ? 3 : 0;
  // ConvertID unescapes its arguments in place, so it works on copies and the job keeps the raw
  // ids.
  std::string item = info->itemId;
  std::string attachment = info->attachmentId;
  std::string attachmentEwsId;
  if (!ConvertID(item, attachment, info->mailbox, attachmentEwsId, storage)) {
    LogPrint("ConvertID for attachment failed EID:%s  AID:%s", info->itemId.c_str(), info->attachmentId.c_str());
    return E_INVALIDARG;
  }
  // Starts again from the raw id, because the first call has already unescaped `item`. Unescaping
  // twice would alter an id: "%252B" becomes "%2B" and then "+".
  item = info->itemId;
  // An empty attachment id makes ConvertID build the identifier of the item alone.
  std::string none;
  std::string itemEwsId;
  if (!ConvertID(item, none, info->mailbox, itemEwsId, storage)) {
    LogPrint("ConvertID for Folder ID failed EID:%s", info->itemId.c_str());
    return E_INVALIDARG;
  }

  std::string user, password, domain;
  const int mode = ConnectionMode(user, password, domain);
  CExchangeAccess access;
  HRESULT hr = access.Initialize(info->ewsVersion, mode, info->ewsUrl, info->mailbox.c_str(), OrNull(user, mode == 0),
                                 OrNull(password, mode == 0), OrNull(domain, mode == 0));
  if (FAILED(hr)) {
    LogPrint("GetMsgID failed to initialize 0x%x. CRITICAL ERROR EWS: %s ", static_cast<unsigned>(hr),
             info->ewsUrl.c_str());
    return hr;
  }
  std::string internetId, attachmentName;
  hr = access.GetMessgageInfo(itemEwsId, attachmentEwsId, internetId, attachmentName);
  if (FAILED(hr)) {
    std::string text = "Quodeck failed to get MessageID for User " + info->user + " HR: " + std::to_string(hr) +
                       " for Item " + itemEwsId + " Att " + attachmentEwsId + " " + info->ewsUrl + " ";
    DWORD number = 0;
    access.GetErrorInfo(text, number);
    LogPrint("GetMsgID failed to get CRITICAL ERROR %s ID:%d HR: 0x%xITEM: %s ATT: %s", text.c_str(),
             static_cast<int>(number), static_cast<unsigned>(hr), itemEwsId.c_str(), attachmentEwsId.c_str());
    WriteEventText(EVENTLOG_ERROR_TYPE, text.c_str());
    // The result is a failure code even when the component gives number 0, which yields
    // 0x80040000.
    return static_cast<LONG>(number) | kComponentFacility;
  }
  // The raw item id stands in for a missing message id. It is not empty here, since ConvertID
  // refuses an empty item id.
  if (internetId.empty()) {
    LogPrint("GetMsgID got an empty Internet MSGID go with Folder ID %s", info->itemId.c_str());
    internetId = info->itemId;
  }
  if (attachmentName.empty()) attachmentName = info->attachmentId;
  LogPrint("GetMsgID ItemID:%s ATTID:%s MSID:%s FN:%s", itemEwsId.c_str(), attachmentEwsId.c_str(), internetId.c_str(),
           MaskedUrl(attachmentName));
  // The output strings are assigned only at this point, so on an earlier return the caller's
  // values are unchanged.
  messageId = internetId;
  fileName = attachmentName;
  m_bLookedUpAsUser = mode == 2;
  return 0;
}

LONG CEWSRetrieve::CopyAttachment(std::string& localPath) {
  auto* info = dynamic_cast<EWSDownloadInformation*>(m_Job.entry.download.get());
  if (info == nullptr) {
    LogPrint("DownloadInformation is NULL");
    return E_INVALIDARG;
  }
  if (info->mailbox.empty()) {
    SetSubError(E_INVALIDARG);
    LogPrint("GetMsgID got a EMPTY user name. CRITICAL ERROR");
    return E_INVALIDARG;
  }
  // The reported name carries the description's extension.
  std::string reportedExtension;
  // The extension and the base name are settled before Exchange is contacted, so a failure of
  // either leaves no downloaded file to remove.
  if (!DescriptionExtension(reportedExtension)) {
    SetSubError(E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The default stands unless ReadSetting puts another value here.
  std::int32_t limit = kDefaultLimitKB;
  ReadSetting(ID_LIMIT_FILESIZE, limit);
  std::string base;
  if (!NewDownloadBase(base)) {
    SetSubError(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    return error_number::kRetrieveFailed;
  }
  LogPrint("EWS DownloadAttachment URL: %s ", info->ewsUrl.c_str());

  std::string user, password, domain;
  const int mode = ConnectionMode(user, password, domain);
  CExchangeAccess access;
  const HRESULT init = access.Initialize(info->ewsVersion, mode, info->ewsUrl, info->mailbox.c_str(),
                                         OrNull(user, mode == 0), OrNull(password, mode == 0), OrNull(domain, mode == 0));
  std::string item = info->itemId;
  std::string attachment = info->attachmentId;
  std::string attachmentEwsId;
  // The conversion is checked before the result of Initialize, so when both fail the id error is
  // the one reported.
  if (!ConvertID(item, attachment, info->mailbox, attachmentEwsId, 3)) {
    SetSubError(E_INVALIDARG);
    LogPrint("ConvertID got an error. CRITICAL ERROR");
    return E_INVALIDARG;
  }
  if (FAILED(init)) {
    SetSubError(init);
    LogPrintError(error_number::kRetrieveFailed, "EWSRetrive couldn't initialize Version %d, EWS %s",
                  info->ewsVersion, info->ewsUrl.c_str());
    return error_number::kRetrieveFailed;
  }

  // A negative limit counts as its size, as the share's check reads it.
  const std::int64_t kb = limit < 0 ? -static_cast<std::int64_t>(limit) : limit;
  // The product is formed in 64 bits and capped to what a LONG can hold: 2048 KB gives 2097152
  // bytes, while 2097152 KB would give 2147483648 and is cut to 2147483647.
  const std::int64_t maximum = std::min<std::int64_t>(kb * 1024, 0x7FFFFFFF);
  LogPrint("EWS DownloadAttachment ATTID: %s Path %s", attachmentEwsId.c_str(), base.c_str());
  LONG size = 0;
  std::string attachmentName;
  const HRESULT hr =
      access.DownloadAttachment(attachmentEwsId, base, static_cast<DWORD>(maximum), &size, attachmentName);
  m_nDownloadedSize = size;
  // `written` has to match the name under which the component stores the file, and `reported` is
  // the name handed to the caller. They differ only when the description has an extension of its
  // own that is not identical.
  const std::string written = base + AttachmentFileExtension(attachmentName);
  const std::string reported = base + (info->fileExtension.empty() ? AttachmentFileExtension(attachmentName)
                                                                    : reportedExtension);
  auto removeBoth = [&] {
    DeleteFileIfExists(written);
    DeleteFileIfExists(reported);
  };

  // Tested before the download's own result, so a size over the limit is reported as too large
  // whether or not the call failed. A file of exactly the maximum passes, and a maximum of 0 turns
  // this check off.
  if (maximum > 0 && size > maximum) {
    LogPrint("DownloadAttachment File size %d exceeded max file Size %d", static_cast<int>(size),
             static_cast<int>(maximum));
    removeBoth();
    SetSubError(hr);
    return error_number::kTooLarge;
  }
  if (FAILED(hr)) {
    std::string text;
    DWORD number = 0;
    access.GetErrorInfo(text, number);
    // A full disk is singled out before the general failure path, so it is not logged as an
    // Exchange error event.
    if (number == EWSACCESS_DISK_FULL) {
      // This server's disk, not Exchange: the page says the document could not be stored here.
      DeleteFileIfExists(reported);
      return NotSavedForWantOfSpace("EWSRetrieve", written);
    }
    LogPrint("EWS CopyAttachment failed to download %s ErrorID: %d ATTID: %s HR: 0x%x", text.c_str(),
             static_cast<int>(number), attachmentEwsId.c_str(), static_cast<unsigned>(hr));
    removeBoth();
    {
      // The event is written as the process; the user's identity comes back afterwards.
      CThreadTokenGuard asProcess;
      if (m_pSettings != nullptr) {
        // The file name and the URL pass through RedactSecretUrl before they enter the event text.
        const std::string name = RedactSecretUrl(platform::com::Utf16ToUtf8(std::u16string(m_Job.fileName)));
        m_pSettings->LogErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE,
                                   "Quodeck failed to download %s from EWS ErrorID: %d ATTID: %s HR: 0x%x, User: %s, "
                                   "FileName: %s, URL: %s",
                                   text.c_str(), static_cast<int>(number), attachmentEwsId.c_str(),
                                   static_cast<unsigned>(hr), m_Job.entry.user.c_str(), name.c_str(),
                                   RedactSecretUrl(m_Job.entry.url).c_str());
      }
    }
    // The component's number is preferred as the detail; when it is 0, the HRESULT of the download
    // is kept instead.
    SetSubError(number != 0 ? static_cast<LONG>(number) | kComponentFacility : hr);
    return error_number::kRetrieveFailed;
  }
  LogPrint("DownloadAttachment SUCCEEDED %s Size: %d", attachmentName.c_str(), static_cast<int>(size));
  // The component named the file by the attachment's extension (".eml"); the view expects the
  // description's ("EML"). On a case-sensitive file system these are two names.
  if (written != reported) {
    std::error_code ec;
    // The error_code overload reports a failed rename through `ec` instead of throwing, so the
    // cleanup below still runs.
    std::filesystem::rename(written, reported, ec);
    if (ec) {
      LogPrint("EWS CopyAttachment can not rename %s to %s", written.c_str(), reported.c_str());
      removeBoth();
      SetSubError(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      return error_number::kRetrieveFailed;
    }
  }
  SetSubError(hr);
  // Set before the encryption, so the path is filled in even when encryption fails; the caller
  // must go by the return value.
  localPath = reported;
  const HRESULT encrypted = EncryptCopy(reported);
  if (encrypted == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) return NotSavedForWantOfSpace("EWSRetrieve", reported);
  // A copy that could not be encrypted is deleted rather than left on disk, and the encryption's
  // own code is returned.
  if (FAILED(encrypted)) DeleteFileIfExists(reported);
  return encrypted;
}

}  // namespace quodeck::extension
