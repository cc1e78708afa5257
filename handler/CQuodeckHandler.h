// CQuodeckHandler: the conversion handler, one object per request on one of the extension's
// conversion threads. The framework creates it through the library's handler map ("Default"),
// binds it to the request, then calls CheckValidRequest, on success ValidateAndExchange, and on
// success renders the stencil page, whose six tags are the On* methods below (in the page's
// order StartHTMLTag, StartHEADTag, Header, EndHEADTag, Hello, EndHTMLTag).
//
// The handler builds no settings object of its own: it adopts the extension's read-only settings
// reader (abi/ISettingsReader.h), which every request record carries, for the life of the
// process, and only asks it for values; it never sees the extension's object or its locks. Its
// log is set up once per process from those settings (HandlerLog.h).
//
// What it sends: the headers of every answer (SetResponseHeaders); a failure page that replaces
// the whole answer (SendError); an error page written at once, followed by whatever the tags
// write (BuildErrorPage); the password prompt, kept in the header and body buffers for the tags
// (BuildPasswordPage). Every request-derived value in a page is escaped for where it lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "abi/IAdmission.h"
#include "abi/IFileCache.h"
#include "abi/RequestFramework.h"
#include "abi/RequestInfo.h"
#include "handler/RequestParams.h"
#include "platform/com/Unknown.h"
#include "platform/framework/RequestHandler.h"
#include "platform/win32/Types.h"

class CCryptRandom;
class ISettingsReader;
class QuodeckContext;

// The extension's settings reader this library adopted from its first valid request; null
// before. Read under the library's lock; never freed by the library (the extension owns it and
// unloads this library before it frees it).
ISettingsReader* GetSharedGeneralSettings();
// Adopts `settings` as the shared settings reader (null: none). The first request does it; a
// test hands its own settings and takes them back with null.
void SetSharedGeneralSettings(ISettingsReader* settings);

// What the view command answers (m_nPageMode).
enum HandlerPageMode : std::int32_t {
  kPageRedirect = 0,  // the wait page: a script that sends the browser on to the converted page
  kPagePrompt = 1,    // the password prompt, from the buffers
  kPageEmbedded = 2,  // the converted page itself, split into head and body
  kPageXml = 3,       // an XML answer
};

class CQuodeckHandler : public platform::framework::CRequestHandlerT<CQuodeckHandler> {
 public:
  CQuodeckHandler() = default;
  // Finishes the folder the view left to finish after its answer (FinishAfterAnswer).
  ~CQuodeckHandler() override;

  // ---- Intake (CQuodeckHandlerIntake.cpp) ----

  // The framework's validation hook. Adopts the settings reader, takes the request record's fields, sets
  // the log up once, reads the request. Without a request record or settings reader: the failure
  // page of SendError (500, sub-code 27). Without a server context: 500.
  HTTP_CODE CheckValidRequest();
  // The framework's exchange hook: headers, the folder cache (500 when not obtainable), the user
  // hash, the download cache, the message-id hash, then the command's branch. An unknown command
  // answers status 500 with "No Action For Command".
  HTTP_CODE ValidateAndExchange();
  // Fills m_RequestParams from `context`, the criterion's settings set, the language and the
  // document password. Forwarded addresses, the proxy URI and the front-end HTTPS header count
  // only when REMOTE_ADDR is a trusted front end. Always HTTP_SUCCESS.
  HTTP_CODE ReadRequest(IHttpServerContext* context);
  // Server variable `name` into `value`; `value` stays as it was when the variable is missing or
  // cannot be read (a null context logs). A variable longer than 255 bytes is read again at its
  // size; a second failure writes "Failed to get server variable : <name>" into the body.
  void GetECBServerVariable(IHttpServerContext* context, const char* name, ci_string& value);
  // The document password of a POST: field "txtPwd" of the form body, form-decoded. A body
  // longer than 64 KiB, or of unknown length, is not read (the password stays empty); a short
  // body gives what arrived. The body never reaches the log.
  void ReadPassword(IHttpServerContext* context);
  // The user hash (m_strUserHash) when the context carried none: the single sign-on bridge's
  // user, else the request's user, lower-cased and hashed. False for an empty user.
  bool GetUserHashFolder();
  // The single sign-on bridge's user for this request into `userName`; false (no change) when the
  // bridge is not loaded, setting 50 is missing or 0, or the bridge gives no name.
  bool GetRSAUserName(ci_string& userName);

