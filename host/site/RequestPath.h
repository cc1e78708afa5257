// The forms of a request's path, and the one normal form every decision of the host reads.
//
// A client may spell one path many ways ("//owa/", "/owa//", "/./owa/"). Every decision the
// host makes from a path (the rewrite rule that takes it, the login its rule asks for, the
// extension or static folder that serves it, the URL the filters and the extension read, the
// file of the site, the folder redirect) is made on its normal form, so no spelling reaches a
// page that its plain spelling would have asked a login for. The request line itself takes the
// normal form before the first filter sees it; a plain path is its own normal form and stays
// exactly as sent.
//
// The normal form of a raw path (still percent-encoded): every empty segment and every "."
// segment is gone, the final "/" of a folder stays ("//owa/./" -> "/owa/", "///owa" -> "/owa",
// "/." -> "/"). Nothing is decoded and case is kept. A ".." segment is left where it stands: a
// path that holds one (or an encoded "." or "..", slash, backslash or NUL) has no plain decoded
// form and is refused (400) wherever the host decodes it; only a rewrite rule, which hands its
// raw text on undecoded, takes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host::site {

// Calls `each(segment, last)` with every segment of a path that starts with '/' ("/a//b/" ->
// "a", "", "b", ""; "/" -> ""), `last` true for the final one; stops early, returning false,
// when `each` returns false.
template <typename Each>
bool EverySegment(std::string_view path, Each each) {
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t next = path.find('/', at + 1);
    const bool last = next == std::string_view::npos;
    if (!each(path.substr(at + 1, last ? std::string_view::npos : next - at - 1), last)) return false;
    if (last) break;
    at = next;
  }
  return true;
}

// True when the raw path `path` (no query) is in normal form: it starts with '/' and holds no
// empty segment but a final one, and no "." segment. A path that does not start with '/' is
// left to the decoder to refuse: it counts as normal here.
bool IsNormalPath(std::string_view path);

// The normal form of the raw path `path` (no query); a path that does not start with '/' comes
// back unchanged.
std::string NormalPath(std::string_view path);

// Puts the path of the request target `target` ("path?query") in normal form in place; the
// query is kept as sent. Costs nothing (no copy) for a target that is normal already.
void NormalizeTarget(std::string& target);

// The request target `target` with its path in normal form, as NormalizeTarget makes it:
// `target` itself when it is normal already (no copy), else a view of `storage`, made from it.
std::string_view NormalTarget(std::string_view target, std::string& storage);

// The decoded path of a request target ("/a%20b?x" -> "/a b"), or nothing when it is not a
// plain path: not in normal form (NormalizeTarget first), a bad escape, or an encoded slash,
// backslash or NUL ("%2f", "%5c", "%00"), or a decoded path that IsPlainPath refuses.
std::optional<std::string> DecodeRequestPath(std::string_view target);

// True when a decoded path is plain: starts with '/', holds no NUL, backslash or control
// character, no "." or ".." segment and no empty segment but a final one.
bool IsPlainPath(std::string_view decoded);

}  // namespace host::site
