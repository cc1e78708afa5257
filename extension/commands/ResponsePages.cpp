/*
 * Builds small HTML answers for failed requests and sends them through the server's control block.
 * For errors other than 42, ReturnResponse asks LocalisedText for a message, falls back to
 * GenerateResponse when that comes back empty, and to a shorter line when even that fails. Page
 * wraps the line in fixed markup, PageAnswer puts the headers before it and Send passes the result
 * on. The header and cache lines are shared with other answers through the accessors, and
 * SendPageAnswer is a separate road for answers built elsewhere.
 */
#include "extension/commands/ResponsePages.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "abi/ErrorNumbers.h"
#include "common/CByteBuffer.h"
#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/Utf8.h"
#include "extension/commands/CErrorProvider.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {


constexpr std::string_view kHeaderBlock =
    "X-ZBProduct: QD_ISAPI\r\nPragma: no-cache\r\nCache-control: no-cache\r\nCache-control: must-revalidate\r\n"
    "Cache-control: max-age=0\r\nCache-control: no-store\r\nCache-control: private\r\n"
    "Cache-control: proxy-revalidate\r\nCache-control: s-maxage=0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
// kNoCacheLines is cut from the block by fixed offsets, so a changed length must stop the build:
// 23 bytes of product line, 210 of cache lines and 42 of content type and empty line make 275.
static_assert(kHeaderBlock.size() == 275);
// Its no-cache lines: everything between the product line and the content type.
constexpr std::string_view kNoCacheLines = kHeaderBlock.substr(23, 210);
static_assert(kNoCacheLines.starts_with("Pragma: no-cache\r\n") && kNoCacheLines.ends_with("s-maxage=0\r\n"));

constexpr std::string_view kPageHead =
    "<HTML>\n<HEAD>\n<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n<META HTTP-EQUIV=\"Expires\" "
    "CONTENT=\"-1\">\n<META HTTP-EQUIV=\"Content-Type\" Content=\"text/html; charset=UTF-8\">\n<TITLE>Zorbane "
    "Quodeck</TITLE>\n";

constexpr std::string_view kPageTop =
    "</HEAD>\n<script language='javascript'>window.resizeTo(600,300);</script><BODY>\n\t<TABLE BORDER=\"0\" "
    "WIDTH=80% align=center>\n\t\t<TR WIDTH=100%>\n\t\t\t<TD WIDTH=27% VALIGN=\"TOP\" ALIGN=right>\n\t\t\t\t<IMG "
    "BORDER=\"0\" SRC=\"/owa/X-Quodeck/images/form-exclaim.gif\">\n\t\t\t</td>\n\t\t\t<td VALIGN=center "
    "ALIGN=left><b>Zorbane Quodeck<br>&nbsp;<font size=\"2\">for Microsoft Office Outlook Web "
    "Access</b></font>\n\t\t\t</TD>\n\t\t</TR>\n\t\t<tr><td colspan=2>&nbsp;</td></tr>\n\t\t<TR "
    "WIDTH=100%>\n\t\t\t<TD colspan=2 VALIGN=\"TOP\" align=center>\n\t\t\t<FONT FACE=\"Verdana\" "
    "SIZE=\"2\"><P><b>";

// Closes what kPageTop leaves open, from the bold text out to the table, body and document; change
// the two together.
constexpr std::string_view kPageTail = "</b></P></FONT>\n\t\t\t</TD>\n\t\t</TR>\n\t</TABLE>\n</BODY>\n</HTML>";
static_assert(kPageTail.size() == 58);

constexpr std::string_view kRtlOpen = "<BDO DIR = \"RTL\">";
constexpr std::string_view kRtlClose = "</BDO>";

// The script makes the window its own opener before closing it, because browsers restrict scripts
// from closing a window that no script opened. The headers are written out here, in another order
// and without a charset, so a change to kHeaderBlock does not reach this answer.
constexpr const char* kWindowClosingAnswer =
    "X-ZBProduct: QD_ISAPI\r\nPragma: no-cache\r\nCache-control: no-cache\r\nCache-control: "
    "must-revalidate\r\nCache-control: max-age=0\r\nCache-control: s-maxage=0\r\nCache-control: "
    "no-store\r\nCache-control: private\r\nContent-Type: text/html\r\n\r\n<HTML>\n<META HTTP-EQUIV=\"Content-Type\" "
    "Content=\"text/html; charset=UTF-8\"><HEAD><TITLE>Zorbane Quodeck</TITLE>\n<script>\nwindow.opener=window;"
    "\nwindow.close();\n</script>\n</HEAD>\n<BODY><P align=center><b>Zorbane Quodeck</b><br><b>for Microsoft "
    "Outlook Web Access</b></P>\n</BODY></HTML>";

// The sub-error as the pages show it: lower-case hex of its 32-bit pattern.
std::string Hex(std::int32_t value) {
  char text[16];
  // The cast keeps a negative value as its bit pattern: -2147024891 becomes "80070005". Eight
  // digits and the terminator are the most that is written.
  std::snprintf(text, sizeof text, "%x", static_cast<std::uint32_t>(value));
  return text;
}

bool IsRightToLeft(const char* language) {
  return language != nullptr && (EqualsNoCase(language, "ar") || EqualsNoCase(language, "he"));
}

std::string Page(const std::string& line, bool rightToLeft) {
  std::string body;
  body.append(kPageHead);
  body.append(kPageTop);
  if (rightToLeft) body.append(kRtlOpen);
  body += line;
  if (rightToLeft) body.append(kRtlClose);
  body.append(kPageTail);
  return body;
}

