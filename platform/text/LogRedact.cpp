#include "platform/text/LogRedact.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/text/Base64.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Hex.h"

namespace {

// The bytes this thread's masking has looked at (RedactSecretBytesLookedAt): each scan of a
// text adds its length, so that a test can hold the masker to a fixed multiple of its input.
thread_local std::uint64_t tLookedAt = 0;

void Look(std::size_t bytes) { tLookedAt += bytes; }

// The work one masking may do: kBudgetPerByte bytes looked at for each byte of its input (and of
// kBudgetFloor more, for the fixed costs of a short one). Ordinary texts, and every shape but
// those built to cost, take a small part of it; a value still being judged when it is spent counts
// as a secret (masked whole), so that no input costs more, however it nests its layers and escapes.
constexpr std::uint64_t kBudgetPerByte = 256;
constexpr std::uint64_t kBudgetFloor = 256;
thread_local std::uint64_t tBudgetEnd = UINT64_MAX;
thread_local int tMaskings = 0;  // maskings under way on this thread: the outermost one sets the budget

class Budget {
 public:
  explicit Budget(std::size_t inputSize) {
    if (tMaskings++ == 0) tBudgetEnd = tLookedAt + kBudgetPerByte * (inputSize + kBudgetFloor);
  }
  ~Budget() {
    if (--tMaskings == 0) tBudgetEnd = UINT64_MAX;
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
};

bool BudgetSpent() { return tLookedAt > tBudgetEnd; }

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
  Look(text.size());
  changed = false;
  std::string decoded;
  decoded.reserve(text.size());
  const std::string_view special = plus == Plus::Blank ? "%+" : "%";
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

// How many rounds of "%XX" decoding a text gets: a reader who decodes more often than this
// is not credited; a text that still changes after them is judged to hold a secret (it is
// masked whole), so that no escape depth hides one and hostile input costs a few passes only.
constexpr int kMaxRounds = 8;

// `text` decoded round after round (DecodedOnce) until a round changes nothing, at most
// kMaxRounds rounds; false, with the text as those rounds left it, when one more would still
// change it.
bool DecodedFully(std::string& text, Plus plus) {
  for (int round = 0; round < kMaxRounds; ++round) {
    bool changed = false;
    std::string next = DecodedOnce(text, changed, plus);
    if (!changed) return true;
    text = std::move(next);
  }
  bool changed = false;
  DecodedOnce(text, changed, plus);
  return !changed;
}

// A parameter name as the server sees it, decoded again until nothing changes, so that a
// name escaped twice is judged by what it ends as. `whole` is false for a name escaped more
// often than kMaxRounds.
std::string DecodedName(std::string_view name, bool& whole) {
  std::string text(name);
  whole = DecodedFully(text, Plus::Blank);
  return text;
}

// Words that make a name a secret's wherever they stand in it ("txtPwd", "ASP.NET_SessionId").
constexpr std::string_view kSecretWords[] = {"pwd", "password", "passwd", "session", "cookie", "szsdfhbsd", "canary"};

// Names web addresses carry their secrets under ("access_token", "X-Amz-Signature", "apiKey"):
// a secret's only as a word of the name of their own, so that "design", "passage" or "tokens"
// stay harmless. "token" covers access_token, id_token and refresh_token, "secret" client_secret.
constexpr std::string_view kSecretNameWords[] = {"token", "api_key",   "apikey", "secret",
                                                 "pass",  "signature", "sig",    "credential"};

bool IsAsciiLetterOrDigit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `at` in `text` lies between two words: the text's edge, a character that is no letter
// or digit on either side, or a lower-case letter followed by an upper-case one ("accessToken").
bool IsWordBoundary(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return true;
  const char before = text[at - 1];
  const char after = text[at];
  if (!IsAsciiLetterOrDigit(before) || !IsAsciiLetterOrDigit(after)) return true;
  return std::islower(static_cast<unsigned char>(before)) != 0 && std::isupper(static_cast<unsigned char>(after)) != 0;
}

// Calls `visit(at, length)` for each secret word in `text` (any case): each of kSecretWords, and
// each of kSecretNameWords that stands as a word of its own; stops, returning true, when `visit`
// does. Every word is looked for once over the text.
template <typename Visit>
bool ForEachSecretWord(std::string_view text, Visit visit) {
  const ci_string_view folded = quodeck::AsCiView(text);
  for (const std::string_view word : kSecretWords) {
    Look(text.size());
    const ci_string_view wanted(word.data(), word.size());
    for (std::size_t at = folded.find(wanted); at != ci_string_view::npos; at = folded.find(wanted, at + 1)) {
      if (visit(at, word.size())) return true;
    }
  }
  for (const std::string_view word : kSecretNameWords) {
    Look(text.size());
    const ci_string_view wanted(word.data(), word.size());
    for (std::size_t at = folded.find(wanted); at != ci_string_view::npos; at = folded.find(wanted, at + 1)) {
      if (!IsWordBoundary(text, at) || !IsWordBoundary(text, at + word.size())) continue;
      if (visit(at, word.size())) return true;
    }
  }
  return false;
}

bool HasSecretWord(std::string_view text) {
  return ForEachSecretWord(text, [](std::size_t, std::size_t) { return true; });
}

bool IsSecretParameter(std::string_view name) {
  bool whole = false;
  const std::string decoded = DecodedName(name, whole);
  return !whole || HasSecretWord(decoded);
}

// A secret word with a "=" somewhere after it: the shape of "txtPwd=...", whatever stands
// between (so "/x?a=1;szSdfhbsd=K" and "a b szSdfhbsd = K" count alike).
bool HasSecretWordBeforeEquals(std::string_view text) {
  Look(text.size());
  const std::size_t lastEquals = text.rfind('=');
  if (lastEquals == std::string_view::npos) return false;
  return HasSecretWord(text.substr(0, lastEquals));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameLetter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// A JSON (or script) member under a secret's name: the word inside a quoted name, then the
// quote (a "\" before it too, as an escaped JSON text writes it), blanks, ":" and a value
// ({"canary":"T"}, {'X-OWA-Canary': 'T'}). A secret word followed by ":" without a quote
// ("Cookie: none") is prose, not a member; a member whose value is kRedactedText, or whose
// value is not in the text, holds nothing. `onValue(p)` is called with where each value that
// holds something starts (p < text.size()); it returns true to stop, and so does this then.
// The words are taken in the order of where their names' letters end; a run of name letters is
// walked once however many words lie in it ("pwdpwdpwd..."), and each member once whichever words
// name it, so that the cost stays linear in the text. Values are reported in text order.
template <typename OnValue>
bool ForEachJsonSecretValue(std::string_view text, OnValue onValue) {
  Look(text.size());
  if (text.find(':') == std::string_view::npos || text.find_first_of("\"'") == std::string_view::npos) return false;
  std::vector<std::size_t> wordEnds;
  ForEachSecretWord(text, [&](std::size_t at, std::size_t length) {
    wordEnds.push_back(at + length);
    return false;
  });
  std::sort(wordEnds.begin(), wordEnds.end());
  std::size_t runFrom = 0;
  std::size_t runTo = 0;  // a run of name letters walked already: [runFrom, runTo)
  bool walked = false;
  std::size_t lastName = std::string_view::npos;  // where the last member's name ended
  for (const std::size_t wordEnd : wordEnds) {
    std::size_t p = wordEnd;
    if (walked && p >= runFrom && p <= runTo) {
      p = runTo;
    } else {
      while (p < text.size() && IsNameLetter(text[p])) ++p;
      Look(p - wordEnd);
      runFrom = wordEnd;
      runTo = p;
      walked = true;
    }
    if (p == lastName) continue;  // the same member, named by another word
    lastName = p;
    const std::size_t nameEnd = p;
    if (p < text.size() && text[p] == '\\') ++p;
    if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) continue;
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    if (p >= text.size() || text[p] != ':') {
      Look(p - nameEnd);
      continue;
    }
    ++p;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
    Look(p - nameEnd);
    if (p >= text.size() || text.substr(p).starts_with(kRedactedText)) continue;  // none, or masked already
    if (onValue(p)) return true;
  }
  return false;
}

bool HasJsonSecret(std::string_view text) {
  return ForEachJsonSecretValue(text, [](std::size_t) { return true; });
}

// Where an address's password lies: after "//" the authority runs to the first "/", "?", "#",
// "\" or blank; when it holds "@", the user part before the last "@" and, in it, a ":" with
// the password behind it. {begin, end} of the password in `text` (an empty password too), or
// {npos, npos} when the authority at `slashes` (the index of "//") carries none.
std::pair<std::size_t, std::size_t> PasswordAt(std::string_view text, std::size_t slashes) {
  constexpr std::pair<std::size_t, std::size_t> none{std::string_view::npos, std::string_view::npos};
  const std::size_t begin = slashes + 2;
  std::size_t end = begin;
  while (end < text.size() && std::string_view("/?#\\ \t\r\n").find(text[end]) == std::string_view::npos) ++end;
  Look(end - begin);
  const std::string_view authority = text.substr(begin, end - begin);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return none;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return none;
  return {begin + colon + 1, begin + at};
}

// An address with a password in its user part ("http://alice:pw@host/...").
bool HasAddressPassword(std::string_view text) {
  Look(text.size());
  for (std::size_t at = text.find("//"); at != std::string_view::npos; at = text.find("//", at + 1)) {
    if (PasswordAt(text, at).first != std::string_view::npos) return true;
  }
  return false;
}

// What one text (no decoding) shows of a secret: a secret pair, a JSON member under a secret's
// name or an address's password.
bool HasSecretShape(std::string_view text) {
  return HasSecretWordBeforeEquals(text) || HasJsonSecret(text) || HasAddressPassword(text);
}

// The parameters whose value a request carries Base64-encoded: the document's address (URL),
// its file name (fn), a converted page's relative path (WR340U1) and an Exchange attachment's
// id (aid), which a crafted view may fill with an address.
constexpr const char* kBase64Carriers[] = {"url", "fn", "wr340u1", "aid"};

// How many layers deep a secret is looked for: a Base64 value that decodes to Base64 text again,
// or a carried address whose own query carries another Base64 value, each take one. Below the
// first layer a text gets at most kInnerRounds rounds of "%XX" decoding (and is masked when it
// still changes after them, as a text at the first layer after kMaxRounds). The bounds keep
// hostile input from costing more than a few passes over it.
constexpr int kLayers = 4;
constexpr int kInnerRounds = 4;

bool IsBase64Carrier(std::string_view name) {
  bool whole = false;
  const std::string decoded = DecodedName(name, whole);
  for (const char* carrier : kBase64Carriers) {
    if (EqualsNoCase(decoded, carrier)) return true;
  }
  return false;
}

// A letter of either Base64 alphabet: the standard one and the URL-safe one ("-", "_").
bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// Text a Base64 reader would take for another layer: letters of either alphabet, "=" padding,
// "%" escapes and line breaks or blanks, with at least four letters.
bool IsBase64Text(std::string_view bytes) {
  Look(bytes.size());
  std::size_t letters = 0;
  for (char c : bytes) {
    if (IsBase64Letter(c)) {
      ++letters;
    } else if (c != '=' && c != '%' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return letters >= 4;
}

bool HoldsNestedSecret(std::string_view value, int layers = kLayers, int rounds = kMaxRounds);

// The bytes of a Base64 text read in either alphabet, passing over what is not a letter (zero
// bytes kept); with `plusIsBlank`, a "+" is passed over too, as a reader does that takes an
// inserted "+" for a form's blank.
std::string DecodedBase64(std::string_view text, bool plusIsBlank) {
  Look(text.size());
  std::string bytes;
  if (!plusIsBlank) {
    platform::text::DecodeBase64(text, bytes, platform::text::Base64Others::Skip,
                                 platform::text::Base64Alphabet::Either);
    return bytes;
  }
  std::string letters(text);
  letters.erase(std::remove(letters.begin(), letters.end(), '+'), letters.end());
  platform::text::DecodeBase64(letters, bytes, platform::text::Base64Others::Skip,
                               platform::text::Base64Alphabet::Either);
  return bytes;
}

// Bytes a person would read as text: at least three in four of them printable ASCII, blanks or
// line breaks (an address with a zero byte or a non-ASCII letter in it still is).
bool IsMostlyText(std::string_view bytes) {
  Look(bytes.size());
  std::size_t text = 0;
  for (char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u < 0x7F) || u == '\t' || u == '\r' || u == '\n') ++text;
  }
  return text * 4 >= bytes.size() * 3;
}

// A Base64 value as a query carries it, %XX-escaped any number of times ("+" a letter of the
// alphabet, never a blank): after each round of %XX decoding its bytes are decoded in either
// alphabet (with a "+" read as a letter, and, when the value holds one, as an inserted blank;
// what is not of the alphabet is passed over, zero bytes are kept, so a secret behind a zero
// byte counts too) and judged as a nested value; bytes that are Base64 text again are read as
// the next layer. `rounds` bounds the rounds: a value that still changes after them holds a
// secret (masked whole).
bool HoldsBase64Secret(std::string_view value, int layers, int rounds = kMaxRounds) {
  // A value a layer below the last one read: when it reads as Base64, it goes unread.
  if (layers < 0) return IsBase64Text(value);
  std::string text(value);
  for (int round = 0;; ++round) {
    if (BudgetSpent()) return true;
    for (const bool plusIsBlank : {false, true}) {
      if (plusIsBlank && text.find('+') == std::string::npos) continue;
      const std::string bytes = DecodedBase64(text, plusIsBlank);
      // Read past a "+" that is a letter, a value gives bytes of no meaning: they are judged only
      // when they are text, so that chance bytes do not mask a harmless value.
      if (plusIsBlank && !IsMostlyText(bytes)) continue;
      if (HoldsNestedSecret(bytes, layers, kInnerRounds)) return true;
      if (IsBase64Text(bytes)) {
        // Base64 text still at the last layer read: what it decodes to is not known, so it goes.
        if (layers == 0) return true;
        if (HoldsBase64Secret(bytes, layers - 1, kInnerRounds)) return true;
      }
    }
    if (text.find('%') == std::string::npos) return false;  // no escape: a further round changes nothing
    bool changed = false;
    std::string next = DecodedOnce(text, changed, Plus::Kept);
    if (!changed) return false;
    if (round == rounds) return true;  // still escaped after every round a reader is credited with
    text = std::move(next);
  }
}

// A value that is Base64's own form once %XX-decoded: letters of either alphabet, then nothing
// but "=" padding. Its plain text has no room for a "name=value" of its own (its "=" ends it),
// so only what it decodes to can carry a secret.
bool IsBase64Shaped(std::string_view value) {
  std::string text(value);
  if (!DecodedFully(text, Plus::Kept)) return false;  // its plain text is judged: masked
  Look(text.size());
  const std::size_t last = text.find_last_not_of('=');
  if (last == std::string::npos) return true;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last) + 1, IsBase64Letter);
}

