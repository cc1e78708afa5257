/*
 * Builds and sends the HTML form that asks for a password, and reads the password back from the
 * posted form. ConstructPasswordForm has BuildPromptPage assemble the whole page from the
 * request's colour, web path, query string and translated texts, then wraps it as an answer and
 * sends it in one go. The form posts to an address under GetQDWebPath with the current query
 * attached, so the request that brings the password carries the same parameters; ReadPassword then
 * takes the password from that request's body. Values taken from the request are checked or
 * escaped before they enter the markup.
 */
#include "extension/commands/PasswordPage.h"

#include <new>
#include <string_view>

#include "common/CByteBuffer.h"
#include "common/HostValue.h"
#include "common/Log.h"
#include "common/PageEscape.h"
#include "common/RequestBody.h"
#include "common/TextHelpers.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/text/ci_string.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

// Used when the settings are absent or give no folder name.
constexpr const char* kDefaultFolder = "X-Quodeck";
// Colours are held without "#", which BuildPromptPage writes in front of them.
constexpr const char* kDefaultColour = "C3DAF9";
constexpr const char* kGreyColour = "c0c0c0";

// The page's head: no-cache lines, the title and the three functions of the buttons and the load.
constexpr std::string_view kHead =
    "<meta HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"cache-control\" VALUE=\"must-revalidate\">\n"
    "<META HTTP-EQUIV=\"cache-control\" VALUE=\"max-age=0\">\n"
    "<META HTTP-EQUIV=\"cache-control\" VALUE=\"no-store\">\n"
    "<META HTTP-EQUIV=\"cache-control\" VALUE=\"no-cache\">\n"
    "<META HTTP-EQUIV=\"cache-control\" VALUE=\"private\">\n"
    "<META HTTP-EQUIV=\"Content-Type\" Content=\"text/html; charset=utf-8\">\n"
    "<meta http-equiv=\"imagetoolbar\" content=\"no\">\n"
    "<title>Zorbane Quodeck</title>\n"
    "<script>\r\n\r\nfunction cancelAttachment()\r\n{\r\n\twindow.close();\t\r\n\treturn;\r\n}\r\n"
    "function sendConversion()\r\n{\r\n\tdocument.data.submit();\r\n\treturn;\r\n}\r\n"
    "function prepareWindow()\r\n{\r\n\twindow.resizeTo(480,220);\r\n\twindow.document.data.txtPwd.focus();\r\n}\r\n"
    "</script>\r\n";
// Its natural length: the head is sent as it is, never padded with zero bytes to a block size.
static_assert(kHead.size() == 708);

// Prompt texts, in the order the page shows them.
constexpr std::uint32_t kPromptText = 169;
constexpr std::uint32_t kPasswordLabel = 173;
constexpr std::uint32_t kOkLabel = 170;
constexpr std::uint32_t kCloseLabel = 171;

std::string Variable(CommonInfo& info, const char* name) {
  std::string value;
  info.GetServerVariable(name, value);
  return value;
}

// The web path's base from a trusted front end's proxy URI: the text before its last "/", the
// last character not searched.
std::string ProxyBase(const std::string& uri) {
  const std::size_t from = uri.size() > 1 ? uri.size() - 2 : 0;
  const std::size_t slash = uri.rfind('/', from);
  if (slash == std::string::npos) {
    LogPrint("GetQDWebPath invalid proxy URI %s", uri.c_str());
    return uri;
  }
  return uri.substr(0, slash);
}

// Scheme and host as the browser sees them, without a trailing slash, for requests that have no
// proxy URI.
std::string HostBase(CommonInfo& info, const CQDGeneralSettings* settings) {
  std::string host = Variable(info, "HTTP_HOST");
  if (!IsValidHostValue(host)) {
    // Not a plain host: the address would lead the browser wherever the client wrote.
    if (!host.empty()) LogPrint("GetQDWebPath ignores a Host header that is not a host name and port");
    host.clear();
  }
  const std::string frontEndHttps = Variable(info, "HTTP_Front-End-HTTPS");
  const std::string https = Variable(info, "HTTPS");
  const bool httpsOn = EqualsNoCase(https, "on");
  const bool httpsOff = EqualsNoCase(https, "off");
  // A port that the scheme implies is dropped from the address: with HTTPS "on", "host:443"
  // becomes "host" while "host:8443" stays whole. HTTPS "off" with the front end header "on" also
  // counts as 443, because the browser's own connection is then encrypted.
  const char* defaultPort = httpsOn || (httpsOff && EqualsNoCase(frontEndHttps, "on")) ? "443" : "80";
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && EqualsNoCase(host.substr(colon + 1), defaultPort)) host.erase(colon);
  const bool sslOffloaded = settings != nullptr && settings->m_bSSLOffloaded;
  std::string scheme;
  // With HTTPS "off", plain http is chosen only when SSL is not offloaded and the front end header
  // is empty or "off". Otherwise the browser is taken to be on HTTPS although this server received
  // the request unencrypted.
  if (!httpsOff || sslOffloaded) {
    scheme = "HTTPS";
  } else {
    scheme = frontEndHttps.empty() || EqualsNoCase(frontEndHttps, "off") ? "http" : "HTTPS";
  }
  return scheme + "://" + host;
}

