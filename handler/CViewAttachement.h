// The conversion session: the work of one view request inside the handler library. It takes the
// document the extension has already placed on disk (named in the request's QuodeckContext),
// chooses the output folder and the first page's name, deciphers the source when cached files
// are kept enciphered, has the conversion engine convert it, enciphers the output again and
// hands back the URL of the converted page (or, for a PDF scan, the scan's answer). The close
// command uses one only to take the conversion's secure id off the user's list.
//
// Use: build one per command on the conversion thread, give it the context, the request
// record, the engine and settings-set ids (from the context), the message-id hash, the user
// hash and the document password, call DoViewAttachment once, then read GetResult,
// OutputPagePath, ProductUrl, EngineErrorDescription and LastHresult. The object belongs to
// that thread and is never shared; it touches nothing on disk when destroyed.
//
// Identity: the thread arrives impersonating the user. The file steps run as the process
// account, the engine runs as the user, and the user's token is back on the thread when
// DoViewAttachment returns, whatever happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "abi/IConversionEngine.h"
#include "common/CSmartHandle.h"
#include "common/CThreadTokenGuard.h"
#include "common/LogRedact.h"
#include "handler/CEngine.h"
#include "handler/CStorageFolder.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

class CCryptRandom;
class ISettingsReader;
class QuodeckContext;
struct RequestInfo;
struct RequestParams;  // handler/RequestParams.h

namespace quodeck::handler {

// The copy step of the session. Nothing is copied here: the extension's retrieve thread has
// already placed the document on disk; the step only reads the context's outcome.
class CWaitAttachment {
 public:
  // 13 without a context, 36 when the context was canceled, the context's retrieval error when
  // it has one; otherwise 0 and `source` = the context's local file path (possibly empty).
  static int CopyAttachment(const QuodeckContext* context, std::string& source);
};

// Result codes of DoViewAttachment besides 0 and the conversion's own (see ConvertAttachement).
inline constexpr int kViewNoContext = 13;
inline constexpr int kViewCanceled = 36;
inline constexpr int kViewEmptySource = 35;
inline constexpr int kViewBuildPathFailed = 34;
// Codes of the engine run (ConvertAttachement) besides the engine's product error numbers.
inline constexpr HRESULT kOutputFolderFailed = 1;
inline constexpr HRESULT kEngineNoNumber = 6;       // an interface error without a number

// The error number a view whose conversion failed for a cause outside the document (a passing
// failure, abi/IConversionEngine.h) is answered with, from the code of its failure: 49 (the
// server had no memory to spare; the page shows the engine's own words), 35 for 35 and 48 (its
// output could not be stored on the server), and 62, the busy page ("try again in a few
// moments"), for every other cause: a helper that could not start, died, hung or was stopped,
// was ended for another user's view or by the host's stop.
std::int32_t PassingFailureAnswer(HRESULT code);

// The address of the text view of a document whose rich view failed, as its fallback page links
// to it: the view command (below `productUrl`) of `keptFile` ("<cache id>\<folder>\<copy>", the
// copy of the document kept in the failed view's converted folder), as a file of a converted
// folder (WR340U1, tt=att) with a cache id of its own (19NdA5Twd4=1), as text (1tig62=1). Of the
// view's own parameters (`params`, may be null) only the document's name (fn) and the
// webmail's look (bld, thm, prexp) go on, each only when the masker finds no secret in it: the
// address holds nothing another user may not read.
std::string TextViewAddress(const std::string& productUrl, const std::string& keptFile, const RequestParams* params);

template <class CopyTraits>
class CViewAttachement {
 public:
  // `params`: the handler's parsed request (query parameters, server variables, view flags);
  // `settings`: the library's shared settings reader (the handler passes
  // GetSharedGeneralSettings()).
  // Neither is owned; both outlive the object. Starts every text empty, conversion type 0,
  // last HRESULT 0, and makes the work-folder object.
  CViewAttachement(RequestParams* params, ISettingsReader* settings);
  virtual ~CViewAttachement();
  CViewAttachement(const CViewAttachement&) = delete;
  CViewAttachement& operator=(const CViewAttachement&) = delete;