// The value of a Base64 carrier: a secret in what it decodes to, or, for a value that is not
// Base64's own form (a plain file name, an address sent unencoded), in its plain text.
bool CarriedValueHoldsSecret(std::string_view value) {
  return HoldsBase64Secret(value, kLayers - 1) || (!IsBase64Shaped(value) && HoldsNestedSecret(value));
}

// Any other value (or an address's path segment, such as a decoded file name): a secret nested in
// it as it stands, or, when it reads as Base64 text ("u=", "data=" holding '{"password":...}'), in
// what it decodes to, judged as a carried value is.
bool HoldsNestedOrBase64Secret(std::string_view value) {
  return HoldsNestedSecret(value) || (IsBase64Text(value) && HoldsBase64Secret(value, kLayers - 1));
}

// The extent of a carried value that starts at `start` of a free text: Base64 letters and "%"
// escapes, then any "=" padding. `first` ends at the first character that is none of these;
// `joined` runs on over single blanks to further pieces made of these alone (a value a reader
// split, or a "+" a form reading turned into a blank).
struct CarriedExtent {
  std::size_t first;
  std::size_t joined;
};

CarriedExtent CarriedValueExtent(std::string_view text, std::size_t start) {
  auto run = [&](std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && (IsBase64Letter(text[end]) || text[end] == '%')) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    Look(end - from + 1);
    return end;
  };
  CarriedExtent extent{run(start), 0};
  extent.joined = extent.first;
  while (extent.joined > start && extent.joined + 1 < text.size() && text[extent.joined] == ' ' &&
         text[extent.joined - 1] != '=') {
    const std::size_t next = run(extent.joined + 1);
    const bool whole = next < text.size() ? IsBlank(text[next]) : true;
    if (next == extent.joined + 1 || !whole) break;
    extent.joined = next;
  }
  return extent;
}