  // ---- Pages and tags (HandlerPages.cpp) ----

  // Content type, Last-Modified, X-ZBProduct, Pragma and six Cache-control headers.
  void SetResponseHeaders();
  // Replaces the whole answer by the failure page carrying `message` (HTML-escaped), status 500;
  // returns 500 with sub-code 27 (send as it stands). A failing write raises E_FAIL as the code.
  HTTP_CODE SendError(const char* message);
  // Error `error` (with `subCode`, an HRESULT or Win32 code): writes the error page now, status
  // 200. Error 100 (password needed) instead prepares the prompt (page mode 1) for the tags.
  void BuildErrorPage(std::int32_t error, std::int32_t subCode);
  // Fills the header and body buffers with the password prompt whose form posts to `actionUrl`
  // (request-derived: escaped for the attribute). True.
  bool BuildPasswordPage(const std::string& actionUrl);
  // Rewrites absolute links of `buffer` to the scheme and host the user reached (the proxy's
  // when OWA proxied the request). False when the proxy URI has no "://" (nothing changed).
  bool CheckURLs(std::string& buffer);

  // The tags write per command (the view's XML answer is command 1 in page mode 3: only the
  // declaration and the body buffer, nothing buffered before). View in page mode 0: the Header
  // tag writes the header buffer, and the Hello tag a body calling sendData() when the header
  // buffer holds that function (the wait page); modes 1 and 2: the header and body buffers.
  // Print: the buffers with CheckURLs, or string 151; close: a closing script and string 147.
  HTTP_CODE OnHello();
  HTTP_CODE OnHeader();
  HTTP_CODE OnStartHTMLTag();
  HTTP_CODE OnEndHTMLTag();
  HTTP_CODE OnStartHEADTag();
  HTTP_CODE OnEndHEADTag();
  static std::span<const platform::framework::TagMethod<CQuodeckHandler>> TagMethods();

  // ---- Logging (HandlerLog.cpp) ----

  // The library's one-time log set-up from the adopted settings; never repeated in the process,
  // even when it failed.
  void InitLogging();

  // ---- The view command, print, close and folder registration (slice V: HandlerView.cpp,
  // HandlerPrint.cpp, HandlerFolders.cpp). Declarations of that slice go in this block. ----

  // Branches that ValidateAndExchange dispatches to (commands 1, 3 and 4). Each prepares what
  // the tags write (or writes an error page at once) and returns HTTP_SUCCESS.
  //   View: the retrieval's outcome, one conversion, then the wait page (and the folder
  //   registered) or the error page (and this request's work removed).
  //   Print: PrintAttach; 100 gives the password prompt, other failures the tags' message.
  //   Close: the secure id taken off the user's list (the context's user, else LOGON_USER).
  HTTP_CODE ViewBranch();
  HTTP_CODE PrintBranch();
  HTTP_CODE CloseBranch();

