// What the handler sends: headers, the failure and error pages, the password prompt and the
// stencil's six tags.
//
// Escaping: string-resource texts are written as UTF-8 with " < > as entities (they are the
// product's own); every request-derived or engine-derived value (the query, the colour, the
// product URL, the engine's error description, the message of SendError) is escaped for where
// it lands: HTML text and attributes through EscapeHTML, the colour checked as 3 or 6 hex digits.
#include <cstdio>
#include <ctime>
#include <string>

#include "abi/ErrorNumbers.h"
#include "abi/ISettingsReader.h"
#include "common/CByteBuffer.h"
#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/settings/SettingIds.h"
#include "handler/CQuodeckHandler.h"

namespace {

constexpr std::uint32_t kStringClose = 147;
constexpr std::uint32_t kStringPrintFailed = 151;
constexpr std::uint32_t kStringPromptHeading = 169;
constexpr std::uint32_t kStringOk = 170;
constexpr std::uint32_t kStringCloseButton = 171;
constexpr std::uint32_t kStringPasswordLabel = 173;


// "Tue, 15 Dec 2026 21:30:00 GMT" of the current time, independent of the locale.
std::string HttpDateNow() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The time is split by gmtime_r into this function's own tm, so requests running at once share
  // no static buffer.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  // The remainders keep both indexes inside their name tables. tm_mon counts from 0 and tm_year
  // from 1900, so month 11 of year 126 gives "Dec 2026". The 29 characters and the terminator fit
  // the 40 bytes.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// A resource text as UTF-8 with " < > as entities.
std::string ResourceHtml(const std::u16string& text) {
  CByteBuffer buffer;
  buffer.AppendHTMLUTF8(text.c_str());
  // Copied by pointer and length, so the result does not depend on a terminator in the buffer.
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

bool IsRightToLeft(const std::string& language) {
  // The whole code is compared, so just the bare "ar" and "he" select the right-to-left layout.
  const ci_string code(language.c_str());
  return code == "ar" || code == "he";
}

std::string Hex(std::int32_t value) {
  char text[16];
  // The cast prints a negative code as its 32-bit pattern: -2147467259 gives "80004005". At most 8
  // digits, without "0x", which the caller puts in front.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

// The scheme the user reached this server with: "https" when HTTPS is "on"; with HTTPS "off",
// "https" when a front end took the TLS or the OWA service is SSL-offloaded; with any other
// HTTPS value, "https" when offloaded.
const char* RequestScheme(const RequestParams& params, bool sslOffloaded) {
  if (params.m_strHTTPS == "on") return "https";
  // An empty HTTPS value also ends here, so the front end's flag is consulted only for an explicit
  // "off".
  if (params.m_strHTTPS != "off") return sslOffloaded ? "https" : "http";
  return params.m_strFrontEndHTTPS == "on" || sslOffloaded ? "https" : "http";
}

// HEAD is left open: BuildErrorPage may still add the script that closes the left frame, and then
// writes the closing tag itself.
constexpr const char* kErrorPageHead =
    "<HTML>\n<HEAD>\n<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n<META HTTP-EQUIV=\"Expires\" "
    "CONTENT=\"-1\">\n<META HTTP-EQUIV=\"Content-Type\" Content=\"text/html; charset=UTF-8\">\n<TITLE>Zorbane "
    "Quodeck</TITLE>\n";
constexpr const char* kCloseLeftScript =
    "<script language='javascript'>\nif (document.layers){\n\tif (window.parent)\n\t\tif "
    "(window.parent.Left)\n\t\t\twindow.parent.Left.fClose();\n}else{\n\tif (window.top)\n\t\tif "
    "(window.top.Left)\n\t\t\twindow.top.Left.fClose()\n}\n</script>";
// Ends inside an open table cell, paragraph and bold tag. The message goes straight after it, and
// kErrorPageTail closes what is open here, so the two must change together.
constexpr const char* kErrorTableStart =
    "\t<TABLE BORDER=\"0\" WIDTH=80% align=center>\n\t\t<TR WIDTH=100%>\n\t\t\t<TD WIDTH=27% VALIGN=\"TOP\" "
    "ALIGN=right>\n\t\t\t\t<IMG BORDER=\"0\" SRC=\"/owa/X-Quodeck/images/form-exclaim.gif\">\n\t\t\t</td>\n\t\t\t<td "
    "VALIGN=center ALIGN=left><b>Zorbane Quodeck<br>&nbsp;<font size=\"2\">for Microsoft Office Outlook Web "
    "Access</b></font>\n\t\t\t</TD>\n\t\t</TR>\n\t\t<tr><td colspan=2>&nbsp;</td></tr>\n\t\t<TR "
    "WIDTH=100%>\n\t\t\t<TD colspan=2 VALIGN=\"TOP\" align=center>\n\t\t\t<FONT FACE=\"Verdana\" "
    "SIZE=\"2\"><P><b>";
constexpr const char* kErrorPageTail =
    "</b></P></FONT>\n\t\t\t</TD>\n\t\t</TR>\n\t</TABLE>\n</BODY>\n</HTML>";

// The functions are tied by name to the body BuildPasswordPage makes: sendConversion submits the
// form "data", prepareWindow puts the focus on "txtPwd", and the buttons and onload call them. A
// name changed in one place must change in the other.
constexpr const char* kPromptHead =
    "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"cache-control\" CONTENT=\"must-revalidate\">\n"
    "<META HTTP-EQUIV=\"cache-control\" CONTENT=\"max-age=0\">\n"
    "<META HTTP-EQUIV=\"cache-control\" CONTENT=\"no-store\">\n"
    "<META HTTP-EQUIV=\"cache-control\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"cache-control\" CONTENT=\"private\">\n"
    "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">\n"
    "<META HTTP-EQUIV=\"imagetoolbar\" CONTENT=\"no\">\n"
    "<TITLE>Zorbane Quodeck</TITLE>\n"
    "<script type=\"text/javascript\">\n"
    "function cancelAttachment(){window.opener=self;window.close();}\n"
    "function sendConversion(){document.forms['data'].submit();}\n"
    "function prepareWindow(){if(window.resizeTo)window.resizeTo(480,220);"
    "var field=document.getElementById('txtPwd');if(field)field.focus();}\n"
    "</script>\n";

constexpr const char* kCloseScript = "<script type=\"text/javascript\">window.opener = self;window.close();</script>";
constexpr const char* kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";

}  // namespace

// For ordinary answers. Last-Modified is the current time and each cache directive goes out as a
// header of its own, so that browsers and proxies keep no copy of an attachment's page.
void CQuodeckHandler::SetResponseHeaders() {
  platform::framework::CHttpResponse& response = Response();
  response.SetContentType("text/html; charset=UTF-8");
  response.AppendHeader("Last-Modified", HttpDateNow());
  response.AppendHeader("X-ZBProduct", "QD_ISAPI");
  response.AppendHeader("Pragma", "no-cache");
  for (const char* value : {"no-cache", "must-revalidate", "max-age=0", "no-store", "private", "s-maxage=0"}) {
    response.AppendHeader("Cache-control", value);
  }
}

// Replaces the whole answer with a status 500 page. A null message counts as empty. It uses no
// string resources and no settings, so it also works before either is available.
HTTP_CODE CQuodeckHandler::SendError(const char* message) {
  const std::string text = message != nullptr ? message : "";
  LogPrint("[SendError] Message <%s> Status <%d>", text.c_str(), 500);
  platform::framework::CHttpResponse& response = Response();
  // Content and headers gathered so far are dropped before anything is set; clearing later would
  // also remove the headers added below.
  response.ClearContent();
  response.ClearHeaders();
  response.SetContentType("text/html");
  response.AppendHeader("Last-Modified", HttpDateNow());
  response.AppendHeader("X-ZBProduct", "QD_ISAPI");
  response.AppendHeader("Pragma", "no-cache");
  for (const char* value : {"no-cache", "must-revalidate", "max-age=0", "s-maxage=0", "no-store", "private"}) {
    response.AppendHeader("Cache-control", value);
  }
  response.SetStatusCode(500);
  const std::string page =
      "<html><head><title>Zorbane Quodeck</title></head><body><P align=\"center\">Zorbane Quodeck<br>for Microsoft "
      "Outlook Web Access</P><P align=\"center\"><FONT FACE='\"Verdana\"' SIZE='\"2\"'><b>" +
      EscapeHTML(text) + "</b></P></FONT></body></html>";
  if (FAILED(response.Write(page))) return HTTP_FAIL;
  // Tells the caller that the error page is already in the response; HTTP_FAIL is kept for a page
  // that could not be written.
  return HTTP_FAIL_NO_PROCESS;
}

namespace {

// The language id the handler's string resources are read in: the request's, else the one of
// its language code (4105 for a code the resources lack).
LANGID ResourceLanguage(const ISettingsReader& settings, const std::string& language, LANGID& langId) {
  // A language id other than 0 is left alone. It is passed by reference: BuildErrorPage hands in
  // the member, so the id found stays for later calls, while BuildPasswordPage and OnHello hand in
  // a copy and leave the member as it was.
  if (langId == 0) settings.FindResourceLanguage(language, langId);
  return langId;
}

// String `id` in `langId`, else in English; empty when neither has it or there are no settings.
std::u16string ResourceString(std::uint32_t id, LANGID langId) {
  std::u16string text;
  if (ISettingsReader* settings = GetSharedGeneralSettings()) settings->LoadString(id, text, langId);
  return text;
}

}  // namespace

// Ends in one of two ways. A missing password only fills the buffers and sets the page mode, and
// OnHeader and OnHello send the prompt later; any other error is written to the response here.
void CQuodeckHandler::BuildErrorPage(std::int32_t error, std::int32_t subCode) {
  ISettingsReader* settings = GetSharedGeneralSettings();
  if (error == error_number::kPasswordRequired) {
    // The prompt posts back to the view with the query of this request, so the second attempt
    // carries the same parameters plus the password typed.
    std::string url = m_strQuodeckURL + "/zbmo/view.html" + "?" +
                      std::string(m_RequestParams.m_strQueryString.c_str(), m_RequestParams.m_strQueryString.size());
    // For this engine a query "a=5&1tig62=1" is posted back as "a=5&1tig62=2"; other engines keep
    // the query unchanged.
    if (m_nEngineID == kEnginePdf) ReplaceAll(url, "&1tig62=1", "&1tig62=2");
    BuildPasswordPage(url);
    // Without this mode OnHello would not take the body from m_BodyBuffer as a prompt.
    m_nPageMode = kPagePrompt;
    return;
  }

  const std::string number = std::to_string(error);
  const std::string code = Hex(subCode);
  std::u16string message;
  if (settings != nullptr) {
    ResourceLanguage(*settings, m_strLanguage, m_wLangID);
    int stringId = 0;
    // An error number without a string leaves the message empty, which selects the fallback text
    // below.
    if (settings->GetErrorResourceID(error, stringId)) message = ResourceString(static_cast<std::uint32_t>(stringId), m_wLangID);
  }

  std::string page = kErrorPageHead;
  if (m_bCloseLeft) page += kCloseLeftScript;
  // For this pair of engine and error the window keeps its size; every other error page shrinks it
  // to 600 by 300.
  if (m_nEngineID == kEnginePdf && error == error_number::kNotCached) {
    page += "</HEAD>\n<BODY>\n";
  } else {
    page += "</HEAD>\n<script language='javascript'>window.resizeTo(600,300);</script><BODY>\n";
  }
  page += kErrorTableStart;
  if (!message.empty()) {
    const bool rightToLeft = IsRightToLeft(m_strLanguage);
    if (rightToLeft) page += "<BDO DIR = \"RTL\">";
    page += ResourceHtml(message);
    // The engine's helper failed: its own words say why (no memory to spare now, the time
    // limit), which the number's text cannot.
    if (error == error_number::kHelperFailed && !m_strErrorDescription.empty()) {
      page += " " + EscapeHTML(m_strErrorDescription);
    }
    // Error 12 with sub-code -2147467259 ends in " (12- 0x80004005)". The numbers stand inside the
    // BDO element, so they follow the direction of the message.
    page += " (" + number + "- 0x" + code + ")";
    if (rightToLeft) page += "</BDO>";
  } else {
    // No text of the product's own: the system's text for the sub-code and the engine's
    // description stand in, each only if there is one. With neither, error 12 and sub-code 0 give
    // just "  (12 - 0x0)".
    std::string systemText;
    if (subCode != 0 && FormatErrorText(subCode, systemText)) page += EscapeHTML(systemText);
    if (!m_strErrorDescription.empty()) page += "  " + EscapeHTML(m_strErrorDescription);
    page += "  (" + number + " - 0x" + code + ")";
  }
  page += kErrorPageTail;

  // Unlike SendError, this reports the failure in the page's text alone: the status is 200, and
  // content already in the response is not cleared.
  Response().SetStatusCode(200);
  if (FAILED(Response().Write(page))) LogPrint("BuildErrorPage could not write the error page %d", error);
}

// Writes nothing to the response: it fills m_BodyBuffer and m_HeaderBuffer and returns true. The
// caller sets the page mode that gets them sent.
bool CQuodeckHandler::BuildPasswordPage(const std::string& actionUrl) {
  ci_string colour;
  // A colour that is absent or fails the check is replaced by a fixed one: "c0c0c0" when E2K is 1,
  // else "C3DAF9". The value used is therefore fit to be put in the bgcolor attribute as it is.
  if (!m_RequestParams.GetParam("586bwew3", colour) || !IsPageColour(colour.c_str())) {
    std::int32_t e2k = 0;
    colour = m_RequestParams.GetParamInt("E2K", e2k) && e2k == 1 ? "c0c0c0" : "C3DAF9";
  }
  const bool rightToLeft = IsRightToLeft(m_strLanguage);
  // Works on a copy, so the language found for the prompt is not kept in the handler.
  LANGID langId = m_wLangID;
  if (ISettingsReader* settings = GetSharedGeneralSettings()) ResourceLanguage(*settings, m_strLanguage, langId);
  const char* cellStart = rightToLeft ? "<TD colspan=\"3\" align=\"right\">" : "<TD colspan=\"3\" align=\"left\">";

  // The action address contains the request's query, so it is escaped for the attribute; a quote
  // in it would otherwise end the attribute early.
  std::string body = "<body top=\"0\" left=\"0\" bgcolor=\"#" + std::string(colour.c_str()) +
                     "\" onload=\"prepareWindow();\"><form name=\"data\" name=\"data\" method=\"POST\" action=\"" +
                     EscapeHTML(actionUrl) + "\">\n";
  if (rightToLeft) body += "<BDO DIR=\"RTL\">";
  body += "<TABLE WIDTH=\"100%\" BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"0\">\n<TR>";
  body += cellStart + ResourceHtml(ResourceString(kStringPromptHeading, langId));
  body += "</TD>\n</TR>\n<TR><TD colspan=\"3\">&nbsp;</TD></TR>\n<TR>";
  body += cellStart + ResourceHtml(ResourceString(kStringPasswordLabel, langId)) +
          "&nbsp;&nbsp;<INPUT type=\"password\" ID=\"txtPwd\" NAME=\"txtPwd\" VALUE=\"\">\n</TD></TR><TR><TD "
          "colspan=\"3\">&nbsp;</TD></TR>\n<TR>";
  // Both buttons are of type "button", so a click submits nothing by itself: OK posts the form
  // through sendConversion. The two cells align towards each other, and the sides swap for
  // right-to-left languages.
  body += std::string(rightToLeft ? "<TD align=\"left\">" : "<TD align=\"right\">") + "<input name=\"btnOk\" value=\"" +
          ResourceHtml(ResourceString(kStringOk, langId)) +
          "\" STYLE=\"width: 100\" width=100 type=\"button\" onclick=\"javascript:sendConversion();\" "
          "ID=\"btnOk\"></TD><TD>&nbsp;</TD>";
  body += std::string(rightToLeft ? "<TD align=\"right\">" : "<TD align=\"left\">") +
          "<input name=\"btnClose\" value=\"" + ResourceHtml(ResourceString(kStringCloseButton, langId)) +
          "\" STYLE=\"width: 100\" width=100 type=\"button\" onclick=\"javascript:cancelAttachment();\" "
          "ID=\"btnClose\"></TD></TR></TABLE>";
  if (rightToLeft) body += "</BDO>";
  body += "</form></body>";
  m_BodyBuffer = std::move(body);

  // The script's address comes from the product URL and is escaped for the attribute. OnHeader
  // sends this part, so prepareWindow is defined when the body's onload calls it.
  m_HeaderBuffer = std::string(kPromptHead) + "<SCRIPT language='JavaScript' src='" + EscapeHTML(m_strQuodeckURL) +
                   "/images/zb_qdContSec.js'></SCRIPT>\n";
  return true;
}

// Makes the addresses in a print page match the scheme and host the user's browser reaches, by
// working out one text to find and one to replace it with. False only for a proxy URI without
// "://", with the buffer unchanged; the callers send the buffer either way.
bool CQuodeckHandler::CheckURLs(std::string& buffer) {
  const RequestParams& params = m_RequestParams;
  ci_string scheme;
  ci_string replacementHost;
  if (!params.m_strProxyUri.empty()) {
    const std::size_t found = params.m_strProxyUri.find("://");
    if (found == ci_string::npos) {
      LogPrint("CQuodeckHandler::CheckURLs Invalid PROXY_URI %s ", MaskedUrl(params.m_strProxyUri.c_str()));
      return false;
    }
    scheme = params.m_strProxyUri.substr(0, found);
    const std::size_t hostStart = found + 3;
    const std::size_t slash = params.m_strProxyUri.find('/', hostStart);
    if (slash != ci_string::npos) replacementHost = params.m_strProxyUri.substr(hostStart, slash - hostStart);
  } else {
    ISettingsReader* settings = GetSharedGeneralSettings();
    // Without a settings reader the service counts as not offloaded.
    scheme = RequestScheme(params, settings != nullptr && settings->SSLOffloaded());
  }
  scheme += "://";
  // The delimiters on both sides make the server name match as a whole, not as part of a longer
  // host name.
  const ci_string ownServer = "://" + params.m_strServerName + "/";

  ci_string text(buffer.c_str(), buffer.size());
  const bool hasScheme = text.find(scheme) != ci_string::npos;
  const bool hasOwnServer = text.find(ownServer) != ci_string::npos;
  ci_string find;
  ci_string replace;
  if (!hasScheme) {
    replace = scheme;
    find = scheme == "http://" ? "https://" : "http://";
  }
  if (!hasOwnServer) {
    if (find.empty()) {
      find = scheme;
      replace = scheme;
    }
    replace += replacementHost.empty() ? params.m_strHost : replacementHost;
    const ci_string token = GetNextToken(text, find, "/", 0);
    if (!token.empty()) {
      find += token + "/";
      replace += "/";
    }
  }
  // Both are cut from addresses (of the page, of the proxy URI) up to a "/", a query included.
  LogPrint("CheckURLS Find: %s Replace: %s ", MaskedUrl(find.c_str()), MaskedUrl(replace.c_str()));
  // When the scheme and the server were both found, find is empty and the buffer is left
  // untouched. Equal texts, as when the page already has the right host, are skipped as well.
  if (!find.empty() && !replace.empty() && find != replace) {
    ReplaceAll(text, find, replace);
    buffer.assign(text.c_str(), text.size());
  }
  return true;
}

namespace {

std::string Message(const std::u16string& text) {
  return "<P align=center>Zorbane Quodeck for<br>Microsoft Outlook Web Access</P><P align=center><FONT "
         "FACE=\"Verdana\" SIZE=\"2\"><b>" +
         ResourceHtml(text) + "</b></P>";
}

}  // namespace

// Sends the body part, chosen by command and, for a view, by page mode. A missing request counts
// as command 0. Having nothing to send is logged in most cases and still succeeds; only a failed
// write gives HTTP_FAIL.
HTTP_CODE CQuodeckHandler::OnHello() {
  const RequestInfo* request = Request();
  const LONG command = request != nullptr ? request->nCommand : 0;
  std::string out;
  switch (command) {
    case kCommandViewAttachment:
      if (m_nPageMode == kPageRedirect) {
        // The body's onLoad calls sendData, which the header part must define, so the tag is
        // written only if that name is in m_HeaderBuffer.
        if (m_HeaderBuffer.find("sendData") != std::string::npos) {
          out = "<body onLoad='sendData();'></body>";
        } else {
          LogPrint(" CQuodeckHandler OnHello ViewAttachment Empty redirection string");
        }
      } else if (m_nPageMode == kPagePrompt || m_nPageMode == kPageEmbedded) {
        if (m_BodyBuffer.empty()) LogPrint(" CQuodeckHandler OnHello ViewAttachment Empty redirection string");
        out = m_BodyBuffer;
      } else if (m_nPageMode == kPageXml) {
        Response().SetContentType("text/xml");
        if (m_BodyBuffer.empty()) {
          LogPrint(" CQuodeckHandler OnHello ViewAttachment Empty AJAX string");
        } else {
          // Nothing buffered before (an error page, the stencil's text) may precede the XML.
          Response().ClearContent();
          // An XML declaration is valid only at the very start of a document, which is why the
          // content is cleared before it is written.
          out = std::string(kXmlDeclaration) + m_BodyBuffer;
        }
      }
      break;
    case kCommandPrint:
      if (!m_BodyBuffer.empty()) {
        // The result is not needed: with a malformed proxy URI the page goes out with its
        // addresses unchanged.
        CheckURLs(m_BodyBuffer);
        out = m_BodyBuffer;
      } else {
        LANGID langId = m_wLangID;
        if (ISettingsReader* settings = GetSharedGeneralSettings()) ResourceLanguage(*settings, m_strLanguage, langId);
        out = Message(ResourceString(kStringPrintFailed, langId));
      }
      break;
    // The braces limit langId to this case; C++ does not allow the jump to default to pass its
    // initialization.
    case kCommandClose: {
      LANGID langId = m_wLangID;
      if (ISettingsReader* settings = GetSharedGeneralSettings()) ResourceLanguage(*settings, m_strLanguage, langId);
      out = Message(ResourceString(kStringClose, langId));
      break;
    }
    default:
      LogPrint("CQuodeckHandler::OnHello Unexpected exit on Default");
      break;
  }
  if (!out.empty() && FAILED(Response().Write(out))) return HTTP_FAIL;
  LogPrint("[OnHello] Ends");
  return HTTP_SUCCESS;
}

// Sends the head part that OnHello's body relies on: scripts and meta tags of a view, the head of
// a print page, or the script that closes the window. Unknown commands write nothing.
HTTP_CODE CQuodeckHandler::OnHeader() {
  const RequestInfo* request = Request();
  const LONG command = request != nullptr ? request->nCommand : 0;
  std::string out;
  switch (command) {
    case kCommandViewAttachment:
      if (m_HeaderBuffer.empty()) LogPrint("[OnHeader] Redirect is empty.");
      out = m_HeaderBuffer;
      break;
    case kCommandPrint:
      if (!m_HeaderBuffer.empty()) {
        // Head and body are corrected separately, each by the addresses found in its own text, so
        // a head that is already right does not keep the body from being changed.
        CheckURLs(m_HeaderBuffer);
        out = m_HeaderBuffer;
      }
      break;
    case kCommandClose:
      // The script closes the window, so OnHello's closing message is seen only where the browser
      // keeps it open.
      out = kCloseScript;
      break;
    default:
      break;
  }
  if (!out.empty() && FAILED(Response().Write(out))) return HTTP_FAIL;
  return HTTP_SUCCESS;
}

namespace {

// True when the answer is bare XML. The four tag methods below then write nothing but report
// success: an HTML tag around the XML would break the document, and one written after OnHello's
// clearing would not be removed by it.
bool IsXmlView(const RequestInfo* request, std::int32_t pageMode) {
  return request != nullptr && request->nCommand == kCommandViewAttachment && pageMode == kPageXml;
}

}  // namespace

HTTP_CODE CQuodeckHandler::OnStartHTMLTag() {
  if (IsXmlView(Request(), m_nPageMode)) return HTTP_SUCCESS;
  return FAILED(Response().Write("<html>\r\n")) ? HTTP_FAIL : HTTP_SUCCESS;
}

HTTP_CODE CQuodeckHandler::OnEndHTMLTag() {
  if (IsXmlView(Request(), m_nPageMode)) return HTTP_SUCCESS;
  return FAILED(Response().Write("</html>")) ? HTTP_FAIL : HTTP_SUCCESS;
}

HTTP_CODE CQuodeckHandler::OnStartHEADTag() {
  if (IsXmlView(Request(), m_nPageMode)) return HTTP_SUCCESS;
  return FAILED(Response().Write("<head>\r\n")) ? HTTP_FAIL : HTTP_SUCCESS;
}

HTTP_CODE CQuodeckHandler::OnEndHEADTag() {
  if (IsXmlView(Request(), m_nPageMode)) return HTTP_SUCCESS;
  return FAILED(Response().Write("</head>\r\n")) ? HTTP_FAIL : HTTP_SUCCESS;
}

// Binds the tag names used in the stencil to the methods above, so a name changed here must change
// there too. The array is static because the returned span only points at it; a local one would be
// gone on return.
std::span<const platform::framework::TagMethod<CQuodeckHandler>> CQuodeckHandler::TagMethods() {
  static const platform::framework::TagMethod<CQuodeckHandler> tags[] = {
      {"Hello", &CQuodeckHandler::OnHello},
      {"Header", &CQuodeckHandler::OnHeader},
      {"StartHTMLTag", &CQuodeckHandler::OnStartHTMLTag},
      {"EndHTMLTag", &CQuodeckHandler::OnEndHTMLTag},
      {"StartHEADTag", &CQuodeckHandler::OnStartHEADTag},
      {"EndHEADTag", &CQuodeckHandler::OnEndHEADTag}};
  return tags;
}
