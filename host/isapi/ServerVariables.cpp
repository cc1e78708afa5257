/*
 * Answers a request's server variables by name from a RequestFacts the caller has filled in,
 * changing nothing and keeping no state between calls. LookupServerVariable tries its sources in a
 * fixed order, and the first that recognises the name decides: the table of defined names, the two
 * header dumps, the HTTP_ form, then a bare header name. That order is what keeps a client's
 * header from standing in for a value the server sets. FindHeader does the header searches, except
 * for the looser spelling match in HeaderAnswers.
 */
#include "host/isapi/ServerVariables.h"

#include <functional>

#include "host/net/HttpMessage.h"

namespace host::isapi {

namespace {

// Whether header `header` answers HTTP_<name>: its "-" may be written "-" or "_"; its "_" only "_".
bool HeaderAnswers(std::string_view header, std::string_view name) {
  // The spellings are matched position by position, so different lengths can never match, and this
  // test also keeps name[i] in range.
  if (header.size() != name.size()) return false;
  for (std::size_t i = 0; i < header.size(); ++i) {
    char h = net::UpperAscii(header[i]);
    char n = net::UpperAscii(name[i]);
    // The dash rule runs one way: header "Accept-Language" answers "ACCEPT_LANGUAGE", but header
    // "X_Y" does not answer "X-Y".
    if (h == n || (h == '-' && n == '_')) continue;
    return false;
  }
  return true;
}

}  // namespace

// Cuts the port off the Host value and accepts what is left only if it passes a character and
// length check; a missing, empty or rejected value gives the local address.
std::string ServerName(const RequestFacts& f) {
  const std::string* host = FindHeader(f.headers, "Host");
  if (host != nullptr && !host->empty()) {
    std::string_view name = *host;
    if (name.front() == '[') {
      std::size_t close = name.find(']');
      // The closing bracket is kept, so "[::1]:8080" gives "[::1]". Without one the name becomes
      // empty and fails the check below.
      name = close == std::string_view::npos ? std::string_view() : name.substr(0, close + 1);
    } else {
      // With no colon, find returns npos and substr keeps the whole value; ":80" leaves an empty
      // name, which is rejected.
      name = name.substr(0, name.find(':'));
    }
    bool plain = !name.empty() && name.size() <= 255;
    for (char c : name) {
      // Colon and brackets are allowed for the sake of bracketed IPv6 addresses; one character
      // outside the set turns plain false for good.
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']');
    }
    if (plain) return std::string(name);
  }
  return f.localAddress;
}

