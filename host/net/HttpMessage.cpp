/*
 * Finds request fields and turns an HttpResponse into wire bytes; PlainResponse builds only
 * status, type and text, and leaves the framing to FormatResponse.
 */
#include "host/net/HttpMessage.h"

#include <boost/beast/http/status.hpp>

namespace host::net {

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (EqualsNoCase(field, name)) return &value;
  }
  return nullptr;
}

std::string_view ReasonPhrase(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view reason(text.data(), text.size());
  // Beast names a code outside its table "<unknown-status>"; 299, for example, gives "Unknown"
  // here.
  return reason.empty() || reason == "<unknown-status>" ? std::string_view("Unknown") : reason;
}

HttpResponse PlainResponse(unsigned status, std::string text) {
  HttpResponse response;
  response.status = status;
  // With no text given, 404 yields the body "404 Not Found" and a line feed.
  if (text.empty()) text = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  response.body = std::move(text) + "\n";
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

std::string FormatResponse(const HttpResponse& response, unsigned versionMinor, bool keepConnection, bool omitBody) {
  std::string out = "HTTP/1." + std::to_string(versionMinor == 0 ? 0 : 1) + " " + std::to_string(response.status) + " " +
                    std::string(ReasonPhrase(response.status)) + "\r\n";
  bool noSniff = false;
  for (const auto& [name, value] : response.headers) {
    // These three are derived below from the body and keepConnection; passing a handler's own
    // through could duplicate or contradict them.
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Transfer-Encoding")) continue;
    out += name + ": " + value + "\r\n";
    noSniff = noSniff || EqualsNoCase(name, kNoSniffField);
  }
  if (!noSniff) out += std::string(kNoSniffField) + ": " + kNoSniffValue + "\r\n";
  // Counts the full body even when it is omitted, so a HEAD answer announces the length a GET
  // would have.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!keepConnection) {
    out += "Connection: close\r\n";
  } else if (versionMinor == 0) {
    // HTTP/1.1 connections persist by default, so only a 1.0 client needs telling.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!omitBody && !response.omitBody) out += response.body;
  return out;
}

}  // namespace host::net
