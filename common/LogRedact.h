// The masker of secrets in texts on their way into a trace or an event, with the system's own
// rules: the lexical engine of platform/text/LogRedact.h (its contracts hold here: one fixed mask
// per secret value, every decoded value judged by the same rules at any depth, masking a masked
// text changes nothing, a cost that is a fixed multiple of the input) reading with the names of
// abi/SecretNames.h, which the host's event writer masks with too.
//
// In a trace line, pass a masked argument (MaskedUrl(url) and its kin) instead of a masked copy:
// LogPrint formats it only when the log writes, so a line written while the log is off masks
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/LogRedact.h"

// Every header line ("Name: value", lines ended by LF or CR LF) whose name is Cookie,
// Set-Cookie, Authorization, Proxy-Authorization or X-OWA-Canary (any case; also as ALL_HTTP
// spells them: HTTP_COOKIE, HTTP_AUTHORIZATION, HTTP_X_OWA_CANARY) keeps its name and gets
// kRedactedText as its value, and so do the lines folded under it. A Referer line (HTTP_REFERER in
// ALL_HTTP) keeps its address, joined over the lines folded under it, masked as RedactSecretUrl
// masks it. Other lines pass unchanged (platform::text::MaskHeaders).
std::string RedactSecretHeaders(std::string_view rawHeaders);

// In "a=1&b=2" texts (query strings, form bodies, referrers), the value of every parameter whose
// name, as the server decodes it, contains "pwd", "password", "passwd", "session", "cookie",
// "szSdfhbsd" (the session password key) or "canary" (UrlCanary, a form's X-OWA-CANARY), or holds
// as a word of its own "token", "api_key", "apikey", "secret", "pass", "signature", "sig" or
// "credential"; and every value that holds a secret at any depth (a nested address or list of pairs
// with one, a JSON member under a secret's name, an address's password, Base64 of any of these layer
// after layer, plain or escaped); the Base64 carriers (URL, fn, WR340U1, aid) are read as Base64
// whole as well. Each such value becomes kRedactedText; a pair without "=", or whose name holds a
// secret pair, becomes kRedactedText whole (platform::text::MaskParameters).
std::string RedactSecretParameters(std::string_view query);

// An address: its query as RedactSecretParameters masks one; the password of each authority's user
// part ("http://alice:pw@host" is logged "http://alice:*****@host"); each "/" segment's ";"
// parameters as a query's pairs, a segment whose own text holds a secret whole; an address that is
// Base64 text as a whole when it decodes to a secret (platform::text::MaskAddress).
std::string RedactSecretUrl(std::string_view url);

// A carried Base64 value (URL, fn, WR340U1, aid) on its own, as a failed decoding logs it:
// kRedactedText when it holds a secret, else as it stands (platform::text::MaskBase64).
std::string RedactSecretBase64(std::string_view value);

// A free text, such as an event's prose with addresses, pairs, JSON or Base64 values and header
// lines in it: each masked where it stands, the prose kept (platform::text::MaskText). Every event
// of the system goes through it at its writer.
std::string RedactSecretText(std::string_view text);

// How many bytes the masking on this thread has looked at so far: the masker's cost, counted
// rather than timed (platform::text::MaskBytesLookedAt).
std::uint64_t RedactSecretBytesLookedAt() noexcept;

// A trace argument masked only when its line is written: LogPrint and LogPrintError (common/Log.h)
// call LogText() once the log is known to write, and write the masked text in place of its "%s".
// It refers to the caller's text, which must outlive the trace call; a temporary does (it lives
// to the end of the statement).
class MaskedLogArgument {
 public:
  using Mask = std::string (*)(std::string_view);
  MaskedLogArgument(Mask mask, std::string_view text) : mask_(mask), text_(text) {}
  std::string LogText() const { return mask_(text_); }

 private:
  Mask mask_;
  std::string_view text_;
};

inline MaskedLogArgument MaskedHeaders(std::string_view rawHeaders) {
  return {RedactSecretHeaders, rawHeaders};
}
inline MaskedLogArgument MaskedParameters(std::string_view query) { return {RedactSecretParameters, query}; }
inline MaskedLogArgument MaskedUrl(std::string_view url) { return {RedactSecretUrl, url}; }
inline MaskedLogArgument MaskedBase64(std::string_view value) { return {RedactSecretBase64, value}; }
inline MaskedLogArgument MaskedText(std::string_view text) { return {RedactSecretText, text}; }
