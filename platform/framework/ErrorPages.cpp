/*
 * Turns a status and sub-code, or the string id of a start-up failure, into a complete HTTP answer
 * and sends it through the server context. One table serves two lookups: text by string id, and
 * string id by status and sub-code. Page building asks the extension's provider for a reason
 * phrase and a string id, resolves the id in the table, escapes the texts into HTML and derives
 * the headers from the finished body. Only the sending functions touch the server context;
 * rendering has no side effects there, so a page can be built before it is known whether it can go
 * out.
 */
#include "platform/framework/ErrorPages.h"

#include <array>
#include <utility>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::framework {

namespace {

// A row with status 0 is a critical-error text: it is reachable by string id only, because no
// (status, sub-code) pair leads to it.
struct Row {
  UINT status;
  UINT subCode;
  UINT stringId;
  LPCSTR text;
};

// The framework's string table, with the (status, sub-code) each text is the page of.
constexpr std::array kStrings = {
    Row{400, 0, 24577, "The request could not be understood by the server."},
    Row{401, 0, 24578, "The request requires user authentication."},
    Row{403, 0, 24579, "The server refuses to answer the request."},
    Row{404, 0, 24580, "The requested resource was not found."},
    Row{500, 0, 24581, "The server encountered an error processing the request."},
    Row{501, 0, 24582, "The server does not support what the request needs."},
    Row{502, 0, 24583, "The server received an invalid answer from an upstream server."},
    Row{503, 0, 24584, "The service is unavailable."},
    Row{500, SUBERR_BAD_STENCIL, 24585, "The stencil could not be parsed."},
    Row{500, SUBERR_HANDLER_FAILED, 24586, "The request handler failed."},
    Row{500, SUBERR_SYSTEM_OBJECT, 24587, "A system object the request needs could not be created."},
    Row{500, SUBERR_READ_STENCIL, 24588, "The stencil file could not be read."},
    Row{500, SUBERR_LOAD_LIBRARY, 24589, "The handler library could not be loaded."},
    Row{500, SUBERR_HANDLER_INTERFACE, 24590, "The handler library does not offer the request-handler interface."},
    Row{500, SUBERR_OUT_OF_MEMORY, 24591, "The server is out of memory."},
    Row{500, SUBERR_UNEXPECTED, 24592, "An unexpected error occurred."},
    Row{500, SUBERR_NO_HANDLER, 24593, "The handler library has no handler of the requested name."},
    Row{500, SUBERR_IMPERSONATION, 24594, "The request's user could not be impersonated."},
    Row{500, 18, 24595, "The request could not be processed."},
    Row{500, 19, 24596, "The request could not be processed."},
    Row{500, 20, 24597, "The request could not be processed."},
    Row{500, 21, 24598, "The request could not be processed."},
    Row{500, 22, 24599, "The request could not be processed."},
    Row{500, 23, 24600, "The request could not be processed."},
    Row{500, 24, 24601, "The request could not be processed."},
    Row{500, 25, 24602, "The request could not be processed."},
    Row{0, 0, kCriticalRequestHeap, "Request heap creation failed"},
    Row{0, 0, kCriticalWorkerThread, "Worker Thread initialization failed"},
    Row{0, 0, kCriticalSection, "Critical section initialization failed"},
    Row{0, 0, kCriticalThreadPool, "Thread pool initialization failed"},
    Row{0, 0, kCriticalDllCache, "DLL cache initialization failed"},
    Row{0, 0, kCriticalPageCache, "Page cache initialization failed"},
    Row{0, 0, kCriticalStencilCache, "Stencil cache initialization failed"},
    Row{0, 0, kCriticalRequestStatistics, "Request statistics initialization failed"},
    Row{0, 0, kCriticalSecondHeap, "Second heap creation failed"},
    Row{0, 0, kCriticalFileCache, "File cache initialization failed"},
};

// The page's texts are the framework's and the provider's, but a provider is outside code:
// escape what HTML would read as markup.
std::string Escape(std::string_view text) {
  // Each input character is looked at once and the output is never scanned again, so an ampersand
  // written by an escape is not escaped a second time: a<b&c becomes a&lt;b&amp;c.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Both texts arrive unescaped and are escaped here, so callers must not escape them first. The
// status line keeps the plain text, since it is not HTML; only its copy in the title is escaped.
FrameworkAnswer Page(UINT status, const std::string& reason, const std::string& message) {
  FrameworkAnswer answer;
  answer.status = std::to_string(status) + " " + reason;
  answer.body = "<html><head><title>" + Escape(answer.status) + "</title></head><body><h1>" + Escape(reason) +
                "</h1><p>" + Escape(message) + "</p></body></html>";
  // The length is taken from the finished body, after escaping has lengthened it. Anything added
  // to the body later would make Content-Length wrong. The second CR LF is the empty line that
  // ends the headers.
  answer.headers = "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(answer.body.size()) +
                   "\r\n\r\n";
  return answer;
}

// Asks with sub-code 0, so all sub-codes of a status share its reason phrase. A null provider, a
// missing row, a null phrase and an empty phrase all give "Error". The result is a copy and does
// not depend on the provider's lifetime.
std::string Reason(IErrorTextProvider* provider, UINT status) {
  LPCSTR reason = nullptr;
  if (provider != nullptr && provider->GetErrorText(status, 0, &reason, nullptr) && reason != nullptr && *reason) {
    return reason;
  }
  return "Error";
}

}  // namespace

// The returned text is a literal in the constant table: it stays valid for the whole run and is
// not freed.
LPCSTR FrameworkString(UINT stringId) {
  for (const Row& row : kStrings) {
    if (row.stringId == stringId) return row.text;
  }
  return nullptr;
}

UINT FrameworkStringId(UINT status, UINT subCode) {
  for (const Row& row : kStrings) {
    // The zero test keeps (0, 0) from matching the first critical-error row; such a query gets 0,
    // the value for no string.
    if (row.status != 0 && row.status == status && row.subCode == subCode) return row.stringId;
  }
  return 0;
}

std::string CriticalErrorMessage(UINT stringId) {
  const LPCSTR text = FrameworkString(stringId);
  // An unknown id leaves the part after the colon empty. The test is needed because a null pointer
  // must not be appended to a std::string.
  return std::string("A critical error has occurred initializing the ISAPI extension: ") + (text ? text : "");
}

// Makes two provider queries: the reason by status alone, the string id by status and sub-code.
// For 500 with SUBERR_OUT_OF_MEMORY, a provider that answers 24591 gives the page the text "The
// server is out of memory."
FrameworkAnswer RenderErrorPage(IErrorTextProvider* provider, UINT status, UINT subCode) {
  const std::string reason = Reason(provider, status);
  UINT stringId = 0;
  LPCSTR text = nullptr;
  // A provider may succeed and still leave the id at 0; the table has no row 0, so the text stays
  // null and the reason is shown instead.
  if (provider != nullptr && provider->GetErrorText(status, subCode, nullptr, &stringId)) text = FrameworkString(stringId);
  return Page(status, reason, text ? text : reason);
}

FrameworkAnswer RenderCriticalErrorPage(IErrorTextProvider* provider, UINT stringId) {
  return Page(500, Reason(provider, 500), CriticalErrorMessage(stringId));
}

BOOL SendFrameworkAnswer(IHttpServerContext* context, const FrameworkAnswer& answer) {
  if (context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The header must go first, and when it fails the body is not tried, so no body is written
  // without its header.
  if (!context->SendResponseHeader(answer.headers.c_str(), answer.status.c_str())) return FALSE;
  DWORD bytes = static_cast<DWORD>(answer.body.size());
  return context->WriteClient(const_cast<char*>(answer.body.data()), &bytes);
}

BOOL AnswerDispatchResult(IHttpServerContext* context, HTTP_CODE result, IErrorTextProvider* provider) {
  // These two results mean there is nothing left to send. Rendering a page for them would put a
  // second answer after the handler's own.
  if (result == HTTP_SUCCESS || result == HTTP_FAIL_NO_PROCESS) return TRUE;
  return SendFrameworkAnswer(context, RenderErrorPage(provider, HttpCodeStatus(result), HttpCodeSubCode(result)));
}

}  // namespace platform::framework
