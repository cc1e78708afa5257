// Masks secrets in texts that are about to be traced or written as events (ALL_RAW header
// blocks, query strings, form bodies, document addresses, plain or as a request carries them in
// Base64, and free texts that hold any of these), so that no password, cookie, Authorization
// value, session id or the webmail's anti-forgery token (the X-OWA-Canary header, the UrlCanary
// parameter, the canary cookie) reaches a log or an event. Every secret value becomes one fixed
// mask, kRedactedText, whatever its length, so the log does not tell the length either. A text
// without secrets passes byte for byte; masking a masked text changes nothing.
//
// The cost is linear in the input: each function makes a bounded number of passes over what it is
// given (a few for each reading of each Base64 layer and escape round it credits), whatever the
// input's shape, so that a request at the head limit costs milliseconds to mask. Callers mask only
// what is written: a trace line's masked copy is made only while its log is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kRedactedText = "*****";

// Every header line ("Name: value", lines ended by LF or CR LF) whose name is Cookie,
// Set-Cookie, Authorization, Proxy-Authorization or X-OWA-Canary (any case; also as ALL_HTTP
// spells them: HTTP_COOKIE, HTTP_AUTHORIZATION, HTTP_X_OWA_CANARY) keeps its name and gets
// kRedactedText as its value. A header folded onto further lines (lines that start with a
// blank or a tab belong to the header above them) has each of those lines masked too, its
// leading blanks kept. A Referer line (HTTP_REFERER in ALL_HTTP) keeps its address masked as
// RedactSecretUrl masks it; lines folded under it belong to that address (their texts joined,
// the folds' blanks left out, so a parameter folded onto a further line or split over a fold
// is masked as the header's own), each line keeping its leading blanks and its ending. Other
// lines pass unchanged.
std::string RedactSecretHeaders(std::string_view rawHeaders);

// In "a=1&b=2" texts (query strings, form bodies, referrers), the value of every parameter
// whose name contains "pwd", "password", "passwd", "session", "cookie", "szSdfhbsd" (the
// session password key) or "canary" (UrlCanary, a form's X-OWA-CANARY; any case), or holds, as
// a word of its own (bounded by the name's edges, a character that is no letter or digit, or a
// lower-case letter before an upper-case one), one of the names web addresses carry secrets
// under: "token" (access_token, id_token, refresh_token), "api_key", "apikey", "secret"
// (client_secret), "pass", "signature", "sig" or "credential", becomes kRedactedText. Names are judged as the server
// reads them, after "+" and "%XX" decoding
// ("sz%53dfhbsd" is szSdfhbsd); the name is written back as it came.
// A value that nests a secret is masked whole too: one that, as it stands or after any of up
// to eight "%XX" decoding rounds (a value that still changes after them counts as one), holds
// a secret word with a "=" after it - an address whose own query holds one
// ("url=/x.htm?szSdfhbsd=K", "url=%2Fx.htm%3FszSdfhbsd%3DK", nested deeper still) or a list
// of pairs that does -, a JSON member under a secret's name
// ('q={"canary":"T"}') or an address with a password in its user part ("r=http://a:pw@h/").
// The whole value becomes kRedactedText: nothing of it leaks, whatever separators or escapes it
// uses, at the cost of the value's harmless rest (and of a harmless value that merely reads like
// that, "note=password=reset"). A pair without "=", or one whose name itself nests a secret
// ("a%3D1%26passwd%3DS=x"), becomes kRedactedText whole, name and all.
// The parameters that carry a Base64 value (URL, fn, WR340U1 and aid, names judged as above)
// are judged by what the value decodes to, as RedactSecretBase64 judges it, and so is any other
// parameter's value that reads as Base64 text ("u=", "data=" holding '{"password":...}'); a
// nested address's own Base64 URL, fn, WR340U1 or aid value counts as well, a few layers deep.
// Every other value passes byte for byte.
std::string RedactSecretParameters(std::string_view query);

// An address ("/owa/x.aspx?a=1", a full URL, a referrer, a file name with a query): the query
// after its first "?" through RedactSecretParameters. Before it, the password of the user part
// ("http://alice:pw@host" is logged "http://alice:*****@host"), and each "/" segment's ";"
// parameters ("/owa/;UrlCanary=T/x") are masked as a query's pairs are, and a segment whose
// own text nests a secret (an escaped query, "x.txt%3FUrlCanary%3DT"), or reads as Base64 text
// that decodes to one (a decoded file name still in Base64), becomes kRedactedText whole. An address without secrets
// passes byte for byte.
std::string RedactSecretUrl(std::string_view url);

// A Base64 value as a request carries it (the URL, fn, WR340U1 or aid parameter's value; "%XX"
// escapes of it, "%3D" for "=", are decoded up to eight rounds, and a value that still changes
// after them is masked): kRedactedText when its
// decoded bytes hold a secret as RedactSecretParameters judges a nested value (a query, ";"
// path parameter or list of pairs with a secret, a JSON member, an address's password; plain
// or escaped), or, when it is not Base64's own form (a plain file name), when its plain text
// does; otherwise the value as it stands. It is read as anyone reading the log could read it:
// in either alphabet (the standard "+/" and the URL-safe "-_"), with or without "=" padding, a
// "+" as a letter and, as well, as an inserted blank, past blanks and line breaks, and layer
// after layer while the bytes are Base64 text again (four layers; each layer below the first
// gets a few rounds of "%XX" decoding); bytes that are still Base64 text at the last layer read,
// or a carried value nested that deep, count as a secret. The mask is whole: no part of the
// Base64 text, which decodes to the secret, is kept.
std::string RedactSecretBase64(std::string_view value);

// A free text, such as an event's prose with an address in it ("... is full for
// http://h/x?URL=aHR0..."): header lines as RedactSecretHeaders masks them; every carried
// Base64 value ("URL=", "fn=", "WR340U1=", "aid=" anywhere, also one a blank splits) as
// RedactSecretBase64 judges it; the values of JSON members under a secret's name; then each
// blank-separated piece: an address (it holds "//" or "?", or starts with "/") as
// RedactSecretUrl masks it, a piece with pairs ("a=1&b=2", "file:\\s\d\x;sessionid=S")
// as RedactSecretParameters does, any other piece whole when it nests a secret (an escaped
// pair) and its Base64 part when that decodes to one. A secret is known by one of these
// shapes: prose ("the password is x") is not, nor a pair a blank splits ("password= x"),
// except a carried Base64 value. Prose and harmless addresses pass byte for byte.
std::string RedactSecretText(std::string_view text);

// How many bytes the masking on this thread has looked at so far (each pass over a text counts
// its length): the masker's cost, counted rather than timed. Every function above costs at most
// a fixed multiple of its input's length, whatever the input.
std::uint64_t RedactSecretBytesLookedAt() noexcept;
