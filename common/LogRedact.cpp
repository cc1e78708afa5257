#include "common/LogRedact.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/text/Base64.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Hex.h"

namespace {

using quodeck::ContainsNoCase;
using quodeck::EqualsNoCase;
using quodeck::ToLowerAscii;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsSecretHeader(std::string_view name) {
  const std::string_view trimmed = Trim(name);
  // The webmail's anti-forgery token travels in X-OWA-Canary (HTTP_X_OWA_CANARY as ALL_HTTP
  // spells it); its cookie is masked with every other cookie.
  for (const char* secret : {"cookie", "set-cookie", "authorization", "proxy-authorization", "x-owa-canary",
                             "http_cookie", "http_authorization", "http_x_owa_canary"}) {
    if (EqualsNoCase(trimmed, secret)) return true;
  }
  return false;
}

// "\r\n", "\n" or nothing, as the line ends.
std::string_view LineEnding(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return {};
}

constexpr auto HexValue = platform::win32::HexDigitValue;

// How a round of decoding reads "+": a blank as the server reads a query's plain values, or
// kept, as it is inside a Base64 value (an alphabet letter there).
enum class Plus { Blank, Kept };

// One round of the server's reading: "+" is a blank (unless kept) and "%XX" the byte XX; a "%"
// without two hex digits stays. `changed` tells whether any "%XX" was decoded.
std::string DecodedOnce(std::string_view text, bool& changed, Plus plus = Plus::Blank) {
  changed = false;
  std::string decoded;
  decoded.reserve(text.size());
  const char* const special = plus == Plus::Blank ? "%+" : "%";
  for (std::size_t i = 0; i < text.size();) {
    // The bytes up to the next "%" (or "+") as they are, in one piece.
    const std::size_t next = std::min(text.find_first_of(special, i), text.size());
    decoded.append(text.substr(i, next - i));
    if (next == text.size()) break;
    i = next;
    int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 3;
      changed = true;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
      ++i;
    }
  }
  return decoded;
}

// A parameter name as the server sees it, decoded again until nothing changes, so that a
// name escaped twice is judged by what it ends as.
std::string DecodedName(std::string_view name) {
  std::string text(name);
  for (bool changed = true; changed;) text = DecodedOnce(text, changed);
  return text;
}

constexpr const char* kSecretWords[] = {"pwd", "password", "passwd", "session", "cookie", "szsdfhbsd", "canary"};

bool IsSecretParameter(std::string_view name) {
  const std::string decoded = DecodedName(name);
  for (const char* word : kSecretWords) {
    if (ContainsNoCase(decoded, word)) return true;
  }
  return false;
}

// A secret word with a "=" somewhere after it: the shape of "txtPwd=...", whatever stands
// between (so "/x?a=1;szSdfhbsd=K" and "a b szSdfhbsd = K" count alike).
bool HasSecretWordBeforeEquals(std::string_view text) {
  const std::size_t lastEquals = text.rfind('=');
  if (lastEquals == std::string_view::npos) return false;
  const std::string_view before = text.substr(0, lastEquals);
  for (const char* word : kSecretWords) {
    if (ContainsNoCase(before, word)) return true;
  }
  return false;
}

// The parameters whose value a request carries Base64-encoded: the document's address (URL),
// its file name (fn) and a converted page's relative path (WR340U1).
constexpr const char* kBase64Carriers[] = {"url", "fn", "wr340u1"};

// How many Base64 layers deep a secret is looked for: a carried address whose own query carries
// another Base64 address is judged through both. The bound keeps the work linear in practice.
constexpr int kBase64Depth = 2;

bool IsBase64Carrier(std::string_view name) {
  const std::string decoded = DecodedName(name);
  for (const char* carrier : kBase64Carriers) {
    if (EqualsNoCase(decoded, carrier)) return true;
  }
  return false;
}

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool HoldsNestedSecret(std::string_view value, int depth = kBase64Depth);

// A Base64 value as a query carries it, %XX-escaped any number of times ("+" a letter of the
// alphabet, never a blank): after each round of %XX decoding its bytes are decoded as the
// product decodes them (what is not of the alphabet is passed over, zero bytes are kept, so a
// secret behind a zero byte counts too) and judged as a nested value.
bool HoldsBase64Secret(std::string_view value, int depth) {
  std::string text(value);
  while (true) {
    std::string bytes;
    platform::text::DecodeBase64(text, bytes);
    if (HoldsNestedSecret(bytes, depth)) return true;
    bool changed = false;
    std::string next = DecodedOnce(text, changed, Plus::Kept);
    if (!changed) return false;
    text = std::move(next);
  }
}

