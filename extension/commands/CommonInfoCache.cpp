// The request context's part of the cache checks: the session password key of a protected
// conversion and the page that sends the viewer to a cached conversion.
#include <new>
#include <string>
#include <string_view>

#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/PasswordPage.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kMaxPageDigits = 9;

// The page's head and the script that finds the web mail window the viewer was opened from,
// sizes and centres the viewer (the web mail window's viewer size when it set one; the whole
// screen when that is smaller than 640 x 480; else 90 % of it) and moves to zbAddress. The
// address follows the head as a script string; then the form's own script and the end.
constexpr std::string_view kRedirectHead =
    "<HTML><HEAD><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">"
    "<TITLE>Zorbane Quodeck</TITLE></HEAD>\r\n<BODY>\r\n<script>\r\nvar zbAddress = '";
constexpr std::string_view kRedirectSize =
    "';\r\n"
    "function zbViewerSize(owa)\r\n{\r\n"
    "\tvar w = screen.availWidth, h = screen.availHeight;\r\n"
    "\tif (owa && owa.g_iZBViewerHeight && owa.g_iZBViewerWidth) return [owa.g_iZBViewerWidth, owa.g_iZBViewerHeight];\r\n"
    "\tif (w < 640 || h < 480) return [w, h];\r\n"
    "\treturn [Math.round(w * 0.9), Math.round(h * 0.9)];\r\n"
    "}\r\n"
    "function zbFindOwa()\r\n{\r\n"
    "\tvar o = window.opener;\r\n"
    "\tif (!o) return null;\r\n"
    "\tif (o.top && typeof(o.top.oTopWin) != 'undefined') return o.top.oTopWin;\r\n"
    "\tif (o.opener) return o.opener.parent;\r\n"
    "\treturn o.parent;\r\n"
    "}\r\n";
// Internet Explorer: a window it may not reach or move closes itself.
constexpr std::string_view kRedirectExplorer =
    "var zbOwa = null;\r\n"
    "try { zbOwa = zbFindOwa(); } catch (e) { zbOwa = null; }\r\n"
    "var zbSize = zbViewerSize(zbOwa);\r\n"
    "try\r\n{\r\n"
    "\twindow.resizeTo(zbSize[0], zbSize[1]);\r\n"
    "\twindow.moveTo(Math.round((screen.availWidth - zbSize[0]) / 2), Math.round((screen.availHeight - zbSize[1]) / 2));\r\n"
    "\twindow.location.href = zbAddress;\r\n"
    "}\r\n"
    "catch (e)\r\n{\r\n\twindow.opener=self;window.close();\r\n}\r\n";
// Other browsers: without resizeTo the outer size is set.
constexpr std::string_view kRedirectOther =
    "var zbOwa = null;\r\n"
    "try { zbOwa = zbFindOwa(); } catch (e) { zbOwa = null; }\r\n"
    "var zbSize = zbViewerSize(zbOwa);\r\n"
    "if (window.resizeTo) window.resizeTo(zbSize[0], zbSize[1]);\r\n"
    "else { window.outerHeight = zbSize[1]; window.outerWidth = zbSize[0]; }\r\n"
    "if (window.moveTo) window.moveTo(Math.round((screen.availWidth - zbSize[0]) / 2), "
    "Math.round((screen.availHeight - zbSize[1]) / 2));\r\n"
    "window.location.href = zbAddress;\r\n";
constexpr std::string_view kRedirectTail = "</script>\r\n</BODY></HTML>";

bool Contains(const std::string& text, std::string_view what) {
  const ci_string haystack(text.c_str(), text.size());
  return haystack.find(ci_string(what.data(), what.size())) != ci_string::npos;
}

std::string Text(const ci_string& value) { return std::string(value.c_str(), value.size()); }

// Appends name=value pairs to an address: "?" before the first (unless the address has a query
// already), "&" before the others; the value percent-encoded.
class QueryAppender {
 public:
  explicit QueryAppender(std::string& address) : address_(address), next_(address.find('?') == std::string::npos ? '?' : '&') {}
  void Add(std::string_view name, std::string_view value) {
    address_ += next_;
    address_.append(name);
    address_ += '=';
    address_ += EncodeQueryValue(value);
    next_ = '&';
  }