// Looks the folder up for the request's own settings set and engine. Null settings and a failed
// lookup both end in the default folder, so the caller has no failure to handle.
std::string FolderName(const CommonInfo& info, CQDGeneralSettings* settings) {
  std::string folder;
  if (settings != nullptr &&
      settings->GetSettingFromID(ID_VIRTUAL_FOLDER, folder, SettingsSetId(info.m_nSettingID), EngineId(info.m_nEngineID))) {
    return folder;
  }
  if (settings == nullptr) {
    LogPrint("GetSettingFromID string failed ID %d, SettingID %d, EngineID %d", ID_VIRTUAL_FOLDER, info.m_nSettingID,
             info.m_nEngineID);
  }
  LogPrint("SetServer failed to get X-quodeck folder name assume X-quodeck folder name");
  return kDefaultFolder;
}

// The result goes into the bgcolor attribute unescaped, so a colour from the request must pass
// IsPageColour first. A refused colour gives the default and not grey, even when E2K is 1, since
// E2K is read only when the colour parameter is absent.
std::string Colour(const CommonInfo& info) {
  ci_string colour;
  if (info.GetParam("586bwew3", colour)) {
    if (IsPageColour(std::string_view(colour.data(), colour.size()))) return std::string(colour.c_str(), colour.size());
    LogPrint("ConstructPasswordForm ignored a colour that is not 3 or 6 hex digits");
  } else {
    std::int32_t grey = 0;
    if (info.GetParamInt("E2K", grey) && grey == 1) return kGreyColour;
  }
  return kDefaultColour;
}

// The request's query string; through a trusted front end without its "zb_qd.aspx&" pieces.
std::string FormQuery(const CommonInfo& info) {
  const RequestInfo* request = info.Request();
  const EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  std::string query = ecb != nullptr && ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : "";
  if (!info.m_strProxyURI.empty()) {
    // The ci_string copy makes the match ignore letter case: "ZB_QD.aspx&id=5" becomes "id=5".
    ci_string text(query.c_str(), query.size());
    ReplaceAll(text, ci_string("zb_qd.aspx&"), ci_string());
    query.assign(text.c_str(), text.size());
  }
  return query;
}

// One holder for the four texts, in turn: a text found in no language leaves the one before it.
class PromptTexts {
 public:
  // Keeps the settings pointer without owning it, so the settings must outlive this object.
  PromptTexts(const CQDGeneralSettings* settings, LANGID langId) : settings_(settings), langId_(langId) {}
  // The next text, HTML-escaped UTF-8.
  std::string Next(std::uint32_t id) {
    // Loaded into a local first, so holder_ changes only on success. If the very first text fails,
    // holder_ is still empty and so is the result.
    std::u16string text;
    if (settings_ != nullptr && settings_->LoadString(id, text, langId_)) holder_ = text;
    CByteBuffer buffer;
    buffer.AppendHTMLUTF8(holder_.c_str());
    return std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
  }

 private:
  const CQDGeneralSettings* settings_;
  LANGID langId_;
  std::u16string holder_;
};

