// The view command of the handler: reading the view flags, one conversion, and what the tags
// answer with (wait page, embedded page, XML).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "abi/ErrorNumbers.h"
#include "abi/IAnswerFirst.h"
#include "abi/IAdmission.h"
#include "abi/IViewFailing.h"
#include "abi/ISettingsReader.h"
#include "abi/QuodeckContext.h"
#include "common/CCryptRandom.h"
#include "common/CQDUtil.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/CQuodeckHandler.h"
#include "handler/CViewAttachement.h"
#include "handler/HandlerLog.h"
#include "platform/process/ProcessState.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"

namespace {

using quodeck::handler::CViewAttachement;
using quodeck::handler::CWaitAttachment;

constexpr std::int32_t kNoContext = 39;
constexpr std::int32_t kNoMessageIdHash = 51;

std::string Text(const ci_string& value) { return std::string(value.c_str(), value.size()); }

// The wait page: a title and a script whose sendData() (called by the body the Hello tag
// writes) sizes the viewer window and sends it on to the converted page. The page's address is
// the only request-derived text: it goes between the two halves, escaped for a JavaScript
// string in single quotes.
constexpr std::string_view kWaitPageFind =
    "<title>Zorbane Quodeck</title>\r\n"
    "<script type=\"text/javascript\">\r\n"
    "var oTopWin = null;\r\n";
constexpr std::string_view kWaitPageFindOpener =
    "if (window.opener && window.opener.top && typeof(window.opener.top.oTopWin) != 'undefined' && "
    "window.opener.top.oTopWin) oTopWin = window.opener.top.oTopWin;\r\n"
    "else if (window.opener && window.opener.opener) oTopWin = window.opener.opener.parent;\r\n"
    "else if (window.opener) oTopWin = window.opener.parent;\r\n"
    "else oTopWin = null;\r\n";
constexpr std::string_view kWaitPageSize =
    "\tvar sw = screen.availWidth ? screen.availWidth : screen.width;\r\n"
    "\tvar sh = screen.availHeight ? screen.availHeight : screen.height;\r\n"
    "\tvar w = 640, h = 480;\r\n"
    "\tif (oTopWin && typeof(oTopWin.g_iZBViewerHeight) != 'undefined' && typeof(oTopWin.g_iZBViewerWidth) != "
    "'undefined' && oTopWin.g_iZBViewerHeight != 0 && oTopWin.g_iZBViewerWidth != 0) {\r\n"
    "\t\tw = oTopWin.g_iZBViewerWidth; h = oTopWin.g_iZBViewerHeight;\r\n"
    "\t} else if (sw < 640 || sh < 480) {\r\n"
    "\t\tw = sw; h = sh;\r\n"
    "\t} else {\r\n"
    "\t\tw = Math.round(sw * 0.9); h = Math.round(sh * 0.9);\r\n"
    "\t}\r\n"
    "\twindow.top.moveTo(Math.round((sw - w) / 2), Math.round((sh - h) / 2));\r\n";
// Internet Explorer: the opener may be out of reach (an exception: no OWA window), and a window
// that cannot be moved or sent on closes itself.
constexpr std::string_view kWaitPageExplorerHead =
    "try {\r\n";
constexpr std::string_view kWaitPageExplorerBody =
    "} catch (e) { oTopWin = null; }\r\n"
    "function resizeWindowIE()\r\n{\r\n";
constexpr std::string_view kWaitPageExplorerResize = "\twindow.top.resizeTo(w, h);\r\n}\r\n";
constexpr std::string_view kWaitPageExplorerSend =
    "function sendData()\r\n{\r\n"
    "\ttry {\r\n"
    "\t\tresizeWindowIE();\r\n"
    "\t\twindow.location.href = '";
constexpr std::string_view kWaitPageExplorerTail =
    "';\r\n"
    "\t} catch (e) {\r\n"
    "\t\twindow.opener = self;\r\n"
    "\t\twindow.close();\r\n"
    "\t}\r\n"
    "}\r\n"
    "</script>\r\n";
// Other browsers: the size is set through resizeTo where it exists, else the outer size.
constexpr std::string_view kWaitPageOtherBody = "function resizeWindow()\r\n{\r\n";
constexpr std::string_view kWaitPageOtherResize =
    "\tif (window.top.resizeTo) {\r\n"
    "\t\twindow.top.resizeTo(w, h);\r\n"
    "\t} else if (typeof(window.top.outerHeight) != 'undefined' && typeof(window.top.outerWidth) != 'undefined') {\r\n"
    "\t\twindow.top.outerHeight = h; window.top.outerWidth = w;\r\n"
    "\t}\r\n"
    "}\r\n";
constexpr std::string_view kWaitPageOtherSend =
    "function sendData()\r\n{\r\n"
    "\tresizeWindow();\r\n"
    "\twindow.location.href = '";
constexpr std::string_view kWaitPageOtherTail =
    "';\r\n"
    "}\r\n"
    "</script>\r\n";

std::string WaitPage(bool explorer, const std::string& url) {
  std::string page;
  page.append(kWaitPageFind);
  if (explorer) {
    page.append(kWaitPageExplorerHead).append(kWaitPageFindOpener).append(kWaitPageExplorerBody);
    page.append(kWaitPageSize).append(kWaitPageExplorerResize).append(kWaitPageExplorerSend);
    page.append(EscapeJsString(url)).append(kWaitPageExplorerTail);
  } else {
    page.append(kWaitPageFindOpener).append(kWaitPageOtherBody);
    page.append(kWaitPageSize).append(kWaitPageOtherResize).append(kWaitPageOtherSend);
    page.append(EscapeJsString(url)).append(kWaitPageOtherTail);
  }
  return page;
}

// The redirect address's query: name=value pairs, each value percent-encoded.
class RedirectQuery {
 public:
  // Appends "&" unless the query is empty, then the pair.
  void Add(std::string_view name, std::string_view value) {
    if (!query_.empty()) query_ += '&';
    Append(name, value);
  }
  // Appends "&" whatever the query holds (the original form of a few pairs), then the pair.
  void AddWithAmpersand(std::string_view name, std::string_view value) {
    query_ += '&';
    Append(name, value);
  }
  const std::string& Text() const { return query_; }

