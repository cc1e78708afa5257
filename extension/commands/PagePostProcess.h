// Post-processing of a converted HTML page just before the show command sends it: converted
// pages are stored once and served to many requests, so what depends on the request (the
// browser's scheme, host and port, the OWA build and theme, the mailbox, the item and
// attachment ids, the password proof, the print rules, the page a frameset opens) is written
// into the stored page here, in the response buffer, never on disk.
//
// Every request-derived value is escaped for where it lands: as a script string inside script
// variables (EscapeJsString), percent-encoded inside rewritten link queries (EncodeQueryValue).
// Of the response headers only the Content-Length line changes.
//
// The page is searched ignoring letter case. "Replace between two markers" means: the first
// start marker, the first end marker after it, and the new text in place of what lies between
// (nothing happens when a marker is missing). Each step below reports in `changed` whether it
// changed (or may have changed) the page; CheckFile rebuilds the response only when one did or
// links are to be rewritten.
//
// One request thread, over that request's own buffer; settings are read under the settings
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extension/commands/CommonInfo.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

// `response` holds a whole response: status line and headers, the blank line, then the page
// from `bodyOffset` on (the page ends at the first zero byte or at the end of the string; bytes
// from a zero byte on go out unchanged after the rewritten page).
// Rewrites the page for `info`'s request and sets the Content-Length value to the new body
// length. True when the response is ready to send (changed or not); false on an allocation
// failure or an exception, with `response` unchanged, so the caller sends its error page.
bool CheckFile(CommonInfo& info, std::string& response, std::size_t bodyOffset);

// How the page's absolute links are to be rewritten for the browser's own view of the server.
//   The scheme: from the proxy URI of a trusted front end (m_strProxyURI, set only for such a
//   request; the X-OWA-ProxyUri header itself never counts), else HTTPS when HTTPS
//   is "on", or "off" with HTTP_Front-End-HTTPS "on", or when SSL is offloaded.
//   The host and port: SERVER_NAME and SERVER_PORT, or the proxy URI's.
// `rootUrl` is scheme + host (+ ":" port when it is not the scheme's default and SSL is not
// offloaded) + "/". `fromPrefix` and `toPrefix` are set when the page's links use the other
// scheme, or do not name this host and port: every `fromPrefix` of the page (the other scheme,
// or the scheme with the host of the page's first such link) is then to become `toPrefix`;
// `found` says whether both are set. False for a proxy URI without "://" (its links are then
// not rewritten to it) and for a host or port that IsValidHostName and IsValidHostPort refuse
// (nothing is rewritten and `rootUrl` stays empty).
bool CheckURLs(CommonInfo& info, const ci_string& page, bool& found, ci_string& fromPrefix, ci_string& toPrefix,
               std::string& rootUrl);

// The link prefixes whose query carries bld, thm and prexp.
const std::vector<ci_string>& BuildThemeLinkPrefixes();

// With the parameters "bld", "thm" and "prexp" all present (else true, `changed` false):
// g_szOWABuild and g_szOWATheme get bld and thm as script strings, g_nOWAPremiumExp gets "1"
// when prexp is a non-zero number, else "0"; then, for each link prefix at its first place in
// the page, the link's query (up to the next quote or apostrophe; a leading "?" kept) gets the
// new bld, thm and prexp values for the keys it already has (percent-encoded; a missing key
// is not added), and every copy of the old query in the page is replaced by the new one.
// `changed` is true. False when a prefix's link has no closing quote (that link is left alone).
bool CheckAndReplaceBuildTheme(CommonInfo& info, const std::vector<ci_string>& linkPrefixes, ci_string& page,
                               bool& changed);

// szSdfhbsd gets `value` as a script string. An empty value: false, `changed` false. A page
// without the variable: true, `changed` false.
bool CheckAndReplacePasswordHash(ci_string& page, const ci_string& value, bool& changed);

// bSupressPrint gets "0" when setting 65 (printing allowed, default 1) is non-zero, else "1";
// bAlert gets setting 72 (default "1"); `changed` says whether the page has bSupressPrint.
// When printing is not allowed, the browser is not Internet Explorer, the page is not a
// frameset and there is a root URL: the print and screen style sheets under `rootUrl` go into
// the head (a head is made
// after "<HTML>" when there is none; without either nothing more happens), and the body is
// wrapped in a "divZBBODY" block after a "divZBNOPRINT" block with text 213 (the second block
// left out when the page already has a "zbprinthide" block). True; a failure inside is logged
// and gives false, the page keeping what was done before it.
bool CheckAndReplacePrintVariables(CommonInfo& info, ci_string& page, bool& changed, const std::string& rootUrl);

// g_szMailBox gets parameter "m65l64x" (empty when absent) as a script string; `changed`
// says whether the page has the variable. True; a failure inside is logged and gives false.
bool CheckAndReplaceMailBox(CommonInfo& info, ci_string& page, bool& changed);

// With parameters "aid" and "mid" both present and non-empty: szAID and szMID get them as
// script strings; `changed` says whether the page has szAID. An "aid" or "mid" that is present
// but empty is logged and gives false; a failure inside is logged and gives false.
bool CheckAndReplaceAID_MID(CommonInfo& info, ci_string& page, bool& changed);

// Points a frameset at the requested page. With an empty `pageName` (engine 2 only): when
// engine option 9 of engine 2 is 0 in the request's settings set, nCommentsAndStickys gets
// "-1" and `changed` is set; false. Otherwise the last frame named "Right" gets `pageName` as
// the file of its SRC (the text after the last "/", else "\", up to the closing quote; true
// when done), and szPageIndex gets `pageIndex`, with "#" + `pageIndex` after the frameset's
// first "Page_TOC.htm" link.
bool CheckAndReplaceFrameset(CommonInfo& info, ci_string& page, const std::string& pageName, std::int32_t pageIndex,
                             bool& changed, std::int32_t engineId);

}  // namespace quodeck::extension
