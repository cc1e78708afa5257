// Retrieve engines: one per download type, made from a RetrieveJob by CreateEngRetrieve
// (RetrieveFactory.h). An engine either computes a document's cache id (GetCacheID, on the
// request's thread, while the view determines its cache id) or fetches the document into a
// local file (CopyAttachment, on a retrieve thread that impersonates the user). An engine lives
// for one such call and belongs to one thread; it reads the view's facts where they live (its
// job borrows them) and keeps no copy of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "abi/QuodeckContext.h"
#include "extension/commands/DownloadInformation.h"
#include "extension/commands/RequestData.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Types.h"

class CQDGeneralSettings;

namespace quodeck::extension {

// What an engine reads and writes of the view it serves: a view of the places where the view's
// facts live. No text, description or status cell is copied into it (the request's numbers are
// taken as the request holds them); copied by value, it still only borrows.
//
// What it borrows, and for how long: everything below for the engine's life, which is one call
// on one thread. The retrieve worker makes it from what it holds while the entry is Retrieving:
// the entry (held by the worker's packet share, so it outlives the engine), the request the entry
// names (the worker's until it finishes the request, which it does only once the engine is gone)
// and the entry's share of the context (dropped by EndRetrieval only once the
// engine is gone, as are the description and the token). No engine keeps a pointer or a
// reference out of the job past its call.
//
// The intake computes a cache id before the view has an entry: it makes one of its own values for
// the call (description, engine and settings-set ids, user, URL; no status cell), gives the
// browser's file name, and none of the request's values or write-back places, which only a
// download reads (GetCacheID takes the request's values as its arguments).
struct RetrieveJob {
  // The view's facts: the description (its type selects the engine), the conversion type (1 text,
  // 2 rich), the engine and settings-set ids, the user and the request URL (event texts), and the
  // status cell: a download stops once it leaves Running (canceled, expired); an entry without
  // one stops a download by nothing but its own limits.
  const RequestData& entry;
  // The request's values: the file-name hash borrowed from its field, the numbers as it holds them.
  std::string_view fileNameHash{};  // the file-name hash; first part of folder names
  std::int32_t browserType = 2;     // carried, not read by engines
  std::int32_t partialAmount = -1;  // -1: a whole conversion
  WORD lcid = 0;
  // The context's: the document's name as the browser sent it (event texts), and the places the
  // download writes back. Null: nothing is written.
  std::u16string_view fileName{};
  LONG* subError = nullptr;        // the retrieval's sub-error; engines write it
  bool* localFileGiven = nullptr;  // carried, not read by engines
};

class CRetrieve {
 public:
  CRetrieve(CQDGeneralSettings* settings, RetrieveJob job) : m_pSettings(settings), m_Job(std::move(job)) {}
  CRetrieve(const CRetrieve&) = delete;
  CRetrieve& operator=(const CRetrieve&) = delete;
  virtual ~CRetrieve() = default;

  // Fetches the document; 0 and `localPath` on success, else an error number (30 over the size
  // limit, 31 a failed copy or download) or a negative HRESULT. Writes the detailed code to the
  // job's sub-error on every path that reached the download; deletes an oversize or failed
  // download. Sets m_nDownloadedSize.
  virtual LONG CopyAttachment(std::string& localPath) = 0;
  // The document's cache id, message-id hash and file-name hash (CQDUtil::Hash texts); 0, or
  // the failing code with the outputs untouched. Sets m_bProtectedMessage for "message.rpmsg".
  virtual LONG GetCacheID(std::string& cacheId, std::string& msgIdHash, std::string& fileNameHash,
                          std::int32_t conversionType, std::int32_t browserType, WORD lcid, std::int32_t partialAmount,
                          const std::u16string& browserFileName);
  // The document's message id and file name; 0, E_INVALIDARG or a failure code.
  virtual LONG GetMsgID(std::string& messageId, std::string& fileName) = 0;

  // "<file-name hash>_<type>_4_<lcid>[_<amount>]_I<counter>".
  void BuildFolderName(std::string& folderName);
  // Setting 6 (KB; missing: no limit, and false): a file at or over the limit is deleted and
  // `error` becomes 30.
  bool CheckFileSizeLimit(std::int64_t size, const std::string& path, LONG& error);
  // Enciphers the file in place when setting 62 is on, with the settings' FileEncryptionKey
  // (no key: refused); the HRESULT. A failure sets the sub-error and leaves the file unchanged.
  HRESULT EncryptCopy(const std::string& path);
  // A copy that found no space left on this server's disk (the download, or its encryption):
  // removes what it left at `path`, sets the sub-error ERROR_DISK_FULL, logs the cause under
  // `who`, and answers kNotSaved, whose page says the document could not be saved on the
  // server: the operator's remedy is room on the disk, not the document's source.
  LONG NotSavedForWantOfSpace(const char* who, const std::string& path);

  // The folder downloads go to: setting 16 when it is an absolute path whose folder exists or
  // can be made, else "<install root>/var/Temp" (made when missing). False, with a log line,
  // when neither can be had. Never a path of the request.
  bool GetDownloadFolder(std::string& folder);
  // "<download folder>/<BuildFolderName>", the base of a new download's file; false when no
  // download folder can be had.
  bool NewDownloadBase(std::string& base);
  // "." and the description's file extension ("" when it has none); false, logged, for an
  // extension that is not 1-16 letters, digits, "_" or "-" (it names a file).
  bool DescriptionExtension(std::string& extension) const;
  // Setting reads for the job's settings set and engine; false (logged) when missing.
  bool ReadSetting(std::int32_t settingId, std::int32_t& out);
  bool ReadSetting(std::int32_t settingId, std::string& out);
  // The share and web engines' message id and file name from a document path: the name after
  // the last "/" (else backslash) before the last "."; the message id is CQDUtil::Hash of the
  // folder before that separator. E_INVALIDARG, logging `invalidText`, without a separator.
  static LONG SplitDocumentPath(const std::string& path, const char* invalidText, std::string& messageId,
                                std::string& fileName);
  // Writes the job's sub-error when the job carries a place for it.
  void SetSubError(LONG value) {
    if (m_Job.subError != nullptr) *m_Job.subError = value;
  }

  bool m_bProtectedMessage = false;
  CQDGeneralSettings* m_pSettings;
  RetrieveJob m_Job;  // borrowed for this engine's one call (RetrieveJob)
  std::int32_t m_nDownloadedSize = 0;  // bytes; 0 after an empty download
};

}  // namespace quodeck::extension