// The localised text of `error` in `langId` (else English), UTF-8; empty when there is none.
std::string LocalisedText(const CQDGeneralSettings* settings, std::int32_t error, const char* language,
                          LANGID langId) {
  int stringId = 0;
  // An empty result tells ReturnResponse to use the general page; here the error number has no
  // string id or there are no settings to ask.
  if (settings == nullptr || !settings->GetErrorResourceID(error, stringId)) return {};
  std::u16string text;
  bool loaded = settings->m_Resource.LoadString(static_cast<std::uint32_t>(stringId), text, langId);
  if (!loaded && langId != CResource::kEnglish) {
    loaded = settings->m_Resource.LoadString(static_cast<std::uint32_t>(stringId), text, CResource::kEnglish);
  }
  if (!loaded) {
    LogPrint("ReturnResponse can not find %d in resource for lang %s %d", stringId, language, langId);
    return {};
  }
  CByteBuffer buffer;
  buffer.AppendUTF8(text.c_str());
  return std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
}

void Send(EXTENSION_CONTROL_BLOCK* ecb, const std::string& response) {
  if (ecb == nullptr || ecb->ServerSupportFunction == nullptr) return;
  // The whole answer goes to the trace here, so a page that carries a session key belongs in
  // SendPageAnswer instead.
  LogPrint("[Return Response] Send what we got.  buffer=%s", response.c_str());
  char status[] = "200 OK";
  // For this request ISAPI takes the status in the buffer argument and the headers, with body text
  // after them, as a zero-terminated string in the last one, hence the casts. The result is not
  // looked at.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                             reinterpret_cast<DWORD*>(const_cast<char*>(response.c_str())));
}

}  // namespace

std::string_view ProductHeaderBlock() { return kHeaderBlock; }

std::string_view NoCacheHeaderLines() { return kNoCacheLines; }

const char* WindowClosingAnswer() { return kWindowClosingAnswer; }

std::string PageAnswer(std::string_view body) {
  // The length counts the bytes of the body alone and must come first, because kHeaderBlock ends
  // with the empty line after which all is body. A 1200-byte page gives 22 + 275 + 1200 = 1497
  // bytes.
  std::string response = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response.reserve(response.size() + kHeaderBlock.size() + body.size());
  response.append(kHeaderBlock);
  response.append(body);
  return response;
}

BOOL SendPageAnswer(RequestInfo* request, const std::string& answer) {
  IHttpServerContext* context = request != nullptr ? request->base.pServerContext : nullptr;
  if (context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return context->SendResponseHeader(answer.c_str(), "200 OK");
}

bool GenerateResponse(std::int32_t error, std::string& response, std::int32_t subError) {
  LogPrint("[Return Response] GenerateResponse go with general error ");
  LPCSTR phrase = nullptr;
  CErrorProvider().GetErrorText(200, static_cast<UINT>(error), &phrase, nullptr);
  // The text starts with the phrase when there is one, and FormatErrorText adds the system's text
  // to it. Error 40 with sub-error 5 ends the line with " (40- 0x5)", without the space before the
  // dash that the localised line has.
  std::string line = phrase != nullptr ? phrase : "";
  FormatErrorText(subError, line);
  line += " (" + std::to_string(error) + "- 0x" + Hex(subError) + ")";
  try {
    // A failed allocation throws before the assignment, so `response` keeps its old content when
    // false is returned.
    response = PageAnswer(Page(line, false));
  } catch (const std::bad_alloc&) {
    LogPrint("GenerateResponse can not allocate memory size %zu", line.size());
    return false;
  }
  return true;
}

BOOL ReturnResponse(RequestInfo* request, std::int32_t error, const char* language, std::int32_t subError) {
  EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  const char* query = ecb != nullptr && ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : nullptr;
  LogPrint("[Return Response] Begins.  URL <%s> Status <%d> SubError <%d>",
           MaskedParameters(query != nullptr ? query : "NULL"), 200, error);
  if (language == nullptr) language = "";

  std::string response;
  if (error == error_number::kCloseWindow) {
    response = kWindowClosingAnswer;
  } else {
    const CQDGeneralSettings* settings = GeneralSettingsOf(request);
    LANGID langId = CResource::kEnglish;
    if (settings != nullptr && !settings->m_Resource.FindLanguage(language, langId)) {
      LogPrint("Resource class can not find language %s. Set english as default", language);
      langId = CResource::kEnglish;
    }
    const std::string text = LocalisedText(settings, error, language, langId);
    if (!text.empty()) {
      const std::string line = text + " (" + std::to_string(error) + " - 0x" + Hex(subError) + ")";
      response = PageAnswer(Page(line, IsRightToLeft(language)));
    } else if (!GenerateResponse(error, response, subError)) {
      LogPrint("[Return Response] GenerateResponse failed go with general error ");
      // The last resort leaves out the framework's phrase and keeps the system text, if there is
      // one, and both numbers.
      std::string line;
      std::string system;
      if (FormatErrorText(subError, system)) line = system;
      line += " (" + std::to_string(error) + " - 0x" + Hex(subError) + ")";
      response = PageAnswer(Page(line, false));
    }
  }
  Send(ecb, response);
  LogPrint("[Return Response] fRet = %d", 1);
  return TRUE;
}

}  // namespace quodeck::extension
