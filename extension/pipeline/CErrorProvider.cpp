/*
 * Turns a status and sub-error pair into a phrase and a string id by a linear search of a constant
 * table. Both numbers must match: an unlisted sub-error does not fall back to the row of the plain
 * status. A hit is logged and also reported as a warning event, even for a success status such as
 * 200, while a miss is only logged. The lookup keeps no state of its own between calls.
 */
#include "extension/pipeline/CErrorProvider.h"

#include <iterator>
#include <string>

#include "common/Log.h"
#include "extension/pipeline/ExtensionEvents.h"

namespace quodeck::extension {

namespace {

// One answer, keyed by both numbers together: sub-error 38 stands under 204 for an ended debugger
// session and under 200 for a canceled conversion.
struct Row {
  UINT status;
  UINT subError;
  // Points to a string literal, so a caller that receives it must not free it.
  const char* phrase;
  // Many rows hold 0, which is handed out as it stands: a caller can get true together with a
  // string id of 0.
  UINT stringId;
};

// Each pair appears once, so the order of the rows does not change a result. The sub-errors of 500
// have gaps, such as 5 and 11 to 16, and a lookup of one of these finds nothing.
constexpr Row kRows[] = {
    {200, 0, "OK", 0},
    {201, 0, "Created", 0},
    {202, 0, "Accepted", 0},
    {203, 0, "Non-Authoritative Information", 0},
    {204, 0, "No Content", 0},
    {205, 0, "Reset Content", 0},
    {206, 0, "Partial Content", 0},
    {300, 0, "Multiple Choices", 0},
    {301, 0, "Moved Permanently", 0},
    {302, 0, "Found", 0},
    {303, 0, "See Other", 0},
    {304, 0, "Not Modified", 0},
    {305, 0, "Use Proxy", 0},
    {306, 0, "(Unused)", 0},
    {307, 0, "Temporary Redirect", 0},
    {400, 0, "Bad Request", 24577},
    {401, 0, "Unauthorized", 24578},
    {402, 0, "Payment Required", 0},
    {403, 0, "Forbidden", 24579},
    {404, 0, "Not Found", 24580},
    {405, 0, "Method Not Allowed", 0},
    {406, 0, "Not Acceptable", 0},
    {407, 0, "Proxy Authentication Required", 0},
    {408, 0, "Request Timeout", 0},
    {409, 0, "Conflict", 0},
    {410, 0, "Gone", 0},
    {411, 0, "Length Required", 0},
    {412, 0, "Precondition Failed", 0},
    {413, 0, "Request Entity Too Long", 0},
    {414, 0, "Request-URI Too Long", 0},
    {415, 0, "Unsupported Media Type", 0},
    {416, 0, "Requested Range Not Satisfiable", 0},
    {417, 0, "Expectation Failed", 0},
    {500, 0, "Internal Server Error", 24581},
    {501, 0, "Not Implemented", 24582},
    {502, 0, "Bad Gateway", 24583},
    {503, 0, "Service Unavailable", 24584},
    {504, 0, "Gateway Timeout", 0},
    {505, 0, "HTTP Version Not Supported", 0},
    // The framework's debugging answers.
    {204, 34, "Debugging connection established", 0},
    {204, 35, "Debugging: the debugger is not attached", 0},
    {204, 36, "Debugging: the request was not for a debuggable page", 0},
    {204, 37, "Debugging: the debugger refused the connection", 0},
    {204, 38, "Debugging: the debugger session ended", 0},
    {204, 39, "Debugging: the debugging request was not valid", 0},
    // The framework's server-error sub-codes.
    {500, 1, "The stencil file could not be loaded", 24585},
    {500, 2, "The handler library could not be loaded", 24586},
    {500, 3, "The handler library does not export the handler entry points", 24587},
    {500, 4, "The request handler could not be initialized", 24588},
    {500, 6, "The stencil file names no handler", 24589},
    {500, 7, "The handler named by the stencil was not found", 24590},
    {500, 8, "The stencil file could not be parsed", 24591},
    {500, 9, "The stencil file is empty", 24592},
    {500, 10, "The stencil could not be rendered", 24593},
    {500, 17, "The server ran out of memory", 24594},
    {500, 18, "The request could not be impersonated", 24595},
    {500, 19, "The handler failed", 24596},
    {500, 20, "The handler raised an unexpected error", 24597},
    {500, 21, "The response could not be written", 24598},
    {500, 22, "The request could not be read", 24599},
    {500, 23, "The page could not be cached", 24600},
    {500, 24, "The stencil cache failed", 24601},
    {500, 25, "The library cache failed", 24602},
    // The product's own.
    {200, 38, "The Conversion has been canceled on request", 0},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kRows) == 64);

}  // namespace

// Either output pointer may be null when the caller has no use for it. For example, 404 with 0
// gives "Not Found" and 24580, while 404 with 3 returns false and leaves both outputs as they
// were.
bool CErrorProvider::GetErrorText(UINT status, UINT subError, const char** phrase, UINT* stringId) {
  const Row* found = nullptr;
  for (const Row& row : kRows) {
    if (row.status == status && row.subError == subError) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    LogPrint("[GetErrorText] Error %u SubError %u  Error not found", status, subError);
    return false;
  }
  if (phrase != nullptr) *phrase = found->phrase;
  if (stringId != nullptr) *stringId = found->stringId;
  LogPrint("[GetErrorText] Error %u SubError %u %s", status, subError, found->phrase);
  // The event takes its values as text; these strings own the characters that the pointers below
  // refer to during the call.
  const std::string statusText = std::to_string(status);
  const std::string subText = std::to_string(subError);
  ReportExtensionEvent(EVENTLOG_WARNING_TYPE, kEventErrorText, statusText.c_str(), subText.c_str());
  return true;
}

}  // namespace quodeck::extension
