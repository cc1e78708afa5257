// The URLs the HTTP download component fetches, read from untrusted text (a document URL the
// viewer handed over, a Location header a web server sent).
#pragma once

#include <string>
#include <string_view>

#include "abi/IHTTPCommunication.h"

namespace quodeck::httpdownload {

// A URL ready to fetch: http or https, a plain host, a path and query in wire form.
struct FetchUrl {
  std::string scheme;  // "http" or "https" (lower case)
  std::string host;    // lower case; an IPv6 literal without its brackets
  bool ipv6 = false;   // the host is an IPv6 literal
  int port = 0;        // the explicit port, else the scheme's default
  std::string target;  // path (starting with "/") and "?query" when there is one, encoded

  // "scheme://host[:port]/target", with the port only when it is not the default.
  std::string Text() const;
  // The host as a URL spells it (an IPv6 literal in brackets).
  std::string UrlHost() const;
};

// Reads `text` into `out`. The address is sent as it was given: a valid %XX in the path or the
// query stays as it is ("%3F" stays an escaped "?" of a name and never starts a query, "%2F" and
// "%25" stay too), and only what must not appear raw in a request target is percent-encoded: a
// byte outside the characters a path (or query) may hold (a blank, a control, a non-ASCII byte,
// '"', "<", ">", "\\", "^", "`", "{", "|", "}") and a "%" that starts no valid %XX. The path
// ends at the first "?"; the fragment, from the first "#" on, is the client's own and is never
// sent (RFC 3986). A URL already in wire form comes out unchanged, so a target from
// ResolveLocation can be handed back as it is.
//
// Refused (the error number, with `error` saying why):
//   HTTPDOWNLOAD_BAD_SCHEME    a scheme other than http or https ("file:", "ftp:", "gopher:"...)
//   HTTPDOWNLOAD_BAD_ARGUMENT  empty or over 8192 bytes; no "scheme://"; user information
//                              ("user@host"), which would hide the real host; a host that is
//                              empty, holds a character outside letters, digits, "-", ".", "_"
//                              and "~" (a backslash, a "%", a control, non-ASCII), or a
//                              malformed IPv6 literal; a port that is not 1-65535.
HTTPDownloadError ParseFetchUrl(std::string_view text, FetchUrl& out, std::string& error);

// The absolute URL a redirect's `location` names, resolved against `base` (the URL that was
// fetched) as a browser would: absolute, scheme-relative, absolute-path or relative. Its
// scheme is kept whatever it is (the caller judges it); its path and query are in the wire form
// ParseFetchUrl gives them (controls, spaces, non-ASCII bytes, "\\", "{", "}", "|", "^", "[",
// "]", a "%" that starts no %XX... percent-encoded; a valid %XX kept), so an http(s) URL handed
// back is fetched with exactly its own path and query; a fragment is dropped. An empty query
// ("/a?", "?", "http://h2/p?#x") is a query all the same and keeps its "?" on every road; a
// location that is only a fragment ("#x") names `base` itself, query and all. False for an
// empty or unreadable location, and for one whose host would hold a control, a space or a
// non-ASCII byte once decoded.
bool ResolveLocation(const FetchUrl& base, std::string_view location, std::string& absolute);

}  // namespace quodeck::httpdownload