// Each "url=", "fn=", "wr340u1=" or "aid=" inside a text (at its start or behind a character
// that is no letter or digit): `visit(name end, extent)` until it returns true; true then.
template <class Visit>
bool ForEachCarriedValue(std::string_view text, Visit visit) {
  Look(text.size() * std::size(kBase64Carriers));
  if (text.find('=') == std::string_view::npos) return false;
  const ci_string_view folded = quodeck::AsCiView(text);
  for (const char* carrier : kBase64Carriers) {
    const std::string name = std::string(carrier) + "=";
    const ci_string_view wanted(name.data(), name.size());
    for (std::size_t at = folded.find(wanted); at != std::string_view::npos; at = folded.find(wanted, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0)) continue;
      const std::size_t start = at + name.size();
      if (visit(start, CarriedValueExtent(text, start))) return true;
    }
  }
  return false;
}

// True when one of the carried values inside `text` (as it stands, or joined over blanks)
// decodes to a secret.
bool HoldsCarriedSecret(std::string_view text, int layers) {
  return ForEachCarriedValue(text, [&](std::size_t start, CarriedExtent extent) {
    if (extent.first > start && HoldsBase64Secret(text.substr(start, extent.first - start), layers, kInnerRounds)) {
      return true;
    }
    return extent.joined > extent.first &&
           HoldsBase64Secret(text.substr(start, extent.joined - start), layers, kInnerRounds);
  });
}

