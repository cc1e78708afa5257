// Masks secrets in texts that are about to be traced (ALL_RAW header blocks, query strings
// and form bodies), so that no password, cookie, Authorization value, session id or the
// webmail's anti-forgery token (the X-OWA-Canary header, the UrlCanary parameter, the canary
// cookie) reaches a log or an event. Every secret value becomes one fixed mask, kRedactedText,
// whatever its length, so the log does not tell the length either.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kRedactedText = "*****";

// Every header line ("Name: value", lines ended by LF or CR LF) whose name is Cookie,
// Set-Cookie, Authorization, Proxy-Authorization or X-OWA-Canary (any case; also as ALL_HTTP
// spells them: HTTP_COOKIE, HTTP_AUTHORIZATION, HTTP_X_OWA_CANARY) keeps its name and gets
// kRedactedText as its value. A header folded onto further lines (lines that start with a
// blank or a tab belong to the header above them) has each of those lines masked too, its
// leading blanks kept. A Referer line keeps its address with its query masked as
// RedactSecretUrl masks it. Other lines pass unchanged.
std::string RedactSecretHeaders(std::string_view rawHeaders);

// In "a=1&b=2" texts (query strings, form bodies, referrers), the value of every parameter
// whose name contains "pwd", "password", "passwd", "session", "cookie", "szSdfhbsd" (the
// session password key) or "canary" (UrlCanary, a form's X-OWA-CANARY; any case) becomes
// kRedactedText. Names are judged as the server reads them, after "+" and "%XX" decoding
// ("sz%53dfhbsd" is szSdfhbsd); the name is written back as it came.
// A value that nests a secret is masked whole too: one that, as it stands or after any number
// of "+"/"%XX" decoding rounds, holds a secret word with a "=" after it - an address whose own
// query holds one ("url=/x.htm?szSdfhbsd=K", "url=%2Fx.htm%3FszSdfhbsd%3DK", nested deeper
// still) or a list of pairs that does. The whole value becomes kRedactedText: nothing of it
// leaks, whatever separators or escapes it uses, at the cost of the value's harmless rest (and
// of a harmless value that merely reads like that, "note=password=reset"). A pair without "="
// is judged the same way as a whole. Every other value passes byte for byte.
std::string RedactSecretParameters(std::string_view query);

// An address ("/owa/x.aspx?a=1", a full URL, a referrer): the part up to its first "?" as it
// stands, the query after it through RedactSecretParameters. Without a "?" the text is kept.
std::string RedactSecretUrl(std::string_view url);
