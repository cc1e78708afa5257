// The request head and the response head as the filters see and change them (FilterChain.h), and
// as the response text functions (ResponseText.h) read and write them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host::isapi {

// The request line and headers as a filter may change them at PREPROC_HEADERS / AUTH_COMPLETE.
// Names keep their spelling; lookups ignore case, and "-" and "_" stay two characters ("ZB-CRITERIA"
// is not "ZB_CRITERIA"). "url", "method" and "version" (no colon) are the request line's parts for
// GetHeader/SetHeader.
struct RequestHead {
  std::string method;
  std::string url;      // the target: path and "?query", undecoded
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  // Bumped by every change a filter makes through SetHeader or AddHeader: a reader that saw
  // the same count of the same head has nothing new to read.
  std::uint64_t changes = 0;
};

// The response head as a filter may change it at SEND_RESPONSE: its fields (GetHeader, SetHeader,
// AddHeader; the headers added earlier with AddResponseHeaders among them) and its status
// (HTTP_FILTER_SEND_RESPONSE's HttpStatus, or the name "status", no colon, whose value is the
// status text "404 Not Found").
struct ResponseHead {
  unsigned status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace host::isapi