// A value that is Base64's own form once %XX-decoded: letters of the alphabet, then nothing but
// "=" padding. Its plain text has no room for a "name=value" of its own (its "=" ends it), so
// only what it decodes to can carry a secret.
bool IsBase64Shaped(std::string_view value) {
  std::string text(value);
  for (bool changed = true; changed;) text = DecodedOnce(text, changed, Plus::Kept);
  const std::size_t last = text.find_last_not_of('=');
  if (last == std::string::npos) return true;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last) + 1, IsBase64Letter);
}

// The value of a Base64 carrier: a secret in what it decodes to, or, for a value that is not
// Base64's own form (a plain file name, an address sent unencoded), in its plain text.
bool CarriedValueHoldsSecret(std::string_view value) {
  return HoldsBase64Secret(value, kBase64Depth - 1) || (!IsBase64Shaped(value) && HoldsNestedSecret(value));
}

// "url=", "fn=" or "wr340u1=" inside a text (at its start or behind a character that is no
// letter or digit), each with the value behind it: Base64 letters and "%" escapes, then any "="
// padding. True when one of those values decodes to a secret.
bool HoldsCarriedSecret(std::string_view text, int depth) {
  if (text.find('=') == std::string_view::npos) return false;
  const ci_string_view folded = quodeck::AsCiView(text);
  for (const char* carrier : kBase64Carriers) {
    const std::string name = std::string(carrier) + "=";
    const ci_string_view wanted(name.data(), name.size());
    for (std::size_t at = folded.find(wanted); at != std::string_view::npos; at = folded.find(wanted, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0)) continue;
      const std::size_t start = at + name.size();
      std::size_t end = start;
      while (end < text.size() && (IsBase64Letter(text[end]) || text[end] == '%')) ++end;
      while (end < text.size() && text[end] == '=') ++end;
      if (end > start && HoldsBase64Secret(text.substr(start, end - start), depth)) return true;
    }
  }
  return false;
}

// A value that carries a secret parameter of its own: an address whose query holds one
// ("/x.htm?szSdfhbsd=K"), or a list of pairs that does ("a=1&txtPwd=p"), as it stands or after
// any number of decoding rounds (so "%2Fx.htm%3FszSdfhbsd%3DK" and escaped-twice forms count
// too, whichever number of rounds a reader of the nested address applies); or a nested address
// whose Base64 URL, fn or WR340U1 value decodes to one (up to `depth` Base64 layers).
bool HoldsNestedSecret(std::string_view value, int depth) {
  // Every round's text is judged; the rounds end with one that decoded no "%XX". A "+" is kept
  // as it came (a letter of a nested Base64 value): read as a blank it would make neither a
  // secret word nor a "=".
  std::string text(value);
  while (true) {
    if (HasSecretWordBeforeEquals(text)) return true;
    if (depth > 0 && HoldsCarriedSecret(text, depth - 1)) return true;
    bool changed = false;
    std::string next = DecodedOnce(text, changed, Plus::Kept);
    if (!changed) return false;
    text = std::move(next);
  }
}

// Bytes [begin, end) of a text that become one kRedactedText (an empty range inserts it).
struct Masked {
  std::size_t begin;
  std::size_t end;
};

// One "name=value" pair of a query or of a path segment, at `offset` in the whole text: its
// value is masked when the name is a secret's, when the name carries Base64 and the value
// decodes to a secret, or when the value nests one; a pair without "=" is judged whole.
void CollectPair(std::string_view pair, std::size_t offset, std::vector<Masked>& out) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) {
    if (HoldsNestedSecret(pair)) out.push_back({offset, offset + pair.size()});
    return;
  }
  const std::string_view name = pair.substr(0, equals);
  const std::string_view value = pair.substr(equals + 1);
  const bool secret = IsSecretParameter(name) ||
                      (IsBase64Carrier(name) ? CarriedValueHoldsSecret(value) : HoldsNestedSecret(value));
  if (secret) out.push_back({offset + equals + 1, offset + pair.size()});
}

void CollectQuery(std::string_view query, std::size_t offset, std::vector<Masked>& out) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    CollectPair(query.substr(start, end - start), offset + start, out);
    if (end == query.size()) break;
    start = end + 1;
  }
}

// An address's part before its query: each "/" segment's ";" parameters are pairs as a
// query's are; the segment's own text is masked whole when it nests a secret (an escaped query,
// "x.txt%3FUrlCanary%3DT").
void CollectPath(std::string_view path, std::vector<Masked>& out) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    bool first = true;
    for (std::size_t piece = start; piece <= end;) {
      std::size_t stop = path.find(';', piece);
      if (stop == std::string_view::npos || stop > end) stop = end;
      const std::string_view text = path.substr(piece, stop - piece);
      if (!first) {
        CollectPair(text, piece, out);
      } else if (HoldsNestedSecret(text)) {
        out.push_back({piece, stop});
      }
      first = false;
      piece = stop + 1;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
}