 private:
  void Append(std::string_view name, std::string_view value) {
    query_.append(name).append("=").append(EncodeQueryValue(value));
  }
  std::string query_;
};

}  // namespace

bool CQuodeckHandler::ReadEncryptionSetting(std::int32_t set, std::int32_t engine, bool& on) {
  on = false;
  ISettingsReader* settings = GetSharedGeneralSettings();
  std::int32_t value = 0;
  if (settings == nullptr || !settings->ReadNumber(ID_ENCRYPT_FILES, set, engine, value)) {
    return false;
  }
  on = value != 0;
  return true;
}

HTTP_CODE CQuodeckHandler::ViewBranch() {
  LogPrint("[ValidateAndExchange] view attachment command");
  // The folder's flush waits for the handler's release where the answer goes out before it.
  if (IServiceProvider* provider = ServiceProvider(); provider != nullptr) {
    platform::com::ComPtr<IAnswerFirst> promise;
    if (SUCCEEDED(provider->QueryService(IAnswerFirst::IID, IAnswerFirst::IID, promise.PutVoid())) && promise) {
      FinishAfterAnswer();
    }
  }
  ReadViewParameters();
  std::int32_t rc = 0;
  HRESULT subCode = 0;
  if (const QuodeckContext* context = ViewContext(); context != nullptr) {
    m_strSourceFilePath = context->localFilePath;
    rc = context->retrievalError;
    if (rc != 0) {
      subCode = context->retrievalSubError;
    } else if (!FileExists(m_strSourceFilePath)) {
      rc = error_number::kNotCached;
      LogPrintError(GetLastError(), "CheckPath failed for %s", m_strSourceFilePath.c_str());
      m_bCloseLeft = m_RequestParams.m_strQueryString.find("&23KX7ye4a3=1") != ci_string::npos;
    }
  }
  if (rc == 0) {
    std::string resultText;
    std::string pageFile;
    rc = ConvertAttachmentWithRQ(resultText, pageFile, subCode);
    LogPrint("[ValidateAndExchange] ConvertAttachmentWithRQ rc=%d", rc);
    if (rc == 0) {
      ConstructRedirCmd(resultText, pageFile);
      if (!m_RequestParams.m_bExistingFolder && !m_RequestParams.m_bScan) {
        AddFolderToCache(resultText, m_strOutputPagePath);
      } else {
        FinishPageFolder();
      }
      return HTTP_SUCCESS;
    }
  }
  // A folder converted before keeps serving: what this run added to it is flushed; a new
  // folder goes with CleanFolder.
  if (m_RequestParams.m_bExistingFolder) FinishPageFolder();
  LogPrint(" CMD_VIEW_ATTACHMENT  got an error no %d", rc);
  NoticeViewFailing();
  if (m_bPassingFailure) {
    // Not the document's doing: answered with its cause's words, in this answer alone (its
    // folder goes below, nothing enters the caches), so that the next view, by anyone, converts
    // the document again. Ended by the host's stop: busy, the user may try again once it is back.
    const std::int32_t answer =
        platform::process::ConversionsEnding() ? error_number::kServerBusy : quodeck::handler::PassingFailureAnswer(rc);
    LogPrint(" CMD_VIEW_ATTACHMENT the conversion failed for a cause outside the document (%d); answered with %d, "
             "nothing kept",
             rc, answer);
    BuildErrorPage(answer, answer == rc ? subCode : 0);
  } else {
    BuildErrorPage(rc, subCode);
  }
  CleanFolder();
  return HTTP_SUCCESS;
}