namespace {

using Getter = std::string (*)(const RequestFacts&);

// One row of the table. The getter is a plain function pointer, so a lambda used here must not
// capture; all it needs comes from the facts.
struct Defined {
  std::string_view name;  // its length known once: every lookup walks this table
  Getter get;
};

// Every variable the web server defines. A request header never stands for one of them.
const Defined kDefined[] = {
    {"APP_POOL_ID", [](const RequestFacts& f) { return f.appPoolId; }},
    {"APPL_MD_PATH", [](const RequestFacts&) { return std::string("/LM/W3SVC/1/ROOT"); }},
    {"APPL_PHYSICAL_PATH", [](const RequestFacts& f) { return f.applPhysicalPath; }},
    {"AUTH_PASSWORD", [](const RequestFacts&) { return std::string(); }},
    {"AUTH_TYPE", [](const RequestFacts& f) { return f.authType; }},
    {"AUTH_USER", [](const RequestFacts& f) { return f.logonUser; }},
    {"CERT_COOKIE", [](const RequestFacts&) { return std::string(); }},
    {"CERT_FLAGS", [](const RequestFacts&) { return std::string(); }},
    {"CERT_ISSUER", [](const RequestFacts&) { return std::string(); }},
    {"CERT_SERIALNUMBER", [](const RequestFacts&) { return std::string(); }},
    {"CERT_SUBJECT", [](const RequestFacts&) { return std::string(); }},
    {"CONTENT_LENGTH",
     [](const RequestFacts& f) { return f.chunked ? std::string() : std::to_string(f.bodyBytes); }},
    {"CONTENT_TYPE",
     [](const RequestFacts& f) {
       // A request without this header yields an empty value here, since the variable is still
       // known, whereas HTTP_CONTENT_TYPE is then unknown.
       const std::string* type = FindHeader(f.headers, "Content-Type");
       return type != nullptr ? *type : std::string();
     }},
    {"GATEWAY_INTERFACE", [](const RequestFacts&) { return std::string("CGI/1.1"); }},
    {"HTTP_METHOD", [](const RequestFacts& f) { return f.method; }},
    {"HTTP_URL", [](const RequestFacts& f) { return f.rawUrl; }},
    {"HTTP_VERSION", [](const RequestFacts& f) { return f.version; }},
    {"HTTPS", [](const RequestFacts&) { return std::string("off"); }},
    {"HTTPS_KEYSIZE", [](const RequestFacts&) { return std::string(); }},
    {"HTTPS_SECRETKEYSIZE", [](const RequestFacts&) { return std::string(); }},
    {"HTTPS_SERVER_ISSUER", [](const RequestFacts&) { return std::string(); }},
    {"HTTPS_SERVER_SUBJECT", [](const RequestFacts&) { return std::string(); }},
    {"INSTANCE_ID", [](const RequestFacts&) { return std::string("1"); }},
    {"INSTANCE_META_PATH", [](const RequestFacts&) { return std::string("/LM/W3SVC/1"); }},
    {"LOCAL_ADDR", [](const RequestFacts& f) { return f.localAddress; }},
    {"LOGON_USER", [](const RequestFacts& f) { return f.logonUser; }},
    {"PATH_INFO", [](const RequestFacts& f) { return f.url; }},
    {"PATH_TRANSLATED", [](const RequestFacts& f) { return f.pathTranslated; }},
    {"QUERY_STRING", [](const RequestFacts& f) { return f.queryString; }},
    {"REMOTE_ADDR", [](const RequestFacts& f) { return f.remoteAddress; }},
    {"REMOTE_HOST", [](const RequestFacts& f) { return f.remoteAddress; }},
    {"REMOTE_PORT", [](const RequestFacts& f) { return std::to_string(f.remotePort); }},
    {"REMOTE_USER", [](const RequestFacts& f) { return f.logonUser; }},
    {"REQUEST_METHOD", [](const RequestFacts& f) { return f.method; }},
    {"SCRIPT_NAME", [](const RequestFacts& f) { return f.url; }},
    {"SCRIPT_TRANSLATED", [](const RequestFacts& f) { return f.pathTranslated; }},
    {"SERVER_NAME", ServerName},
    {"SERVER_PORT", [](const RequestFacts& f) { return std::to_string(f.localPort); }},
    {"SERVER_PORT_SECURE", [](const RequestFacts&) { return std::string("0"); }},
    {"SERVER_PROTOCOL", [](const RequestFacts& f) { return f.version; }},
    {"SERVER_SOFTWARE", [](const RequestFacts&) { return std::string(kServerSoftware); }},
    {"UNENCODED_URL", [](const RequestFacts& f) { return f.rawUrl; }},
    {"UNMAPPED_REMOTE_USER", [](const RequestFacts& f) { return f.logonUser; }},
    {"URL", [](const RequestFacts& f) { return f.url; }},
};

std::string AllRaw(const RequestFacts& f) {
  std::size_t size = 0;
  // The 4 counts ": " and CR LF, so "Host" with value "a" takes 4 + 1 + 4 = 9 bytes and the
  // reserve fits exactly.
  for (const auto& [name, value] : f.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  for (const auto& [name, value] : f.headers) out.append(name).append(": ").append(value).append("\r\n");
  return out;
}

// The rewriting loses the original spelling: "X-A" and "X_A" both come out as HTTP_X_A, each on
// its own line in header order.
std::string AllHttp(const RequestFacts& f) {
  std::string out;
  for (const auto& [name, value] : f.headers) {
    out += "HTTP_";
    for (char c : name) out += c == '-' ? '_' : net::UpperAscii(c);
    out.append(":").append(value).append("\n");
  }
  return out;
}

}  // namespace

// Returns a pointer into the caller's vector, valid only while that vector and its strings stay
// unchanged. With duplicate headers the first one wins.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (net::EqualsNoCase(field, name)) return &value;
  }
  return nullptr;
}

// An empty string and nullopt mean different things: AUTH_PASSWORD is known but empty, while an
// absent header is unknown.
std::optional<std::string> LookupServerVariable(const RequestFacts& facts, std::string_view name, VariableReader reader) {
  // A filter asks for dozens of names per request: only a name of the same length is compared.
  for (const Defined& d : kDefined) {
    // This must run before the HTTP_ branch: HTTP_URL, HTTP_METHOD and HTTP_VERSION carry that
    // prefix too, and a client's "Url" header would otherwise answer the first.
    if (d.name.size() == name.size() && net::EqualsNoCase(name, d.name)) return d.get(facts);
  }
  if (net::EqualsNoCase(name, "ALL_RAW")) return AllRaw(facts);
  if (net::EqualsNoCase(name, "ALL_HTTP")) return AllHttp(facts);
  constexpr std::string_view kPrefix = "HTTP_";
  // The strict size test leaves a bare "HTTP_" to the code below instead of searching for an empty
  // header name.
  if (name.size() > kPrefix.size() && net::EqualsNoCase(name.substr(0, kPrefix.size()), kPrefix)) {
    std::string_view rest = name.substr(kPrefix.size());
    // The exact spelling is searched over all headers first, so HTTP_X_ID reads "X_ID" even when
    // "X-ID" comes earlier in the list.
    if (const std::string* exact = FindHeader(facts.headers, rest)) return *exact;
    for (const auto& [field, value] : facts.headers) {
      if (HeaderAnswers(field, rest)) return value;
    }
    // The search ends here even for an extension: a header literally named "HTTP_FOO" is not found
    // under that name, only as HTTP_HTTP_FOO.
    return std::nullopt;
  }
  if (name.empty() || reader == VariableReader::Filter) return std::nullopt;
  if (const std::string* exact = FindHeader(facts.headers, name)) return *exact;
  return std::nullopt;
}

}  // namespace host::isapi
