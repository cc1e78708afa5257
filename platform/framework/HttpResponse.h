// CHttpResponse: a handler's answer as it builds it: status, content type, headers (a name may
// be appended more than once: each goes out as its own line, in order), and a body buffered in
// full until Flush. Flush sends the status line and the headers once (SendResponseHeader), then
// the body buffered since the last flush (WriteClient). A failed send marks the response failed:
// every later Write and Flush is E_FAIL (the client is gone; the handler stops).
//
// Compiled into the handler library; one response per request, used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/RequestFramework.h"
#include "platform/win32/Types.h"

namespace platform::framework {

class CHttpResponse {
 public:
  CHttpResponse() = default;
  CHttpResponse(const CHttpResponse&) = delete;
  CHttpResponse& operator=(const CHttpResponse&) = delete;

  // The server context Flush sends through; not counted here (the handler holds it).
  void Initialize(IHttpServerContext* context) { context_ = context; }

  // The status (200 at first) and its reason phrase (the common one when empty).
  void SetStatusCode(UINT status, std::string_view reason = {});
  UINT StatusCode() const { return status_; }
  // "text/html" at first.
  void SetContentType(std::string_view type);
  // False (nothing appended) for a name or value holding CR or LF, or an empty name.
  bool AppendHeader(std::string_view name, std::string_view value);
  // Drops the appended headers and puts the content type back to "text/html".
  void ClearHeaders();
  // Drops the body buffered so far.
  void ClearContent() { body_.clear(); }

  // Appends to the body. E_FAIL once a send failed, E_OUTOFMEMORY when the buffer cannot grow.
  HRESULT Write(std::string_view text);
  const std::string& Body() const { return body_; }

  // The header text as SendResponseHeader gets it (each line ended by CR LF, then an empty
  // line). With `contentLength` a Content-Length line for it comes first.
  std::string HeaderText(const std::string* contentLength = nullptr) const;
  std::string StatusLine() const;

  // Sends what is not sent yet: the header (the first time) and the buffered body. `last`: nothing
  // follows, so a header sent now carries the body's length (the connection can be kept).
  // E_FAIL (and failed from then on) when a send fails, E_UNEXPECTED without a server context.
  HRESULT Flush(bool last = false);
  // The handler answered through the server context itself: Flush sends nothing any more.
  void SetAnswered() { answered_ = true; }
  bool HeaderSent() const { return headerSent_; }
  bool Failed() const { return failed_; }

 private:
  IHttpServerContext* context_ = nullptr;
  UINT status_ = 200;
  std::string reason_;
  std::string contentType_ = "text/html";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool headerSent_ = false;
  bool answered_ = false;
  bool failed_ = false;
};

}  // namespace platform::framework