// Expects a request whose settings may be null; the folder name and the texts then use their
// fallbacks.
std::string BuildPromptPage(CommonInfo& info, CQDGeneralSettings* settings) {
  const std::string colour = Colour(info);
  // GetQDWebPath returns raw text that can hold the Host header or the proxy URI, so it is escaped
  // here once for both attributes that use it.
  const std::string webPath = EscapeHTML(GetQDWebPath(info));
  const bool rightToLeft = EqualsNoCase(info.m_strLanguage, "ar") || EqualsNoCase(info.m_strLanguage, "he");
  const std::string query = FormQuery(info);
  std::string action = webPath + "/zbmo/view.html";
  // Without a proxy URI the "?" is written even when the query is empty; with one, an empty query
  // leaves it out.
  if (info.m_strProxyURI.empty() || !query.empty()) action += "?" + EscapeHTML(query);
  const char* const textCell = rightToLeft ? "<TD colspan=\"3\" align=\"right\">" : "<TD colspan=\"3\" align=\"left\">";
  // Next depends on the calls before it, so the four calls below stay in page order, one to a
  // statement.
  PromptTexts texts(settings, info.m_wResourceLangID);

  std::string page = "<HTML>\r\n";
  page.append(kHead);
  page += "<SCRIPT language='JavaScript' src='" + webPath + "/images/zb_qdContSec.js'></SCRIPT>\n";
  // The functions in kHead reach the form as document.data and the input as txtPwd, so a renamed
  // form or field breaks the focus and the OK button.
  page += "<body top=\"0\" left=\"0\" bgcolor=\"#" + colour +
          "\" onload=\"prepareWindow();\"><form name=\"data\" name=\"data\" method=\"POST\" action=\"" + action +
          "\">\n";
  // Opened and closed under the same flag; the closing tag comes just before the form ends.
  if (rightToLeft) page += "<BDO DIR=\"RTL\">";
  page += "<TABLE WIDTH=\"100%\" BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"0\">\n<TR>";
  page += textCell + texts.Next(kPromptText) + "</TD>\n</TR>\n<TR><TD colspan=\"3\">&nbsp;</TD></TR>\n<TR>";
  page += textCell + texts.Next(kPasswordLabel) +
          "&nbsp;&nbsp;<INPUT type=\"password\" ID=\"txtPwd\" NAME=\"txtPwd\" VALUE=\"\">\n</TD></TR><TR><TD "
          "colspan=\"3\">&nbsp;</TD></TR>\n<TR>";
  // Both buttons lean towards the empty cell between them. Under the BDO the columns run from
  // right to left, so the two alignments swap.
  page += rightToLeft ? "<TD align=\"left\">" : "<TD align=\"right\">";
  page += "<input name=\"btnOk\" value=\"" + texts.Next(kOkLabel) +
          "\" STYLE=\"width: 100\" width=100 type=\"button\" onclick=\"javascript:sendConversion();\" "
          "ID=\"btnOk\"></TD><TD>&nbsp;</TD>";
  page += rightToLeft ? "<TD align=\"right\">" : "<TD align=\"left\">";
  page += "<input name=\"btnClose\" value=\"" + texts.Next(kCloseLabel) +
          "\" STYLE=\"width: 100\" width=100 type=\"button\" onclick=\"javascript:cancelAttachment();\" "
          "ID=\"btnClose\"></TD></TR></TABLE>";
  if (rightToLeft) page += "</BDO>";
  page += "</form></body>\r\n</HTML>";
  return page;
}

}  // namespace

// The result has no trailing slash and is not escaped; callers append "/..." and escape it for
// where it goes. A proxy URI takes precedence, and the Host header is then not read.
std::string GetQDWebPath(CommonInfo& info) {
  RequestInfo* request = info.Request();
  CQDGeneralSettings* settings = GeneralSettingsOf(request);
  const std::string& proxyUri = info.m_strProxyURI;
  const std::string base = proxyUri.empty() ? HostBase(info, settings) : ProxyBase(proxyUri);
  return base + "/" + FolderName(info, settings);
}

// The password is cleared first, so it is empty whenever the result is false. An incomplete body
// still counts as read: the field is taken from what arrived, and true does not prove that the
// whole body came.
bool ReadPassword(IHttpServerContext* context, std::string& password) {
  password.clear();
  std::string body;
  switch (ReadRequestBody(context, body)) {
    case BodyRead::kComplete:
    case BodyRead::kIncomplete:
      password = PasswordFieldValue(body);
      return true;
    case BodyRead::kNoContext:
      LogPrint("ReadPassword got a NULL server context");
      return false;
    case BodyRead::kTooLarge:
    case BodyRead::kUnknownLength:
      break;
  }
  return false;
}

// Returns 0 without sending anything when there is no request or memory runs out, otherwise the
// result of the send. The answer is finished before the first byte goes out, so an allocation
// failure while building it cannot leave half a page with the browser.
int ConstructPasswordForm(CommonInfo& info) {
  RequestInfo* request = info.Request();
  if (request == nullptr) return 0;
  std::string answer;
  try {
    answer = PageAnswer(BuildPromptPage(info, GeneralSettingsOf(request)));
  } catch (const std::bad_alloc&) {
    LogPrint(" ConstructPasswordForm can not allocate memory");
    return 0;
  }
  const BOOL sent = SendPageAnswer(request, answer);
  if (!sent) LogPrint("ConstructPasswordForm failed to execute ERROR: %u", GetLastError());
  return sent;
}

}  // namespace quodeck::extension