 private:
  std::string& address_;
  char next_;
};

const std::string& InstallSecret(const RequestInfo* request) {
  static const std::string kNone;
  return request != nullptr && request->pSettings != nullptr ? request->pSettings->InstallSecret() : kNone;
}

}  // namespace

bool CommonInfo::GetPageNumber(std::int32_t& page) const {
  ci_string value;
  if (!GetParam("T354r324e23", value) || value.empty() || value.size() > kMaxPageDigits) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  page = SaturatingToInt(std::string_view(value.data(), value.size()));
  return true;
}

bool CommonInfo::VerifySessionPasswordHash() {
  if (!m_bPassword) return true;
  bool matched = false;
  ci_string given;
  if (m_pRequest != nullptr && !m_strDocumentPassword.empty() && GetParam("szSdfhbsd", given) && !given.empty()) {
    std::string cookie;
    GetServerVariable("HTTP_COOKIE", cookie);
    if (cookie.empty()) {
      LogPrint("VerifySessionPasswordHash got an empty cookie and SZ_PARAM_SESSION_PSWHASH_B64");
      return false;
    }
    // Base64 is case-significant: the key matches exactly, in constant time.
    const std::string expected =
        GetBase64SessionPasswordHash(ci_string(cookie.c_str(), cookie.size()), m_strDocumentPassword, InstallSecret(m_pRequest));
    matched = !expected.empty() && ConstantTimeEquals(std::string_view(given.data(), given.size()), expected);
  }
  if (!matched) LogPrint("VerifySessionPasswordHash failed to match SZ_PARAM_SESSION_PSWHASH_B64");
  return matched;
}

int CommonInfo::RedirectToUrl() {
  try {
    std::string address = GetQDWebPath(*this) + "/cmd/show/file/" + m_strPagePath;
    QueryAppender query(address);
    ci_string bld;
    ci_string thm;
    std::int32_t prexp = 0;
    if (GetParam("bld", bld) && GetParam("thm", thm) && GetParamInt("prexp", prexp)) {
      query.Add("bld", Text(bld));
      query.Add("thm", Text(thm));
      query.Add("prexp", prexp != 0 ? "1" : "0");
    }
    ci_string value;
    if (GetParam("m65l64x", value)) query.Add("m65l64x", Text(value));
    std::int32_t pageNumber = 0;
    if (GetPageNumber(pageNumber)) query.Add("T354r324e23", std::to_string(pageNumber));
    if ((m_nEngineID == kEnginePdf || m_nEngineID == kEngineTiff) && m_pRequest != nullptr && m_pRequest->szPassword[0] != '\0') {
      std::string cookie;
      GetServerVariable("HTTP_COOKIE", cookie);
      const std::string key = GetBase64SessionPasswordHash(ci_string(cookie.c_str(), cookie.size()),
                                                           m_pRequest->szPassword, InstallSecret(m_pRequest));
      if (!key.empty()) query.Add("szSdfhbsd", key);
    }
    if (m_strFileExtension == "doc" || m_strFileExtension == "docx") {
      if (GetParam("aid", value)) query.Add("aid", Text(value));
      if (GetParam("mid", value)) query.Add("mid", Text(value));
      ci_string format;
      if (GetParam("format", format) && format == "zip" && GetParam("szSdfhbsd", value) && !value.empty()) {
        query.Add("szSdfhbsd", Text(value));
      }
    }
    std::int32_t proof = 0;
    if (GetParamInt("prf", proof) && proof == 1) query.Add("prf", "1");

    std::string agent;
    GetServerVariable("HTTP_USER_AGENT", agent);
    const bool explorer = Contains(agent, "MSIE") && !Contains(agent, "Opera");
    std::string page;
    page.append(kRedirectHead);
    page += EscapeJsString(address);
    page.append(kRedirectSize);
    page.append(explorer ? kRedirectExplorer : kRedirectOther);
    page.append(kRedirectTail);
    const BOOL sent = SendPageAnswer(m_pRequest, PageAnswer(page));
    if (!sent) LogPrint("RedirectToUrl failed to execute ERROR: %u", GetLastError());
    return sent;
  } catch (const std::bad_alloc&) {
    LogPrint(" ConstructRedirCmd can not allocate memory");
    return 0;
  }
}

}  // namespace quodeck::extension