  // ---- set by the caller before DoViewAttachment / CloseAttach ----
  void SetContext(QuodeckContext* context) { m_pContext = context; }
  void SetRequestInfo(RequestInfo* request) { m_pRequestInfo = request; }
  // The admission's ticket of the view (abi/IAdmission.h), given to every engine object the
  // session makes for it (the PDF retry's and the fallback's too). Null: none.
  void SetTicket(platform::com::ComPtr<IAdmissionTicket> ticket) { m_Engine.SetTicket(std::move(ticket)); }
  void SetEngine(LONG engineId, LONG settingsSetId) {
    m_Engine.m_nEngineID = engineId;
    m_Engine.m_nSettingID = settingsSetId;
  }
  void SetMsgIdHash(const std::string& hash) { m_strMsgIdHash = hash; }
  void SetUserHash(const std::string& hash) { m_strUserHash = hash; }
  void SetPassword(const std::string& password) { m_strPassword = password; }

  // ---- read by the caller afterwards ----
  // After a successful view: the URL of the converted page; after a PDF scan: the scan text
  // or a result XML.
  std::string GetResult() const { return m_strResult; }
  const std::string& OutputPagePath() const { return m_strOutputPath; }
  const std::string& ProductUrl() const { return m_strQuodeckUrl; }
  const std::string& ShowFileUrl() const { return m_strServerPath; }
  const std::string& CloseUrl() const { return m_strCloseUrl; }
  const std::string& EngineErrorDescription() const { return m_strEngineError; }
  HRESULT LastHresult() const { return m_hrLast; }
  // Whether the pages of the last view were enciphered in their folder: the run succeeded with
  // the encryption setting on. The caller marks the folder from this, never from a second read
  // of the setting, which a reload in between could change.
  bool PagesEnciphered() const { return m_bPagesEnciphered; }
  // The generation of the unfinished mark the last view put into its folder
  // (MarkFolderUnfinished); 0 when it made none.
  std::uint64_t MarkGeneration() const { return m_nMarkGeneration; }
  // The engine that did the conversion: may differ from the one set (PDF retry, fallback).
  LONG EngineId() const { return m_Engine.m_nEngineID; }
  LONG SettingsSetId() const { return m_Engine.m_nSettingID; }
  LONG ConversionType() const { return m_nConversionType; }
  const std::u16string& FallbackMessage() const { return m_strFallbackMessage; }
  // The address the fallback page links to (option 230; TextViewAddress); empty: none.
  const std::string& FallbackLink() const { return m_strFallbackLink; }
  // The last view's engine failed for a cause outside the document (IsPassingFailure: its
  // helper could not start, died, hung or was ended, no room on disk or in memory, the server
  // stopping): no fallback page was made; the view is answered with its cause's error page
  // (PassingFailureAnswer), which is that view's alone and never kept as the document's result.
  bool PassingFailure() const { return m_bPassingFailure; }

  // One view: copy step, page path, decryption, conversion as the user, encryption. `page`
  // receives the output page path. 0 on success; otherwise 13, 36, the retrieval error, 35,
  // 34, a decryption HRESULT, the conversion's code (ConvertAttachement) or an encryption
  // HRESULT. Never throws.
  int DoViewAttachment(std::string& page);

  // Takes the request's secure id off the user's list in the extension's security cache (the
  // context's user, else the request's LOGON_USER); true without a user hash.
  bool CloseAttach(RequestInfo* request);

  // Chooses the output page: `page` = <temp>/<message-id hash>/<folder>/<name>.htm,
  // `folder` = <temp>/<message-id hash>/<folder>/ and the result text = the show-file URL of
  // the page. `name` (in/out): the wanted page name. Request-given parts (T354r324e23,
  // WR340U1) are refused unless the page stays inside <temp>/<message-id hash>/. False,
  // logged, when no page can be chosen.
  bool BuildPath(std::string& page, std::string& name, std::string& folder, QuodeckContext* context);

  // Product URL, close URL and show-file URL for output folder `folder`.
  void SetServer(const std::string& folder);

  // Source the engine reads: `engineSource` = `source` when not enciphered; a deciphered copy
  // ("uf" before the extension) of a single source; or, for engine 2 into an existing folder,
  // the source's name inside the deciphered work copy `workCopy` of `folder`. 0 or an HRESULT
  // (2 for a source without a folder part).
  HRESULT CheckEncryption(const std::string& source, std::string& engineSource, bool encryption,
                          CCryptRandom& crypt, const std::string& folder, std::string& workCopy);

