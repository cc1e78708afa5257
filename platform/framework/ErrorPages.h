// The framework's own answers: the error page of a failed dispatch and the critical-error page
// every request gets after the extension failed to start. Their status lines and texts come from
// the error-text provider the extension supplies; the texts of string ids come from the
// framework's string table (FrameworkString).
#pragma once

#include <string>

#include "abi/RequestFramework.h"
#include "platform/win32/Types.h"

namespace platform::framework {

// The extension's table of error texts.
class IErrorTextProvider {
 public:
  virtual ~IErrorTextProvider() = default;
  // The reason phrase ("Internal Server Error") and the string id (0: none) of (status,
  // sub-code); either out may be null. False when the table has no such row. The reason phrase
  // stays valid as long as the provider.
  virtual bool GetErrorText(UINT status, UINT subCode, LPCSTR* reason, UINT* stringId) = 0;
};

// String ids of the framework's string table.
inline constexpr UINT kStringIdFirstStatus = 24577;  // 400 ... 503: 24577 to 24584
inline constexpr UINT kStringIdFirstSubCode = 24585;  // 500 sub-codes: 24585 to 24602
inline constexpr UINT kCriticalRequestHeap = 24604;
inline constexpr UINT kCriticalWorkerThread = 24605;
inline constexpr UINT kCriticalSection = 24606;
inline constexpr UINT kCriticalThreadPool = 24607;
inline constexpr UINT kCriticalDllCache = 24608;
inline constexpr UINT kCriticalPageCache = 24609;
inline constexpr UINT kCriticalStencilCache = 24610;
inline constexpr UINT kCriticalRequestStatistics = 24611;
inline constexpr UINT kCriticalSecondHeap = 24612;
inline constexpr UINT kCriticalFileCache = 24613;

// The framework's text of a string id (24577 to 24613); null for any other id.
LPCSTR FrameworkString(UINT stringId);

// The string id the framework gives (status, sub-code) of its own answers: the 4xx/5xx statuses
// with sub-code 0 and the 500 sub-codes of abi/RequestFramework.h. 0 when it has none. An
// extension builds its provider's table from these.
UINT FrameworkStringId(UINT status, UINT subCode);

// "A critical error has occurred initializing the ISAPI extension: <text of stringId>": the
// critical-error page's message and the event the extension writes.
std::string CriticalErrorMessage(UINT stringId);

// An answer as the server context sends it.
struct FrameworkAnswer {
  std::string status;   // "500 Internal Server Error"
  std::string headers;  // header lines, each ended by CR LF, and the empty line
  std::string body;
};

// The error page of (status, sub-code): the status line with the provider's reason phrase
// ("Error" when it has none), a page naming the reason and the text of the provider's string
// id (the reason again when there is none). `provider` may be null.
FrameworkAnswer RenderErrorPage(IErrorTextProvider* provider, UINT status, UINT subCode);

// The critical-error page: status 500 with the provider's reason phrase, the message of
// CriticalErrorMessage(stringId).
FrameworkAnswer RenderCriticalErrorPage(IErrorTextProvider* provider, UINT stringId);

// Sends `answer` through the server context: the header once, then the body. FALSE (the
// thread's last error set) when either fails.
BOOL SendFrameworkAnswer(IHttpServerContext* context, const FrameworkAnswer& answer);

// What a dispatcher does with DispatchRequest's result: nothing for success or 500 sub-code 27
// (the handler's answer went out as it stood); for any other result the error page of its
// status and sub-code. TRUE when nothing was to be sent or the page went out; FALSE when it
// could not (the handler had sent its header already: the server context sends it once).
BOOL AnswerDispatchResult(IHttpServerContext* context, HTTP_CODE result, IErrorTextProvider* provider);

}  // namespace platform::framework
