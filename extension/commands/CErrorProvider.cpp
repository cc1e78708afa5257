/*
 * Turns an HTTP status and a framework sub-error into a reason phrase and a string id. A lookup
 * scans a constant table for the exact pair, fills the outputs the caller asked for, then traces
 * the text and reports a warning event carrying both numbers. A pair without a row ends after one
 * trace line, with the outputs untouched and no event. Calls share nothing but that constant
 * table.
 */
#include "extension/commands/CErrorProvider.h"

#include <iterator>
#include <string>

#include "common/Log.h"
#include "extension/commands/ExtensionEvents.h"

namespace quodeck::extension {

namespace {

struct Row {
  UINT status;
  UINT subError;
  const char* phrase;
};

// Each pair of status and sub-error occurs once, so the order of the rows does not affect a
// lookup. A sub-error means nothing without its status: 38 under 204 is a debugging text, under
// 200 the text of a canceled conversion.
constexpr Row kRows[] = {
    {200, 0, "OK"},
    {201, 0, "Created"},
    {202, 0, "Accepted"},
    {203, 0, "Non-Authoritative Information"},
    {204, 0, "No Content"},
    {205, 0, "Reset Content"},
    {206, 0, "Partial Content"},
    {300, 0, "Multiple Choices"},
    {301, 0, "Moved Permanently"},
    {302, 0, "Found"},
    {303, 0, "See Other"},
    {304, 0, "Not Modified"},
    {305, 0, "Use Proxy"},
    {306, 0, "(Unused)"},
    {307, 0, "Temporary Redirect"},
    {400, 0, "Bad Request"},
    {401, 0, "Unauthorized"},
    {402, 0, "Payment Required"},
    {403, 0, "Forbidden"},
    {404, 0, "Not Found"},
    {405, 0, "Method Not Allowed"},
    {406, 0, "Not Acceptable"},
    {407, 0, "Proxy Authentication Required"},
    {408, 0, "Request Timeout"},
    {409, 0, "Conflict"},
    {410, 0, "Gone"},
    {411, 0, "Length Required"},
    {412, 0, "Precondition Failed"},
    {413, 0, "Request Entity Too Long"},
    {414, 0, "Request-URI Too Long"},
    {415, 0, "Unsupported Media Type"},
    {416, 0, "Requested Range Not Satisfiable"},
    {417, 0, "Expectation Failed"},
    {500, 0, "Internal Server Error"},
    {501, 0, "Not Implemented"},
    {502, 0, "Bad Gateway"},
    {503, 0, "Service Unavailable"},
    {504, 0, "Gateway Timeout"},
    {505, 0, "HTTP Version Not Supported"},
    // The framework's debugging answers.
    {204, 34, "Debugging connection established"},
    {204, 35, "Debugging: the debugger is not attached"},
    {204, 36, "Debugging: the request was not for a debuggable page"},
    {204, 37, "Debugging: the debugger refused the connection"},
    {204, 38, "Debugging: the debugger session ended"},
    {204, 39, "Debugging: the debugging request was not valid"},
    // The framework's server-error sub-codes.
    {500, 1, "Bad Stencil"},
    {500, 2, "Handler Failed"},
    {500, 3, "System Object Failure"},
    {500, 4, "Stencil Read Failure"},
    {500, 6, "Library Load Failure"},
    {500, 7, "Handler Interface Missing"},
    {500, 8, "Out Of Memory"},
    {500, 9, "Unexpected Error"},
    {500, 10, "No Handler"},
    {500, 17, "Impersonation Failed"},
    {500, 18, "Server Error"},
    {500, 19, "Server Error"},
    {500, 20, "Server Error"},
    {500, 21, "Server Error"},
    {500, 22, "Server Error"},
    {500, 23, "Server Error"},
    {500, 24, "Server Error"},
    {500, 25, "Server Error"},
    // The product's own.
    {200, 38, "The Conversion has been canceled on request"},
};
// Ties the number to the table: 39 plain statuses, 6 debugging rows, 18 server-error sub-codes and
// 1 product row make 64. Adding or dropping a row stops the build until this number is changed
// with it.
static_assert(std::size(kRows) == 64);

}  // namespace

bool CErrorProvider::GetErrorText(UINT status, UINT subError, LPCSTR* phrase, UINT* stringId) {
  const Row* found = nullptr;
  for (const Row& row : kRows) {
    // Both numbers must match, with no fallback to sub-error 0: 500 with 5 finds nothing although
    // 500 with 0 has a row.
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
  if (stringId != nullptr) *stringId = platform::framework::FrameworkStringId(status, subError);
  LogPrint("[GetErrorText] Error %u SubError %u %s", status, subError, found->phrase);
  // Named locals keep the decimal texts alive while the event call reads them through c_str().
  const std::string statusText = std::to_string(status);
  const std::string subText = std::to_string(subError);
  ReportExtensionEvent(EVENTLOG_WARNING_TYPE, kEventErrorText, statusText.c_str(), subText.c_str());
  return true;
}

}  // namespace quodeck::extension