// A value that carries a secret of its own: a secret pair ("/x.htm?szSdfhbsd=K", "a=1&txtPwd=p"),
// a JSON member under a secret's name or an address with a password, as it stands or after
// decoding rounds (so "%2Fx.htm%3FszSdfhbsd%3DK" and escaped-twice forms count too, whichever
// number of rounds a reader of the nested address applies; `rounds` bounds them, and a value
// that still changes after them counts as a secret); or a nested
// address whose Base64 URL, fn, WR340U1 or aid value decodes to one (`layers` deep).
bool HoldsNestedSecret(std::string_view value, int layers, int rounds) {
  // Every round's text is judged; the rounds end with one that decoded no "%XX". A "+" is kept
  // as it came (a letter of a nested Base64 value): read as a blank it would make neither a
  // secret word nor a "=".
  std::string text(value);
  for (int round = 0;; ++round) {
    if (BudgetSpent()) return true;
    if (HasSecretShape(text)) return true;
    if (HoldsCarriedSecret(text, layers - 1)) return true;
    if (text.find('%') == std::string::npos) return false;  // no escape: a further round changes nothing
    bool changed = false;
    std::string next = DecodedOnce(text, changed, Plus::Kept);
    if (!changed) return false;
    if (round == rounds) return true;  // still escaped after every round a reader is credited with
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
// decodes to a secret, or when the value nests one; a pair without "=", or whose name itself
// holds a secret ("a%3D1%26passwd%3DS=x"), is masked whole.
void CollectPair(std::string_view pair, std::size_t offset, std::vector<Masked>& out) {
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) {
    if (HoldsNestedSecret(pair)) out.push_back({offset, offset + pair.size()});
    return;
  }
  const std::string_view name = pair.substr(0, equals);
  const std::string_view value = pair.substr(equals + 1);
  if (HoldsNestedSecret(name)) {
    out.push_back({offset, offset + pair.size()});
    return;
  }
  const bool secret = IsSecretParameter(name) ||
                      (IsBase64Carrier(name) ? CarriedValueHoldsSecret(value) : HoldsNestedOrBase64Secret(value));
  if (secret) out.push_back({offset + equals + 1, offset + pair.size()});
}

void CollectQuery(std::string_view query, std::size_t offset, std::vector<Masked>& out) {
  Look(query.size());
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
  Look(path.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    bool first = true;
    const std::string_view segment = path.substr(0, end);  // ";" is looked for inside the segment only
    for (std::size_t piece = start; piece <= end;) {
      std::size_t stop = segment.find(';', piece);
      if (stop == std::string_view::npos) stop = end;
      const std::string_view text = path.substr(piece, stop - piece);
      if (!first) {
        CollectPair(text, piece, out);
      } else if (HoldsNestedOrBase64Secret(text)) {
        out.push_back({piece, stop});
      }
      first = false;
      piece = stop + 1;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
}

// `ranges` in order, a range that begins inside the one before joined to it, so that each
// masked stretch gets one kRedactedText.
std::vector<Masked> Merged(std::vector<Masked> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const Masked& a, const Masked& b) { return a.begin < b.begin; });
  std::vector<Masked> merged;
  for (const Masked& range : ranges) {
    if (!merged.empty() && range.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// `text` with each range replaced by kRedactedText (an empty range inserts it).
std::string Applied(std::string_view text, const std::vector<Masked>& unordered) {
  Look(text.size());
  const std::vector<Masked> ranges = Merged(unordered);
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

std::vector<Masked> UrlRanges(std::string_view url) {
  std::vector<Masked> ranges;
  // A text that is Base64 as a whole (a decoded file name still in Base64, whose "/" are letters
  // of the alphabet, not the ends of segments) goes whole when it decodes to a secret.
  if (IsBase64Text(url) && HoldsBase64Secret(url, kLayers - 1)) {
    ranges.push_back({0, url.size()});
    return ranges;
  }
  const std::size_t query = url.find('?');
  const std::string_view beforeQuery = url.substr(0, query);
  // The password of the address's user part ("http://alice:pw@host"), and of any address
  // further on in the path ("/go//bob:pw@h/x"): each "//" before the query opens an authority.
  for (std::size_t slashes = beforeQuery.find("//"); slashes != std::string_view::npos;
       slashes = beforeQuery.find("//", slashes + 1)) {
    const auto [begin, end] = PasswordAt(beforeQuery, slashes);
    if (begin != std::string_view::npos) ranges.push_back({begin, end});
  }
  CollectPath(beforeQuery, ranges);
  if (query != std::string_view::npos) CollectQuery(url.substr(query + 1), query + 1, ranges);
  return Merged(std::move(ranges));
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
  Look(raw.size() - start);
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

// The values of JSON members under a secret's name in a free text ({"canary": "T"}): a quoted
// value to its closing quote, and on to the next ",", "}", "]" or blank (all of an unquoted
// one); a value that is kRedactedText already stays.
void CollectJsonValues(std::string_view text, std::vector<Masked>& out) {
  constexpr std::string_view kAfterValue = ",}] \t\r\n";
  // Where the next delimiter at or after each place lies, found once from the end: values that
  // lie inside one another ('{"canary":{"canary":...') do not walk the same bytes again.
  std::vector<std::size_t> nextDelimiter;
  auto delimiterFrom = [&](std::size_t at) -> std::size_t {
    if (nextDelimiter.empty()) {
      Look(text.size());
      nextDelimiter.resize(text.size() + 1);
      nextDelimiter[text.size()] = text.size();
      for (std::size_t i = text.size(); i-- > 0;) {
        nextDelimiter[i] = kAfterValue.find(text[i]) != std::string_view::npos ? i : nextDelimiter[i + 1];
      }
    }
    return nextDelimiter[std::min(at, text.size())];
  };
  // A quoted value's closing quote: values come in text order, and no value's opening quote can
  // be passed over as escaped (a ":" or a blank stands before it), so the walk to the closing
  // quote of one kind of quote never goes past the next value that opens with it.
  ForEachJsonSecretValue(text, [&](std::size_t p) {
    std::size_t end = p;
    if (text[p] == '"' || text[p] == '\'') {
      const char quote = text[p];
      for (end = p + 1; end < text.size() && text[end] != quote; ++end) {
        if (text[end] == '\\') ++end;
      }
      Look(end - p);
      end = std::min(end + 1, text.size());
    }
    // What sticks to the value (or is all of it, unquoted) belongs to it.
    end = delimiterFrom(end);
    if (end > p) out.push_back({p, end});
    return false;
  });
}

// One blank-separated piece of a free text: its Base64 part (the piece without the quotes and
// punctuation around it) goes when it decodes to a secret; an address (it holds "//" or "?",
// or starts with "/") is masked as RedactSecretUrl masks it, pairs ("a=1&b=2") as
// RedactSecretParameters does; any other piece goes whole when it nests a secret.
std::string MaskedPiece(std::string_view piece) {
  constexpr std::string_view kAround = "\"'()[]{}<>,.;:!";
  const std::size_t begin = piece.find_first_not_of(kAround);
  if (begin != std::string_view::npos) {
    const std::size_t end = piece.find_last_not_of(kAround) + 1;
    const std::string_view core = piece.substr(begin, end - begin);
    if (core.size() >= 4 && IsBase64Shaped(core) && HoldsBase64Secret(core, kLayers - 1)) {
      return std::string(piece.substr(0, begin)) + kRedactedText + std::string(piece.substr(end));
    }
  }
  if (piece.find("//") != std::string_view::npos || piece.find('?') != std::string_view::npos || piece.front() == '/') {
    return RedactSecretUrl(piece);
  }
  if (piece.find('=') != std::string_view::npos) return RedactSecretParameters(piece);
  return HoldsNestedSecret(piece) ? std::string(kRedactedText) : std::string(piece);
}

}  // namespace

std::string RedactSecretHeaders(std::string_view rawHeaders) {
  const Budget budget(rawHeaders.size());
  Look(rawHeaders.size());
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
  const Budget budget(query.size());
  std::vector<Masked> ranges;
  CollectQuery(query, 0, ranges);
  return Applied(query, ranges);
}

std::string RedactSecretUrl(std::string_view url) {
  const Budget budget(url.size());
  return Applied(url, UrlRanges(url));
}

std::string RedactSecretBase64(std::string_view value) {
  const Budget budget(value.size());
  return CarriedValueHoldsSecret(value) ? std::string(kRedactedText) : std::string(value);
}

namespace {

std::string MaskedTextOnce(std::string_view text) {
  const Budget budget(text.size());
  // Header lines first: a block of them keeps its names.
  const std::string headers = RedactSecretHeaders(text);
  // Carried Base64 values anywhere in the text, which may run over blanks, and JSON members.
  std::vector<Masked> ranges;
  // A masked value goes on to the next blank or delimiter: what sticks to it belongs to it.
  const std::string_view view(headers);
  // The carried values come in text order: a walk that starts inside the last one's walk ends
  // where that one did.
  std::size_t walkFrom = 0;
  std::size_t walkTo = 0;
  bool walked = false;
  auto toDelimiter = [&](std::size_t end) {
    if (walked && end >= walkFrom && end <= walkTo) return walkTo;
    walkFrom = end;
    while (end < view.size() && !IsBlank(view[end]) &&
           std::string_view("&;,)]}\"'<>").find(view[end]) == std::string_view::npos) {
      ++end;
    }
    Look(end - walkFrom);
    walkTo = end;
    walked = true;
    return end;
  };
  ForEachCarriedValue(headers, [&](std::size_t start, CarriedExtent extent) {
    if (extent.joined > extent.first && CarriedValueHoldsSecret(view.substr(start, extent.joined - start))) {
      ranges.push_back({start, toDelimiter(extent.joined)});
    } else if (extent.first > start && CarriedValueHoldsSecret(view.substr(start, extent.first - start))) {
      ranges.push_back({start, toDelimiter(extent.first)});
    }
    return false;
  });
  CollectJsonValues(headers, ranges);
  const std::string carried = Applied(headers, ranges);
  // Then each blank-separated piece.
  std::string result;
  result.reserve(carried.size());
  std::size_t at = 0;
  while (at < carried.size()) {
    const std::size_t begin = at;
    while (at < carried.size() && IsBlank(carried[at])) ++at;
    result.append(carried, begin, at - begin);
    const std::size_t start = at;
    while (at < carried.size() && !IsBlank(carried[at])) ++at;
    if (at > start) result += MaskedPiece(std::string_view(carried).substr(start, at - start));
  }
  return result;
}

}  // namespace

std::string RedactSecretText(std::string_view text) {
  // The stages read a value to different ends (a path's ";" parameter ends at "/", a pair at
  // "&"), so a masked text could still give a stage more to mask; the passes go on until one
  // changes nothing, so that masking a masked text changes nothing. A pass that changes the text
  // shortens it or puts one mask where there was text; a few passes settle every text.
  constexpr int kPasses = 4;
  std::string masked = MaskedTextOnce(text);
  if (masked == text) return masked;  // nothing to mask: a further pass would find nothing either
  for (int pass = 1; pass < kPasses; ++pass) {
    std::string again = MaskedTextOnce(masked);
    if (again == masked) break;
    masked = std::move(again);
  }
  return masked;
}

std::uint64_t RedactSecretBytesLookedAt() noexcept { return tLookedAt; }