std::vector<Masked> UrlRanges(std::string_view url) {
  std::vector<Masked> ranges;
  const std::size_t query = url.find('?');
  CollectPath(url.substr(0, query), ranges);
  if (query != std::string_view::npos) CollectQuery(url.substr(query + 1), query + 1, ranges);
  return ranges;
}

// `text` with each range (in order, apart) replaced by kRedactedText.
std::string Applied(std::string_view text, const std::vector<Masked>& ranges) {
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  for (const Masked& range : ranges) {
    result.append(text.substr(at, range.begin - at));
    result += kRedactedText;
    at = range.end;
  }
  result.append(text.substr(at));
  return result;
}

bool IsFolded(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// A Referer header from its line at `start` on, with the folded lines that continue it: the
// address is their texts joined (the folds' blanks left out, so a name split over a fold is
// still read whole), masked as RedactSecretUrl masks it, and written back line by line, each
// line with its own leading blanks and ending. Returns where the next header begins.
std::size_t AppendReferer(std::string_view raw, std::size_t start, std::size_t colon, std::string& result) {
  struct Piece {
    std::string_view lead;  // "Referer:" or a folded line's blanks
    std::size_t from;       // where its text begins in the joined address
    std::string_view ending;
  };
  std::vector<Piece> pieces;
  std::string joined;
  std::size_t at = start;
  do {
    std::size_t end = raw.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    const std::string_view line = raw.substr(at, next - at);
    const std::string_view ending = LineEnding(line);
    const std::size_t textStart =
        pieces.empty() ? colon + 1 : std::min(line.find_first_not_of(" \t"), line.size() - ending.size());
    pieces.push_back({line.substr(0, textStart), joined.size(), ending});
    joined.append(line.substr(textStart, line.size() - ending.size() - textStart));
    at = next;
  } while (at < raw.size() && IsFolded(raw.substr(at, 1)));

  const std::vector<Masked> ranges = UrlRanges(joined);
  std::size_t range = 0;
  std::size_t coveredTo = 0;  // bytes before it that a range covers are left out
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    result.append(pieces[i].lead);
    const std::size_t to = i + 1 < pieces.size() ? pieces[i + 1].from : joined.size();
    for (std::size_t p = pieces[i].from; p < to; ++p) {
      for (; range < ranges.size() && ranges[range].begin == p; ++range) {
        result += kRedactedText;
        coveredTo = std::max(coveredTo, ranges[range].end);
      }
      if (p >= coveredTo) result += joined[p];
    }
    if (i + 1 == pieces.size()) {
      for (; range < ranges.size(); ++range) result += kRedactedText;  // empty ones at the end
    }
    result.append(pieces[i].ending);
  }
  return at;
}

}  // namespace

std::string RedactSecretHeaders(std::string_view rawHeaders) {
  std::string result;
  result.reserve(rawHeaders.size());
  bool secretValue = false;  // the line before carried (part of) a secret header's value
  std::size_t start = 0;
  while (start < rawHeaders.size()) {
    std::size_t end = rawHeaders.find('\n', start);
    std::size_t next = end == std::string_view::npos ? rawHeaders.size() : end + 1;
    std::string_view line = rawHeaders.substr(start, next - start);
    std::string_view ending = LineEnding(line);
    std::size_t colon = line.find(':');
    bool folded = IsFolded(line);
    if (folded && secretValue) {
      // A folded continuation belongs to the header above it: its blanks stay, its text goes.
      result.append(line.substr(0, line.find_first_not_of(" \t")));
      result += kRedactedText;
      result += ending;
    } else if (colon != std::string_view::npos && (EqualsNoCase(Trim(line.substr(0, colon)), "referer") ||
                                                   EqualsNoCase(Trim(line.substr(0, colon)), "http_referer"))) {
      next = AppendReferer(rawHeaders, start, colon, result);
      secretValue = false;
    } else if (colon != std::string_view::npos && IsSecretHeader(line.substr(0, colon))) {
      result.append(line.substr(0, colon + 1));
      result += ' ';
      result += kRedactedText;
      result += ending;
      secretValue = true;
    } else {
      result.append(line);
      if (!folded) secretValue = false;
    }
    start = next;
  }
  return result;
}

std::string RedactSecretParameters(std::string_view query) {
  std::vector<Masked> ranges;
  CollectQuery(query, 0, ranges);
  return Applied(query, ranges);
}

std::string RedactSecretUrl(std::string_view url) { return Applied(url, UrlRanges(url)); }

std::string RedactSecretBase64(std::string_view value) {
  return CarriedValueHoldsSecret(value) ? std::string(kRedactedText) : std::string(value);
}
