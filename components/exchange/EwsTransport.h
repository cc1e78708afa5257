// The HTTP side of the Exchange access component: one SOAP POST to the EWS endpoint over
// libcurl, with the answer received into memory up to a bound.
//
// Only https is spoken (also no redirect is followed, so the credentials never go elsewhere);
// the server's certificate and name are verified against the system store or `caFile`. The
// credentials go as HTTP Basic; no error text holds them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/Types.h"

namespace quodeck::ews {

struct Endpoint {
  std::string url;       // https://host[:port]/EWS/Exchange.asmx
  std::string account;   // "DOMAIN\\user" or "user"
  std::string password;
  std::string caFile;    // PEM bundle to trust instead of the system store; "" for the store
};

struct Reply {
  long status = 0;     // the HTTP status (0 when none came)
  std::string body;    // the answer's bytes, at most the limit
  bool cut = false;    // the answer was longer than the limit: the transfer was stopped
};

// Posts `payload` (text/xml) to the endpoint and receives at most `limit` bytes of answer
// (a longer answer stops the transfer and sets `cut`; `limit` 0 takes nothing). Returns
// EWSACCESS_OK when an HTTP answer came (whatever its status), EWSACCESS_TOO_LARGE when it was
// cut, EWSACCESS_TRANSPORT with `error` set when no answer came (connection, TLS, time-out:
// 30 s to connect, 600 s in all). `operation` only names the error text.
LONG PostSoap(const Endpoint& endpoint, const char* operation, const std::string& payload, std::size_t limit,
              Reply& reply, std::string& error);

}  // namespace quodeck::ews
