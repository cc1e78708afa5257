// The password prompt of a protected cached document and what goes with it: the web path of the
// product's folder (also the base of the redirect to converted pages) and the reading of the
// password the prompt posts back.
//
// All three run on the web server's thread of the request. Nothing here ever traces a password
// or a body.
#pragma once

#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/CommonInfo.h"

namespace quodeck::extension {

// The product folder's absolute web path, without a trailing "/": "<scheme>://<host>/<folder>".
//   A request of a trusted front end that sent a proxy URI (info.m_strProxyURI, which the
//   intake sets from HTTP_X_OWA_ProxyUri of such a front end, with or without a SID) takes that
//   URI cut before its last "/" (the last character is not searched: ".../owa/" and ".../owa"
//   both give "..."); a URI without a usable "/" is logged and taken whole. From anyone else
//   the header is ignored.
//   Otherwise: HTTP_HOST (empty when it is not a host name with an optional port, as
//   IsValidHostValue judges), without its port when that is the default one ("443" when HTTPS is
//   "on", or "off" with HTTP_Front-End-HTTPS "on"; else "80"), behind the scheme "HTTPS" (HTTPS
//   not "off", the settings' SSL-offload flag, or a Front-End-HTTPS other than empty or "off")
//   or "http". Comparisons ignore case.
//   The folder is setting 7 of the request's settings set and engine ("X-Quodeck" unread).
// The result is raw request text: escape it for where it lands.
std::string GetQDWebPath(CommonInfo& info);

// Reads the posted prompt (at most 64 KiB; a body of unknown length is refused) and puts its
// form-decoded "txtPwd" field into `password` (emptied first). False when the body was refused
// or the server context is missing; a body cut short gives true with whatever field arrived.
bool ReadPassword(IHttpServerContext* context, std::string& password);

// Sends the password prompt of the request ("200 OK", the product's header block): the prompt
// texts 169, 173, 170 and 171 in the request's language (right to left for "ar" and "he"), the
// background colour 586bwew3 when it is 3 or 6 hex digits (else "c0c0c0" for E2K=1, else
// "C3DAF9"), and a form that posts txtPwd back to "<web path>/zbmo/view.html?<query>" (with a
// trusted front end's proxy URI the query loses every "zb_qd.aspx&", and an emptied query its
// "?"). Request-derived text is
// HTML-escaped. The result of the send (non-zero when sent); 0 without a request.
int ConstructPasswordForm(CommonInfo& info);

}  // namespace quodeck::extension
