// The server variables of one request, as an extension or a filter reads them by name.
//
// Three kinds of names, compared ignoring case:
//  - variables the web server itself defines (REMOTE_ADDR, LOGON_USER, URL, ... see the table in
//    ServerVariables.cpp): taken from the socket, the login and the mapping, never from a request
//    header, whatever the client sent ("LOGON_USER: admin" changes nothing);
//  - ALL_RAW (every header line "Name: value\r\n" as the filters left them) and ALL_HTTP
//    ("HTTP_NAME:value\n" per header);
//  - HTTP_<name>: the header whose name, with each "-" written "-" or "_", is <name>
//    ("HTTP_USER_AGENT" and "HTTP_ACCEPT-LANGUAGE" read "User-Agent" and "Accept-Language"); a
//    header spelt with "_" answers only a name spelt with "_", and wins over a "-" spelling;
//  - any other name: for an extension, the header of exactly that name ("ZB_CRITERIA" reads
//    "ZB_CRITERIA:", never "ZB-CRITERIA:"; "X-OWA-ProxySid" reads "X-OWA-ProxySid:"), which is
//    how the modules read the headers the filter sets for them; for a filter it is unknown, as
//    the web server answers a filter, which then reads such a header with GetHeader.
// A name that is none of these, or a header the request lacks, is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::isapi {

// What the host knows about a request when a variable is read.
struct RequestFacts {
  std::string method;             // REQUEST_METHOD
  std::string rawUrl;             // HTTP_URL, UNENCODED_URL: the target as the filters left it
  std::string version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;  // as the filters left them
  std::string url;                // URL, SCRIPT_NAME, PATH_INFO: the decoded path after rewriting
  std::string queryString;        // QUERY_STRING, after rewriting
  std::string pathTranslated;     // PATH_TRANSLATED, SCRIPT_TRANSLATED
  std::string applPhysicalPath;   // APPL_PHYSICAL_PATH
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string logonUser;          // "DOMAIN\user"; "" for anonymous
  std::string authType;           // "Basic" or ""
  std::string appPoolId;
  std::uint64_t bodyBytes = 0;    // the body's length
  bool chunked = false;           // ... which the client did not announce
};

// Who reads: an extension may read any header by its exact name, a filter only variables.
enum class VariableReader { Extension, Filter };

// The value of variable `name`, or nothing when it is unknown (see above).
std::optional<std::string> LookupServerVariable(const RequestFacts& facts, std::string_view name,
                                                VariableReader reader = VariableReader::Extension);

// SERVER_NAME: the Host header's name part when it is a plain host name or address, else the
// address the request came in on. Never a text the client could make into something else.
std::string ServerName(const RequestFacts& facts);

// The first header named `name` (ignoring case); nullptr when none.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// The host's answer to SERVER_SOFTWARE (and its Server header).
inline constexpr const char* kServerSoftware = "isapi-host/7.0";

}  // namespace host::isapi