platform::com::ComPtr<IAdmissionTicket> CQuodeckHandler::AdmissionTicket() {
  platform::com::ComPtr<IAdmissionTicket> ticket;
  if (IServiceProvider* provider = ServiceProvider(); provider != nullptr) {
    platform::com::ComPtr<IConversionAdmission> admission;
    if (SUCCEEDED(provider->QueryService(IConversionAdmission::IID, IConversionAdmission::IID, admission.PutVoid())) &&
        admission) {
      admission->TicketFor(Request(), ticket.Put());
    }
  }
  return ticket;
}

void CQuodeckHandler::NoticeViewFailing() {
  // The extension lets the document go before the page is written: a retry sent the moment the
  // page arrives must not be told it is already being converted.
  if (IServiceProvider* provider = ServiceProvider(); provider != nullptr) {
    platform::com::ComPtr<IViewFailing> notice;
    if (SUCCEEDED(provider->QueryService(IViewFailing::IID, IViewFailing::IID, notice.PutVoid())) && notice) {
      notice->ViewFailing(Request());
    }
  }
}

void CQuodeckHandler::ReadViewParameters() {
  const QuodeckContext* context = ViewContext();
  if (context == nullptr || context->engineId != kEnginePdf) return;
  RequestParams& params = m_RequestParams;
  auto present = [&params](const char* name) { return params.m_mapParams.count(name) != 0; };
  params.m_bExistingFolder = context->pagesConverted;
  const bool pageAndFolder = present("44R56FZ234gQe") && present("WR340U1");
  if (present("T354r324e23")) {
    if (pageAndFolder) {
      params.m_bExistingFolder = true;
      m_nPageMode = kPageEmbedded;
    } else if (context->pagesConverted && present("TG034")) {
      params.m_bExistingFolder = true;
      m_nPageMode = kPageRedirect;
      params.m_bConvertedPages = context->pagesConverted;
    }
  } else if (present("357M7812") && pageAndFolder) {
    params.m_bScan = true;
    params.m_bExistingFolder = true;
    m_nPageMode = kPageXml;
  }
}

