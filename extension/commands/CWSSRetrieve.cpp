/*
 * Downloads a document over HTTP into the download folder and derives its message id and file name
 * from the URL. CopyAttachment prepares the client first (redirect check, stop signal, request
 * headers) and only then starts the transfer, so the rules are in place before the first request.
 * The client calls back into AllowRedirect with a redirect's target, while MaySendCredentials is
 * asked once, for the document's own URL. Both answer no when the host or the settings are
 * missing.
 */
#include "extension/commands/CWSSRetrieve.h"

#include "abi/ErrorNumbers.h"
#include "common/CQDUtil.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {


}  // namespace

bool CWSSRetrieve::AllowRedirect(const std::string& target) {
  // The target's authority (up to the first "/" or backslash) may hold no user part, query or
  // fragment: with "#@" or "?@" a URL parser and the server lists would disagree on the host.
  const std::size_t start = target.find("://");
  // With "://" at 5 and the next slash at 12, the authority is the 4 characters from 8. Without a
  // later slash, end is npos and the count is still large enough for substr to take the rest.
  // Without "://" the next line refuses before it reaches substr.
  const std::size_t end = start == std::string::npos ? start : target.find_first_of("/\\", start + 3);
  if (start == std::string::npos || target.substr(start + 3, end - start - 3).find_first_of("@?#") != std::string::npos) {
    LogPrint("WSSRetrieve refuses a redirect with a user part, query or fragment in its server");
    return false;
  }
  const ci_string server = SourceServerHost(target);
  if (server.empty() || m_pSettings == nullptr) return false;
  const bool allowed = m_pSettings->CheckUNCAccessServer(server);
  if (!allowed) LogPrint("WSSRetrieve refuses a redirect to the server %s", server.c_str());
  return allowed;
}

bool CWSSRetrieve::MaySendCredentials(const std::string& url) {
  const ci_string server = SourceServerHost(url);
  if (server.empty() || m_pSettings == nullptr) return false;
  // A false answer does not stop the download; CopyAttachment only passes it on to
  // SetWSSRequestHeaders.
  const bool listed = m_pSettings->IsExplicitlyAllowedServer(server);
  if (!listed) LogPrint("WSSRetrieve sends no credentials to %s, which the allowed server list does not name", server.c_str());
  return listed;
}

LONG CWSSRetrieve::GetMsgID(std::string& messageId, std::string& fileName) {
  auto* info = dynamic_cast<WSSDownloadInfo*>(m_Job.entry.download.get());
  if (info == nullptr) {
    LogPrint("CWSSRetrieve::GetMsgID DownloadInformation is NULL");
    return E_INVALIDARG;
  }
  if (info->sWSSPath.empty()) {
    LogPrint("WSSDownloadInfo UNC path is NULL");
    return E_INVALIDARG;
  }
  return SplitDocumentPath(info->sWSSPath, "WSSRetrieve Get message ID invalid folder structure", messageId,
                           fileName);
}

LONG CWSSRetrieve::CopyAttachment(std::string& localPath) {
  auto* info = dynamic_cast<WSSDownloadInfo*>(m_Job.entry.download.get());
  if (info == nullptr) {
    LogPrint("DownloadInformation is NULL");
    return E_INVALIDARG;
  }
  if (info->sWSSPath.empty()) return E_INVALIDARG;
  std::string extension, base;
  if (!DescriptionExtension(extension)) return E_INVALIDARG;
  if (!NewDownloadBase(base)) {
    SetSubError(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
    return error_number::kRetrieveFailed;
  }
  const std::string path = base + extension;
  std::int32_t limit = 0;
  if (!ReadSetting(ID_LIMIT_FILESIZE, limit)) {
    LogPrint(" Can not get LIMIT file size, go with infinite limit");
    limit = 0;
  }
  const std::int64_t kb = limit < 0 ? -static_cast<std::int64_t>(limit) : limit;
  // The bound is a LONG, so it is capped: 2097152 KB would be 2147483648 bytes and becomes
  // 2147483647. A setting of 0 stays 0, which also turns off the size comparison after the
  // download.
  const LONG maximum = static_cast<LONG>(std::min<std::int64_t>(kb * 1024, 0x7FFFFFFF));

  CHTTPDownloadClient client;
  const HRESULT created = CreateClient(client);
  if (FAILED(created)) {
    SetSubError(created);
    std::string text;
    FormatErrorText(created, text);
    LogPrint("WSSRetrieve CopyAttachment failed to create HTTPDownload 0x%x%s", static_cast<unsigned>(created),
             text.c_str());
    return error_number::kRetrieveFailed;
  }
  client.SetRedirectCheck([this](const std::string& target) { return AllowRedirect(target); });
  if (m_Job.entry.status) client.StopWhenEnded(m_Job.entry.status.get());
  SetWSSRequestHeaders(client, *info, MaySendCredentials(info->sWSSPath));
  std::int32_t downloaded = 0;
  const HRESULT hr = client.DownloadFile(info->sWSSPath, path, maximum, downloaded);
  m_nDownloadedSize = downloaded;
  // Too large is known in two ways: the client reports it, or the byte count passed the bound even
  // though the call may have succeeded.
  const bool tooLarge = client.LastErrorNumber() == HTTPDOWNLOAD_TOO_LARGE || (maximum > 0 && downloaded > maximum);
  if (FAILED(hr) && client.LastErrorNumber() == HTTPDOWNLOAD_DISK_FULL)
    return NotSavedForWantOfSpace("WSSRetrieve", path);
  if (FAILED(hr) || tooLarge) {
    DeleteFileIfExists(path);
    // A download that succeeded but ran over the bound has no failure code of its own, so one is
    // made for the sub-error and the log.
    const HRESULT sub = FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    SetSubError(sub);
    // The download's error text names the document's address.
    LogPrint("WSSRetrieve CopyAttachment failed 0x%x %s", static_cast<unsigned>(sub),
             MaskedUrl(client.LastErrorText()));
    return tooLarge ? error_number::kTooLarge : hr;
  }
  // Set before the encryption, so a caller must go by the return value: the path is filled in even
  // when EncryptCopy then fails.
  localPath = path;
  const HRESULT encrypted = EncryptCopy(path);
  SetSubError(encrypted);
  if (encrypted == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) return NotSavedForWantOfSpace("WSSRetrieve", path);
  if (FAILED(encrypted)) DeleteFileIfExists(path);
  return encrypted;
}

}  // namespace quodeck::extension
