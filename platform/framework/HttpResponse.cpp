/*
 * Builds the status line and header text of one response and sends them, with the buffered body,
 * through the server context. The setters and Write only change stored state; Flush does the
 * sending and records a sent header or a failure. Text that would break a header line is kept out
 * when it is set, so HeaderText and StatusLine can join the stored parts without checking them
 * again.
 */
#include "platform/framework/HttpResponse.h"

#include <new>

#include "platform/win32/Errors.h"

namespace platform::framework {

namespace {

std::string_view CommonReason(UINT status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// A reason with a line break is dropped without an error; StatusLine then uses the common phrase,
// so 404 still gives "404 Not Found".
void CHttpResponse::SetStatusCode(UINT status, std::string_view reason) {
  status_ = status;
  reason_ = HasLineBreak(reason) ? std::string() : std::string(reason);
}

void CHttpResponse::SetContentType(std::string_view type) {
  if (!HasLineBreak(type)) contentType_ = type;
}

bool CHttpResponse::AppendHeader(std::string_view name, std::string_view value) {
  // A colon ends the name in a header line, so a name containing one is refused too.
  if (name.empty() || HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string_view::npos) {
    return false;
  }
  headers_.emplace_back(name, value);
  return true;
}

void CHttpResponse::ClearHeaders() {
  headers_.clear();
  contentType_ = "text/html";
}

HRESULT CHttpResponse::Write(std::string_view text) {
  if (failed_) return E_FAIL;
  try {
    body_.append(text);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::string CHttpResponse::StatusLine() const {
  return std::to_string(status_) + " " + (reason_.empty() ? std::string(CommonReason(status_)) : reason_);
}

std::string CHttpResponse::HeaderText(const std::string* contentLength) const {
  std::string text;
  if (contentLength != nullptr) text += "Content-Length: " + *contentLength + "\r\n";
  text += "Content-Type: " + contentType_ + "\r\n";
  for (const auto& [name, value] : headers_) text += name + ": " + value + "\r\n";
  text += "\r\n";
  return text;
}

HRESULT CHttpResponse::Flush(bool last) {
  if (failed_) return E_FAIL;
  if (answered_) return S_OK;
  if (context_ == nullptr) return E_UNEXPECTED;
  if (!headerSent_) {
    const std::string length = std::to_string(body_.size());
    // Set before the send, so the header is tried only once, even when the send fails.
    headerSent_ = true;
    if (!context_->SendResponseHeader(HeaderText(last ? &length : nullptr).c_str(), StatusLine().c_str())) {
      failed_ = true;
      return E_FAIL;
    }
  }
  if (!body_.empty()) {
    DWORD bytes = static_cast<DWORD>(body_.size());
    // A short write is a failure too: 60 bytes written out of 100 fails the response.
    if (!context_->WriteClient(body_.data(), &bytes) || bytes != body_.size()) {
      failed_ = true;
      return E_FAIL;
    }
    body_.clear();
  }
  return S_OK;
}

}  // namespace platform::framework