std::int32_t CQuodeckHandler::ConvertAttachmentWithRQ(std::string& resultText, std::string& pageFile, HRESULT& subCode) {
  LogPrint("[ConvertAttachmentWithRQ] Begins");
  CViewAttachement<CWaitAttachment> view(&m_RequestParams, GetSharedGeneralSettings());
  QuodeckContext* context = ViewContext();
  if (context == nullptr) {
    LogPrint("ConvertAttachmentWithRQ unexpected null Context. Error %d", kNoContext);
    return kNoContext;
  }
  if (m_strMsgIDHash.empty()) {
    // The request's cookie is never written here: the URL (its query's secrets masked) and the
    // authenticated user say enough.
    const std::string text = "No authentication user or valid cookie based authorisation found for URL " +
                             RedactSecretUrl(Text(m_RequestParams.m_strURL)) +
                             " User: " + Text(m_RequestParams.m_strAuthUser);
    LogPrint("ConvertAttachmentWithRQ %s", text.c_str());
    quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, text.c_str());
    return kNoMessageIdHash;
  }
  view.SetMsgIdHash(m_strMsgIDHash);
  view.SetUserHash(m_strUserHash);
  view.SetPassword(m_strDocPassword);
  view.SetRequestInfo(Request());
  view.SetContext(context);
  view.SetEngine(context->engineId, context->settingsSetId);
  view.SetTicket(AdmissionTicket());

  // The page path is taken back only as the session chose it: a path it was still building
  // when it failed names no folder of this request.
  std::string page = m_strOutputPagePath;
  std::int32_t rc = view.DoViewAttachment(page);
  if (rc == 0 || (m_RequestParams.m_bScan && m_nEngineID == kEnginePdf)) {
    resultText = view.GetResult();
    rc = 0;
  }
  m_strOutputPagePath = view.OutputPagePath();
  pageFile = m_strOutputPagePath;
  m_strQuodeckURL = view.ProductUrl();
  m_nMarkGeneration = view.MarkGeneration();
  subCode = view.LastHresult();
  m_strErrorDescription = view.EngineErrorDescription();
  m_bPassingFailure = view.PassingFailure();
  // The session says whether it enciphered the pages: the setting it read, and only when its run
  // succeeded (a scan answer that failed to convert left none enciphered).
  if (rc == 0) m_bPagesEnciphered = view.PagesEnciphered();
  return rc;
}

bool CQuodeckHandler::ConstructRedirCmd(const std::string& resultText, const std::string& pageFile) {
  switch (m_nPageMode) {
    case kPageEmbedded: {
      std::string body;
      std::string head;
      LoadFile(pageFile, body, head);
      if (!body.empty()) m_BodyBuffer = body;
      if (!head.empty()) m_HeaderBuffer = head;
      return true;
    }
    case kPageXml:
      m_BodyBuffer = resultText;
      return true;
    case kPagePrompt:
      return true;
    default:
      break;
  }

  const RequestParams& params = m_RequestParams;
  RedirectQuery query;
  ci_string value;
  for (const char* name : {"m65l64x", "bld", "thm", "prexp"}) {
    if (params.GetParam(name, value) && !value.empty()) query.Add(name, Text(value));
  }
  ci_string page;
  const bool hasPage = params.GetParam("T354r324e23", page) && !page.empty();
  if (m_nEngineID == kEnginePdf) {
    if (params.m_bConvertedPages && hasPage) query.Add("T354r324e23", Text(page));
    query.Add("Eng", "2");
  }
  if (!params.m_bExistingFolder && hasPage) query.Add("T354r324e23", Text(page));
  if (m_nEngineID == kEnginePdf || (m_nEngineID == kEngineTiff && !m_strDocPassword.empty())) {
    ISettingsReader* settings = GetSharedGeneralSettings();
    const std::string key = GetBase64SessionPasswordHash(params.m_strCookie, m_strDocPassword,
                                                         settings != nullptr ? settings->InstallSecret() : std::string());
    if (!key.empty()) query.Add("szSdfhbsd", key);
  } else if (params.GetParam("format", value) && value == "zip") {
    ci_string proof;
    if (params.GetParam("szSdfhbsd", proof) && !proof.empty()) query.AddWithAmpersand("szSdfhbsd", Text(proof));
  }
  std::int32_t printProof = 0;
  if (params.GetParamInt("prf", printProof) && printProof == 1) query.AddWithAmpersand("prf", "1");

  std::string url = resultText;
  if (!query.Text().empty()) url += "?" + query.Text();
  // A ci_string's own search ignores case.
  const bool explorer =
      params.m_strUserAgent.find("MSIE") != ci_string::npos && params.m_strUserAgent.find("Opera") == ci_string::npos;
  m_HeaderBuffer = WaitPage(explorer, url);
  return true;
}