  // View command.
  // The view flags and the page mode from the context (engine 2 only) and the query.
  void ReadViewParameters();
  // One conversion through a CViewAttachement: 0, 39 without a context, 51 without a
  // message-id hash (an error event, the cookie never in it), else the session's code. After a
  // conversion: `pageFile` and m_strOutputPagePath the page the session chose (empty when it
  // chose none), `resultText` its result on success, `subCode` its last HRESULT.
  std::int32_t ConvertAttachmentWithRQ(std::string& resultText, std::string& pageFile, HRESULT& subCode);
  // Fills the buffers for the page mode: the converted page's head and body (mode 2), the
  // result text (mode 3), nothing (mode 1), or the wait page (mode 0) whose script sends the
  // browser to `resultText` plus the view's query (values percent-encoded, the whole address
  // escaped for a JavaScript string). True.
  bool ConstructRedirCmd(const std::string& resultText, const std::string& pageFile);
  // Reads the regular file `filePath` (never through a link), deciphers it when setting 62 is
  // on, and splits it: `head` between <HEAD> and </HEAD>, `body` from <BODY through </BODY>
  // (any letter case; `body` untouched without both). False, both untouched, when the file
  // cannot be opened; false, `head` empty and `body` untouched, when it cannot be read or
  // deciphered.
  bool LoadFile(std::string filePath, std::string& body, std::string& head);
  // Deciphers `buffer` in place when setting 62 of the request's set and engine is on (missing:
  // off). False, with an error event, when the key is refused or deciphering fails.
  bool CheckEncryptionAndDecrypt(char* buffer, std::size_t length, const std::string& filePath);

  // Print and close.
  // The print page of the converted folder (the record's print path) from a fresh engine, as
  // the process account (the user's token back on return): 0 with the buffers holding the
  // engine's head and body; 32 for a reserved name in the requested path (with an event);
  // E_FAIL for engines 0 and 2 without a print path; an engine's product number (100: the
  // password) or the failing HRESULT. Prints of one folder take turns. With setting 62 on the
  // engine prints from a plain work copy that goes back enciphered; no work copy outlives the
  // call.
  std::int32_t PrintAttach();
  // With setting 62 on (missing: off): `copy` = a new plain Sub_<n> copy of `folder`'s files,
  // or on failure nothing and the HRESULT. Off: S_OK and no copy.
  HRESULT UnencryptFolder(const std::string& folder, std::string& copy, CCryptRandom& crypt);
  // m_strQuodeckURL: the proxy URI's scheme and host (the whole URI when it has no path), else
  // ProductScheme() + "://" + host; then "/" + setting 7 ("X-Quodeck" when missing).
  void BuildQuodeckPath();

  // Folder registration and clean-up.
  // Registers the folder of `pagePath` under the request's cache id in the folder cache (expiry
  // setting 9 minutes ahead, 30 when missing, 64-bit), with the record of what it holds, after
  // marking it protected (a document password) and enciphered (m_bPagesEnciphered); a folder
  // whose mark cannot be written is removed and not registered. Before it is registered its
  // files are flushed and its unfinished mark removed (FinishFolder; after the answer once
  // FinishAfterAnswer was called). Then lists the cache id
  // for the user in the security cache. True only when the security cache took it.
  bool AddFolderToCache(const std::string& resultUrl, const std::string& pagePath);
  // The folder of m_strOutputPagePath flushed and its unfinished mark removed (FinishFolder),
  // as the process account; after a view into a folder converted before.
  void FinishPageFolder();
  // From here on AddFolderToCache and FinishPageFolder leave the flush and the mark's removal
  // to the handler's destruction, which the framework does only after the answer went out, and
  // which hands them to the library's finisher thread (FinishFolderLater): neither the user nor
  // the user's next request on the connection waits for the disk. The folder serves while still
  // marked; only a crash in between costs it (start-up deletes a marked folder). The library's
  // release finishes what is still waiting. The view command sets it; called alone (tests,
  // other commands) the two finish at once.
  void FinishAfterAnswer() { m_bFinishAfterAnswer = true; }
  // Hands a download that could not be deleted to the download cache (deleted at expiry).
  // Always false.
  bool AddDownloadedFileToCache(const std::string& filePath);
  // After a failed view: removes the folder of m_strOutputPagePath when it lies directly below
  // <temp>/<message-id hash>/ (never that folder or anything else), and the downloaded file
  // when this request downloaded it (a file it cannot delete goes to the download cache:
  // false). Nothing for a view into an existing folder (true).
  bool CleanFolder();
  // The admission's ticket of this request's view (abi/IAdmission.h), from the extension's
  // service; null where it offers none.
  platform::com::ComPtr<IAdmissionTicket> AdmissionTicket();
  // Tells the extension (IViewFailing) that the view fails, before its answer is written.
  void NoticeViewFailing();