  // The engine run: creates the engine, sends the request's options, converts (or scans).
  // 0 converted; 1 output folder not made; 6 interface error without number; 52 class not
  // registered; 100 password/PDF; a product error number; a negative HRESULT.
  HRESULT ConvertAttachement(const std::string& source, const std::string& output);
  // Maps a failed Convert's HRESULT to the product's code, trying the PDF engine or the
  // fallback engine where the settings allow. `engine` is released by the call.
  HRESULT ConvertAttachment(HRESULT hr, const std::string& source, const std::string& output,
                            platform::com::ComPtr<IConversionEngine> engine);
  // Keeps a copy of the document `source` beside the fallback page `output`, for the page's
  // text view link: in the page's folder, named by the view's cache id and the document's
  // extension. True with `keptFile` = "<cache id>\<folder>\<copy>" (TextViewAddress); false,
  // logged, when there is no cache id or folder to name it by or it cannot be copied.
  bool KeepForTextView(const std::string& source, const std::string& output, std::string& keptFile);
  // `folder` = the folder part of `path` (ending in "/"); true when it exists or was made.
  bool CheckDirectories(const std::string& path, std::string& folder);
  // The engine error description from the thread's error object, when the engine supports
  // error info. `engine` is released by the call.
  void GetEngineErrorInfo(platform::com::ComPtr<IConversionEngine> engine);
  // Logs and writes an error event: text + " mailbox " + mailbox + " HR " + hr.
  static void ReportConversionError(const std::string& text, const std::string& mailbox, HRESULT hr);

  // The document summary of `path` for option 202: false when it could not be read (no
  // option 202); true with `value` VT_EMPTY (nothing selected) or a two-column array.
  bool CreateSummary(const std::string& path, platform::com::Variant& value);

 private:
  // Steps 5 to 16 of the view, entered as the process account (`asProcess` holds the revert).
  int ConvertAsProcess(const std::string& source, std::string& page, std::optional<CThreadTokenGuard>& asProcess);
  // Whether the downloaded source stays after the view.
  bool KeepSource() const;
  // Options 182 to 224 of the request (after 48 and 183).
  void AddRequestOptions(EngineOptionList& list, const std::string& source);
  // A failed step of the run: reported, logged, the code the run returns.
  HRESULT RunFailed(const char* step, HRESULT hr, const platform::com::ComPtr<IConversionEngine>& engine);
  // Setting `id` of (settings set, engine); false (value unchanged but for the table's
  // default) when missing or without settings.
  bool ReadSetting(std::int32_t id, std::int32_t& value, LONG settingsSet, LONG engine) const;
  bool ReadSetting(std::int32_t id, std::string& value, LONG settingsSet, LONG engine) const;
  // The query string with its secrets masked, for logs and events.
  std::string LoggableQuery() const;
  // The same as a trace argument, masked only when its line is written.
  MaskedLogArgument TracedQuery() const;
  // The request's LOGON_USER.
  std::string LogonUser() const;

  std::string m_strResult;       // result text
  bool m_bPagesEnciphered = false;
  std::uint64_t m_nMarkGeneration = 0;
  std::string m_strServerPath;   // show-file URL
  std::string m_strCloseUrl;     // close URL
  CEngine m_Engine;              // engine binding: engine id and settings-set id
  CSmartHandle<CStorage*, VirtualDeletePolicy> m_Storage;  // work folder
  std::u16string m_strFallbackMessage;
  std::string m_strFallbackLink;  // FallbackLink
  RequestParams* m_pParams = nullptr;
  ISettingsReader* m_pSettings = nullptr;
  QuodeckContext* m_pContext = nullptr;
  std::string m_strQuodeckUrl;   // product URL
  RequestInfo* m_pRequestInfo = nullptr;
  std::string m_strMsgIdHash;
  std::string m_strUserHash;
  std::string m_strOutputPath;   // output page path
  std::string m_strPassword;     // document password
  LONG m_nConversionType = 0;
  std::string m_strEngineError;  // engine error description
  HRESULT m_hrLast = 0;          // last HRESULT
  bool m_bPassingFailure = false;  // PassingFailure
};

}  // namespace quodeck::handler