bool CQuodeckHandler::LoadFile(std::string filePath, std::string& body, std::string& head) {
  if (filePath.empty()) {
    LogPrint("CQuodeckHandler LoadFile empty FilePath was detected");
    return false;
  }
  // The converted page itself, never what a link there points to.
  platform::win32::EntryKind kind = platform::win32::EntryKind::Other;
  DWORD error = platform::win32::EntryKindOf(filePath, kind);
  if (error == ERROR_SUCCESS && kind != platform::win32::EntryKind::File) error = ERROR_ACCESS_DENIED;
  std::ifstream file;
  if (error == ERROR_SUCCESS) {
    file.open(filePath, std::ios::binary | std::ios::ate);
    if (!file) error = ERROR_FILE_NOT_FOUND;
  }
  if (error != ERROR_SUCCESS) {
    LogPrintError(error, " CPDFEngine LoadFile can not open the File %s Error %d", filePath.c_str(), static_cast<int>(error));
    return false;
  }
  const std::streamoff size = file.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) >= (std::uint64_t{1} << 32)) return false;
  std::vector<char> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
  } catch (...) {
    LogPrintError(ERROR_NOT_ENOUGH_MEMORY, " Can not allocate Heap memory in CQuodeckExtension LoadFile %d",
                  static_cast<int>(size + 1));
    return false;
  }
  file.seekg(0);
  file.read(buffer.data(), size);
  bool result = file.gcount() == size;
  if (!result) LogPrint(" Can not Read File CQuodeckExtension LoadFile %s", filePath.c_str());
  if (result && !CheckEncryptionAndDecrypt(buffer.data(), static_cast<std::size_t>(size), filePath)) result = false;

  const ci_string text = result ? ci_string(buffer.data()) : ci_string();
  head = Text(GetNextToken(text, "<HEAD>", "</HEAD>", 0));
  const ci_string::size_type open = text.find("<BODY");
  if (open != ci_string::npos) {
    const ci_string::size_type close = text.find("</BODY>", open);
    if (close != ci_string::npos) body = Text(text.substr(open, close + 7 - open));
  }
  return result;
}

bool CQuodeckHandler::CheckEncryptionAndDecrypt(char* buffer, std::size_t length, const std::string& filePath) {
  bool on = false;
  if (!ReadEncryptionSetting(m_nSettingID, m_nEngineID, on)) {
    LogPrint("CheckEncryptionAndDecrypt no found Encryption in the settings file for Engine %d, Setting %d", m_nEngineID,
             m_nSettingID);
  }
  bool result = true;
  if (on) {
    ISettingsReader* settings = GetSharedGeneralSettings();
    CCryptRandom crypt;
    HRESULT code = CCryptRandom::ToHResult(crypt.ImportFileKey(settings != nullptr ? settings->FileEncryptionKey() : std::string()));
    if (SUCCEEDED(code) && length > std::numeric_limits<DWORD>::max()) code = CCryptRandom::ToHResult(ERROR_INVALID_DATA);
    if (SUCCEEDED(code)) {
      DWORD bytes = static_cast<DWORD>(length);
      code = crypt.DecryptHResult(buffer, buffer, bytes);
    }
    if (FAILED(code)) {
      std::string text = "Decrypt buffer from file failed " + filePath;
      FormatErrorText(code, text);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
      text += " HR 0x";
      text += hex;
      LogPrintError(static_cast<DWORD>(code), "Decrypt buffer from file failed %s 0x%x", filePath.c_str(),
                    static_cast<unsigned>(code));
      quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, text.c_str());
      result = false;
    }
  }
  LogPrint("CheckEncryptionAndDecrypt Encryption %s for Engine %d, SettingID %d", on ? "ON" : "OFF", m_nEngineID,
           m_nSettingID);
  return result;
}