  // The request's conversion context (the record's user data); null without one.
  QuodeckContext* ViewContext() const;
  // The user named in the security cache beside the user hash: the context's user, else
  // LOGON_USER, lower-cased ("domain\user").
  std::string SecurityCacheUser() const;
  // "HTTPS" when the request came over HTTPS (HTTPS not "off", an empty value included), SSL
  // is offloaded, or a front end says so (HTTP_FRONT_END_HTTPS neither empty nor "off");
  // otherwise "http".
  std::string ProductScheme() const;
  // Setting 62 (cached files kept enciphered) of settings set `set` and engine `engine` into
  // `on`; false, with `on` off, when it cannot be read: a missing setting is off.
  static bool ReadEncryptionSetting(std::int32_t set, std::int32_t engine, bool& on);
  // The view's pages were enciphered by its conversion: registration marks the folder so, and
  // the show command deciphers exactly such folders.
  bool m_bPagesEnciphered = false;
  bool m_bFinishAfterAnswer = false;
  // The folder whose finish waits for the handler's destruction; empty when none does.
  std::string m_strFolderToFinish;
  // The generation of the unfinished mark the view's conversion made (MarkFolderUnfinished); 0
  // when it made none. The deferred finish removes only that mark.
  std::uint64_t m_nMarkGeneration = 0;
  // Finishes `folder` now, or remembers it for the destruction (FinishAfterAnswer).
  void FinishOrDefer(const std::string& folder);

  // ---- End of slice V's block. ----

  // The request record with the extension's fields; null when the framework's record is not one.
  RequestInfo* Request() const { return AsRequestInfo(m_pRequestInfo); }

  // The per-request state, public so that the library's own parts and its tests reach it.
  platform::com::ComPtr<IFileCache> m_spFolderCache;    // the extension's converted folders
  platform::com::ComPtr<IFileCache> m_spDownloadCache;  // the extension's downloaded files
  RequestParams m_RequestParams;
  std::string m_strQuodeckURL;        // URL of the product's virtual folder
  std::string m_HeaderBuffer;         // what the Header tag writes
  std::string m_BodyBuffer;           // what the Hello tag writes
  std::string m_strOutputPagePath;    // the converted page
  std::string m_strSourceFilePath;    // the downloaded document
  std::string m_strMsgIDHash;         // the request's message-id hash
  std::string m_strUserHash;          // the user's key in the security cache
  std::int32_t m_nSettingID = 0;      // settings set of the request
  std::int32_t m_nEngineID = 0;       // conversion engine of the request
  std::string m_strLanguage;          // language code ("en", "ar")
  LANGID m_wLangID = 0;               // language id of the string resources
  std::int32_t m_nPageMode = kPageRedirect;
  std::string m_strDocPassword;       // the typed document password (a secret: never logged)
  std::string m_strErrorDescription;  // the engine's error description, shown on error pages
  bool m_bCloseLeft = false;          // the error page also closes the viewer's left frame
  // The view's conversion failed for a cause outside the document (CViewAttachement::
  // PassingFailure): its answer is this view's alone, nothing of it is kept.
  bool m_bPassingFailure = false;

  // The framework's parts, for the library's parts and its tests.
  IHttpServerContext* ServerContext() const { return m_spServerContext.Get(); }
  IServiceProvider* ServiceProvider() const { return m_spServiceProvider.Get(); }
  platform::framework::CHttpResponse& Response() { return m_HttpResponse; }
};
