#include "platform/text/LogRedact.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/text/Base64.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Hex.h"

namespace platform::text {

namespace {

using quodeck::EqualsNoCase;

// The bytes this thread's masking has looked at (MaskBytesLookedAt): each scan of a text adds its
// length, so that a test can hold the masker to a fixed multiple of its input.
thread_local std::uint64_t tLookedAt = 0;

void Look(std::size_t bytes) { tLookedAt += bytes; }

// The work one judged unit may do: kBudgetPerByte bytes looked at for each of its bytes (and of
// kBudgetFloor more, for the fixed costs of a short one). Ordinary values take a small part of it;
// a value still being judged when it is spent counts as a secret (masked whole), so that no input
// costs more, however it nests its layers and escapes. The budget is the unit's own, never shared
// with its neighbours: the verdict on a unit depends on its bytes alone, so a masked text's
// unmasked units are judged again exactly as before, and past the budget too masking twice
// changes nothing.
constexpr std::uint64_t kBudgetPerByte = 256;
constexpr std::uint64_t kBudgetFloor = 16;
thread_local std::uint64_t tBudgetEnd = UINT64_MAX;

// The budget of one judged unit, for as long as it is judged. Units are judged one at a time: the
// splitting of a text into units runs with no budget, and a judgement judges no unit of its own.
class UnitBudget {
 public:
  explicit UnitBudget(std::size_t unitSize) : outermost_(tBudgetEnd == UINT64_MAX) {
    if (outermost_) tBudgetEnd = tLookedAt + kBudgetPerByte * (unitSize + kBudgetFloor);
  }
  ~UnitBudget() {
    if (outermost_) tBudgetEnd = UINT64_MAX;
  }
  UnitBudget(const UnitBudget&) = delete;
  UnitBudget& operator=(const UnitBudget&) = delete;

 private:
  bool outermost_;
};

bool BudgetSpent() { return tLookedAt > tBudgetEnd; }

constexpr std::string_view kMask = kRedactedText;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool NamedIn(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& known : names) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
}

// "\r\n", "\n" or nothing, as the line ends.
std::string_view LineEnding(std::string_view line) {
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") return "\r\n";
  if (!line.empty() && line.back() == '\n') return "\n";
  return {};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsFolded(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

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
// Below the first Base64 layer a text gets kInnerRounds.
constexpr int kMaxRounds = 8;
constexpr int kInnerRounds = 4;

// How many Base64 layers below a value are read through: a layer deeper than that which still
// decodes to text is not read but masked (see HoldsBase64Within).
constexpr int kLayers = 4;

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

bool IsNameLetter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// A letter of either Base64 alphabet: the standard one and the URL-safe one ("-", "_").
bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// What a run of Base64 is made of: letters of either alphabet and "%" escapes of them.
bool IsRunCharacter(char c) { return IsBase64Letter(c) || c == '%'; }

// Text a Base64 reader would take as one value: letters of either alphabet, "=" padding, "%"
// escapes and line breaks or blanks, with at least four letters.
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

// The bytes of a Base64 text read in either alphabet, passing over what is not a letter (zero
// bytes kept); with `plusIsBlank`, a "+" is passed over too, as a reader does that takes an
// inserted "+" for a form's blank.
std::string DecodedBase64(std::string_view text, bool plusIsBlank) {
  Look(text.size());
  std::string bytes;
  if (!plusIsBlank) {
    DecodeBase64(text, bytes, Base64Others::Skip, Base64Alphabet::Either);
    return bytes;
  }
  std::string letters(text);
  letters.erase(std::remove(letters.begin(), letters.end(), '+'), letters.end());
  DecodeBase64(letters, bytes, Base64Others::Skip, Base64Alphabet::Either);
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

// How many bytes the Base64 letters of `text` before its first `stop` decode to.
std::size_t BytesBefore(std::string_view text, char stop) {
  const std::string_view before = text.substr(0, text.find(stop));
  Look(before.size());
  return static_cast<std::size_t>(std::count_if(before.begin(), before.end(), IsBase64Letter)) * 3 / 4;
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

// Where the run of Base64 that starts at `from` ends: its letters and "%" escapes, then any "="
// padding. `letters` gets the number of its letters.
std::size_t RunEnd(std::string_view text, std::size_t from, std::size_t& letters) {
  std::size_t end = from;
  letters = 0;
  while (end < text.size() && IsRunCharacter(text[end])) {
    if (text[end] != '%') ++letters;
    ++end;
  }
  while (end < text.size() && text[end] == '=') ++end;
  Look(end - from + 1);
  return end;
}

// Where a value whose run ends at `end` (not in "=" padding, and followed by a blank) ends when
// it is joined over single blanks to the pieces after it that are runs of Base64 alone (a value
// a reader split, or a "+" that a form's reading turned into a blank), each accepted by
// `joinable`; `end` itself when none is.
template <typename Joinable>
std::size_t JoinedEnd(std::string_view text, std::size_t end, Joinable joinable) {
  std::size_t joined = end;
  while (joined + 1 < text.size() && text[joined] == ' ' && text[joined - 1] != '=') {
    std::size_t letters = 0;
    const std::size_t next = RunEnd(text, joined + 1, letters);
    if (next == joined + 1 || (next < text.size() && !IsBlank(text[next]))) break;
    if (!joinable(text.substr(joined + 1, next - joined - 1))) break;
    joined = next;
  }
  return joined;
}

// Calls `visit(begin, end)` for each run of Base64 in `text` with at least four letters; for a run
// with a "/" also for each of its "/" parts with four letters (a "/" is a letter of the standard
// alphabet, and it ends a path's segment, which may carry the URL-safe one); and for a run that is a
// value (it follows a "=") also for the value joined over blanks (JoinedEnd). Stops, returning true,
// when `visit` does. Each byte is walked a bounded number of times.
template <typename Visit>
bool ForEachRun(std::string_view text, Visit visit) {
  Look(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!IsRunCharacter(text[i])) {
      ++i;
      continue;
    }
    std::size_t letters = 0;
    const std::size_t begin = i;
    const std::size_t end = RunEnd(text, begin, letters);
    if (letters >= 4 && visit(begin, end)) return true;
    const std::string_view run = text.substr(begin, end - begin);
    if (letters >= 4 && run.find('/') != std::string_view::npos) {
      for (std::size_t from = 0; from < run.size();) {
        const std::size_t slash = std::min(run.find('/', from), run.size());
        Look(slash - from + 1);
        if (slash - from >= 4 && slash - from < run.size() && visit(begin + from, begin + slash)) return true;
        from = slash + 1;
      }
    }
    if (begin > 0 && text[begin - 1] == '=' && end > begin) {
      const std::size_t joined = JoinedEnd(text, end, [](std::string_view) { return true; });
      if (joined > end && visit(begin, joined)) return true;
    }
    i = end;
  }
  return false;
}

// Bytes [begin, end) of a text that become one kRedactedText (an empty range inserts it).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// `spans` in order, a span that begins inside the one before joined to it, so that each masked
// stretch gets one kRedactedText.
std::vector<Span> Merged(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// `text` with each span replaced by kRedactedText (an empty span inserts it).
std::string Applied(std::string_view text, const std::vector<Span>& unordered) {
  Look(text.size());
  const std::vector<Span> spans = Merged(unordered);
  std::string result;
  result.reserve(text.size());
  std::size_t at = 0;
  for (const Span& span : spans) {
    result.append(text.substr(at, span.begin - at));
    result += kMask;
    at = span.end;
  }
  result.append(text.substr(at));
  return result;
}

// The readings of one set of rules. The Collect functions split a text into its units and add
// the spans of those that are masked; the judgements (ValueHolds, CarriedHolds, ForcedHolds) each
// judge one unit at its own budget.
class Reader {
 public:
  explicit Reader(const MaskRules& rules) : rules_(rules) {}

  std::string HeadersMasked(std::string_view raw, bool prose) const;
  std::vector<Span> AddressSpans(std::string_view url) const;
  void CollectQuery(std::string_view query, std::size_t offset, std::vector<Span>& out) const;
  bool CarriedHolds(std::string_view value) const;

 private:
  // ---- judgements of a unit
  bool ValueHolds(std::string_view value) const;
  bool ForcedHolds(std::string_view value) const;

  bool IsSecretName(std::string_view name) const;
  bool IsCarrier(std::string_view name) const;

  template <typename Visit>
  bool ForEachSecretWord(std::string_view text, Visit visit) const;
  bool HasSecretWord(std::string_view text) const;
  bool HasSecretWordBeforeEquals(std::string_view text) const;
  template <typename OnValue>
  bool ForEachJsonSecretValue(std::string_view text, OnValue onValue) const;
  bool HasSecretShape(std::string_view text) const;
  bool Holds(std::string_view value, int layers, int rounds) const;
  bool HoldsBase64Within(std::string_view text, int layers) const;
  bool HoldsDecoded(std::string_view base64, int layers) const;
  bool HoldsForced(std::string_view value, int layers) const;

  // ---- the readings
  void CollectPair(std::string_view pair, std::size_t offset, std::vector<Span>& out) const;
  void CollectSegment(std::string_view segment, std::size_t offset, std::vector<Span>& out) const;
  void CollectAuthority(std::string_view segment, std::size_t offset, std::vector<Span>& out) const;
  void CollectPath(std::string_view path, std::vector<Span>& out) const;
  std::size_t AppendAddressHeader(std::string_view raw, std::size_t start, std::size_t colon,
                                  std::string& result) const;
  std::string ProseMasked(std::string_view line) const;
  std::string PieceMasked(std::string_view piece) const;
  void CollectSplitCarriedValues(std::string_view line, std::vector<Span>& out) const;
  void CollectJsonValues(std::string_view text, std::vector<Span>& out) const;

  const MaskRules& rules_;
};

// ---------------------------------------------------------------- judgements

// Calls `visit(at, length)` for each secret word in `text` (any case): each of the rules' secret
// words, and each of their name words that stands as a word of its own; stops, returning true,
// when `visit` does. Every word is looked for once over the text (a search that costs a fixed
// multiple of the text, platform/text/ci_string.h).
template <typename Visit>
bool Reader::ForEachSecretWord(std::string_view text, Visit visit) const {
  const ci_string_view folded = quodeck::AsCiView(text);
  for (const std::string& word : rules_.secretWords) {
    Look(text.size());
    const ci_string_view wanted(word.data(), word.size());
    for (std::size_t at = folded.find(wanted); at != ci_string_view::npos; at = folded.find(wanted, at + 1)) {
      if (visit(at, word.size())) return true;
    }
  }
  for (const std::string& word : rules_.secretNameWords) {
    Look(text.size());
    const ci_string_view wanted(word.data(), word.size());
    for (std::size_t at = folded.find(wanted); at != ci_string_view::npos; at = folded.find(wanted, at + 1)) {
      if (!IsWordBoundary(text, at) || !IsWordBoundary(text, at + word.size())) continue;
      if (visit(at, word.size())) return true;
    }
  }
  return false;
}

bool Reader::HasSecretWord(std::string_view text) const {
  return ForEachSecretWord(text, [](std::size_t, std::size_t) { return true; });
}

// A parameter name as the server sees it, decoded again until nothing changes, so that a name
// escaped twice is judged by what it ends as; a name escaped more often than kMaxRounds is a
// secret's.
bool Reader::IsSecretName(std::string_view name) const {
  std::string text(name);
  return !DecodedFully(text, Plus::Blank) || HasSecretWord(text);
}

bool Reader::IsCarrier(std::string_view name) const {
  std::string text(name);
  DecodedFully(text, Plus::Blank);
  return NamedIn(text, rules_.carriers);
}

// A secret word with a "=" somewhere after it: the shape of "txtPwd=...", whatever stands
// between (so "/x?a=1;szSdfhbsd=K" and "a b szSdfhbsd = K" count alike).
bool Reader::HasSecretWordBeforeEquals(std::string_view text) const {
  Look(text.size());
  const std::size_t lastEquals = text.rfind('=');
  if (lastEquals == std::string_view::npos) return false;
  return HasSecretWord(text.substr(0, lastEquals));
}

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
bool Reader::ForEachJsonSecretValue(std::string_view text, OnValue onValue) const {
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
    if (p >= text.size() || text.substr(p).starts_with(kMask)) continue;  // none, or the mask: nothing
    if (onValue(p)) return true;
  }
  return false;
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
bool Reader::HasSecretShape(std::string_view text) const {
  return HasSecretWordBeforeEquals(text) ||
         ForEachJsonSecretValue(text, [](std::size_t) { return true; }) || HasAddressPassword(text);
}

// A value that holds a secret at any depth: a secret shape, as it stands or after decoding rounds
// ("%2Fx.htm%3FszSdfhbsd%3DK" and forms escaped more often count too; `rounds` bounds the rounds,
// and a value that still changes after them counts as a secret), or Base64 in what the last round
// leaves that decodes to one (`layers` more layers deep). Base64 is read once, after the escapes
// are undone: an escaped Base64 text read as it stands gives the same bytes with a misread tail,
// and reading it at every round would read every layer below it again for each. A "+" is kept as
// it came (a letter of a nested Base64 value): read as a blank it would make neither a secret word
// nor a "=".
bool Reader::Holds(std::string_view value, int layers, int rounds) const {
  std::string text(value);
  for (int round = 0;; ++round) {
    if (BudgetSpent()) return true;
    if (HasSecretShape(text)) return true;
    bool changed = false;
    std::string next = text.find('%') == std::string::npos ? std::string() : DecodedOnce(text, changed, Plus::Kept);
    if (!changed) return HoldsBase64Within(text, layers);
    if (round == rounds) return true;  // still escaped after every round a reader is credited with
    text = std::move(next);
  }
}

// Base64 inside a text, as a reader of the log could decode it: each run of Base64 (the value of
// any pair, a JSON member's, a path's segment, a user name; ForEachRun) and the whole text when it
// is one value with blanks or line breaks put in, each judged by what it decodes to. Below the last
// layer read (`layers` < 0) a run is not read but masked when it still decodes to text.
bool Reader::HoldsBase64Within(std::string_view text, int layers) const {
  auto holds = [&](std::string_view base64) {
    if (layers >= 0) return HoldsDecoded(base64, layers);
    const std::string bytes = DecodedBase64(base64, false);
    return bytes.size() >= 3 && IsMostlyText(bytes);
  };
  bool whole = false;  // the text is a single run: read once
  const bool found = ForEachRun(text, [&](std::size_t begin, std::size_t end) {
    if (begin == 0 && end == text.size()) whole = true;
    return holds(text.substr(begin, end - begin));
  });
  if (found) return true;
  return !whole && IsBase64Text(text) && holds(text);
}

// A Base64 text judged by what it decodes to, in either alphabet (a "+" read as a letter, and,
// when the text holds one, as an inserted blank; what is not of the alphabet is passed over,
// zero bytes are kept, so a secret behind a zero byte counts too), as a value `layers` deep.
bool Reader::HoldsDecoded(std::string_view base64, int layers) const {
  for (const bool plusIsBlank : {false, true}) {
    if (plusIsBlank && base64.find('+') == std::string_view::npos) continue;
    const std::string bytes = DecodedBase64(base64, plusIsBlank);
    // Read past a "+" that is a letter, a value gives bytes of no meaning from that "+" on: they are
    // judged only when those bytes are text, so that chance bytes do not mask a harmless value.
    if (plusIsBlank) {
      const std::size_t fromPlus = std::min(BytesBefore(base64, '+'), bytes.size());
      if (!IsMostlyText(std::string_view(bytes).substr(fromPlus))) continue;
    }
    if (Holds(bytes, layers - 1, kInnerRounds)) return true;
  }
  return false;
}

// A value read as Base64 whole, whatever else it holds, once its "%XX" escapes are undone ("+" a
// letter of the alphabet, never a blank), as a reader does that decodes a carried value; a value
// still escaped after kMaxRounds rounds counts as a secret.
bool Reader::HoldsForced(std::string_view value, int layers) const {
  std::string text(value);
  if (!DecodedFully(text, Plus::Kept)) return true;
  return BudgetSpent() || HoldsDecoded(text, layers);
}

bool Reader::ValueHolds(std::string_view value) const {
  const UnitBudget budget(value.size());
  return Holds(value, kLayers - 1, kMaxRounds);
}

bool Reader::ForcedHolds(std::string_view value) const {
  const UnitBudget budget(value.size());
  return HoldsForced(value, kLayers - 1);
}

// The value of a carrier: a secret in what it decodes to, or, for a value that is not Base64's
// own form (a plain file name, an address sent unencoded), in its plain text.
bool Reader::CarriedHolds(std::string_view value) const {
  const UnitBudget budget(value.size());
  return HoldsForced(value, kLayers - 1) || (!IsBase64Shaped(value) && Holds(value, kLayers - 1, kMaxRounds));
}

// ---------------------------------------------------------------- readings

// One "name=value" pair of a query or of a path segment, at `offset` in the whole text: its
// value is masked when the name is a secret's, when the name is a carrier's and the value holds
// a secret read as one, or when the value holds one; a pair without "=", or whose name itself
// holds a secret ("a%3D1%26passwd%3DS=x"), is masked whole. The value runs to the pair's end, the
// name to its first "=": a masked value ("name=*****") keeps the name, and a pair masked whole has
// no "=" left, so either reads the same again.
void Reader::CollectPair(std::string_view pair, std::size_t offset, std::vector<Span>& out) const {
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) {
    if (!pair.empty() && ValueHolds(pair)) out.push_back({offset, offset + pair.size()});
    return;
  }
  const std::string_view name = pair.substr(0, equals);
  const std::string_view value = pair.substr(equals + 1);
  if (ValueHolds(name)) {
    out.push_back({offset, offset + pair.size()});
    return;
  }
  const bool secret = IsSecretName(name) || (IsCarrier(name) ? CarriedHolds(value) : ValueHolds(value));
  if (secret) out.push_back({offset + equals + 1, offset + pair.size()});
}

void Reader::CollectQuery(std::string_view query, std::size_t offset, std::vector<Span>& out) const {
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

// A path segment's text between its "/": its first ";" piece goes whole when it holds a secret
// (an escaped query, "x.txt%3FUrlCanary%3DT", or Base64 of one); each further piece is a pair.
void Reader::CollectSegment(std::string_view segment, std::size_t offset, std::vector<Span>& out) const {
  Look(segment.size());
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t stop = segment.find(';', start);
    if (stop == std::string_view::npos) stop = segment.size();
    const std::string_view piece = segment.substr(start, stop - start);
    if (!first) {
      CollectPair(piece, offset + start, out);
    } else if (!piece.empty() && ValueHolds(piece)) {
      out.push_back({offset + start, offset + stop});
    }
    first = false;
    if (stop == segment.size()) break;
    start = stop + 1;
  }
}

// The segment after "//": the authority runs to its first "#", "\", blank or line break, and that
// character and what follows it are a segment of their own (the character kept, never masked: it
// is what ends the authority, in the masked text as well). In the authority, a user part (before
// its last "@") with a ":" loses the password behind the first ":" (an empty one too), and its user
// name is judged as a segment's text is; a user part without ":" is judged whole; the host after
// the "@" is a segment. No masked span holds the ":" or the "@" that delimit them, and a masked
// host or user name has none of its own, so a masked authority splits as it did.
// A secret that reaches over these units (a JSON member whose value follows the authority's blank)
// is found in the segment's text with its units masked, which masks the whole segment: that text
// is the same in a masked address (its units mask to themselves), so the verdict is too.
void Reader::CollectAuthority(std::string_view segment, std::size_t offset, std::vector<Span>& out) const {
  Look(segment.size());
  std::vector<Span> units;
  const std::size_t end = std::min(segment.find_first_of("#\\ \t\r\n"), segment.size());
  const std::string_view authority = segment.substr(0, end);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    CollectSegment(authority, 0, units);
  } else {
    const std::string_view user = authority.substr(0, at);
    const std::size_t colon = user.find(':');
    if (colon == std::string_view::npos) {
      if (!user.empty() && ValueHolds(user)) units.push_back({0, at});
    } else {
      if (colon > 0 && ValueHolds(user.substr(0, colon))) units.push_back({0, colon});
      units.push_back({colon + 1, at});
    }
    CollectSegment(authority.substr(at + 1), at + 1, units);
  }
  if (end < segment.size()) CollectSegment(segment.substr(end + 1), end + 1, units);
  if (!segment.empty() && ValueHolds(Applied(segment, units))) {
    out.push_back({offset, offset + segment.size()});
    return;
  }
  for (const Span& unit : units) out.push_back({offset + unit.begin, offset + unit.end});
}

// An address's part before its query, split at "/" only: a segment right after "//" (its segment
// before is empty and follows a "/") is an authority, every other one a segment. A "/" is never
// masked, and an empty segment never is, so a masked path splits as it did.
void Reader::CollectPath(std::string_view path, std::vector<Span>& out) const {
  Look(path.size());
  std::size_t start = 0;
  std::size_t index = 0;
  bool previousEmpty = false;
  while (true) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (index >= 2 && previousEmpty) {
      CollectAuthority(segment, start, out);
    } else {
      CollectSegment(segment, start, out);
    }
    previousEmpty = segment.empty();
    ++index;
    if (end == path.size()) break;
    start = end + 1;
  }
}

std::vector<Span> Reader::AddressSpans(std::string_view url) const {
  // A text that is Base64 as a whole (a decoded file name still in Base64, whose "/" are letters
  // of the alphabet, not the ends of segments) goes whole when it decodes to a secret. A masked
  // address holds kRedactedText, which no Base64 text holds, so it is read as an address again.
  if (IsBase64Text(url) && ForcedHolds(url)) return {{0, url.size()}};
  std::vector<Span> spans;
  const std::size_t query = url.find('?');
  CollectPath(url.substr(0, query), spans);
  if (query != std::string_view::npos) CollectQuery(url.substr(query + 1), query + 1, spans);
  return Merged(std::move(spans));
}

// A header named in rules.addressHeaders, from its line at `start` on, with the folded lines that
// continue it: the address is their texts joined (the folds' blanks left out, so a name split over
// a fold is still read whole), masked as MaskAddress masks it, and written back line by line, each
// line with its own leading blanks and ending. A masked span is written in the line that holds its
// last byte (an empty one where it stands), so every folded line's text starts with its own first
// byte or with the mask, never with a blank a mask laid bare: the masked lines join to the masked
// address, which masks to itself. Returns where the next header begins; looks at these lines only.
std::size_t Reader::AppendAddressHeader(std::string_view raw, std::size_t start, std::size_t colon,
                                        std::string& result) const {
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
    Look(line.size());
    const std::string_view ending = LineEnding(line);
    const std::size_t textStart =
        pieces.empty() ? colon + 1 : std::min(line.find_first_not_of(" \t"), line.size() - ending.size());
    pieces.push_back({line.substr(0, textStart), joined.size(), ending});
    joined.append(line.substr(textStart, line.size() - ending.size() - textStart));
    at = next;
  } while (at < raw.size() && IsFolded(raw.substr(at, 1)));

  const std::vector<Span> spans = AddressSpans(joined);
  std::size_t span = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    result.append(pieces[i].lead);
    const std::size_t to = i + 1 < pieces.size() ? pieces[i + 1].from : joined.size();
    for (std::size_t p = pieces[i].from; p < to; ++p) {
      for (; span < spans.size() && spans[span].begin == p && spans[span].end == p; ++span) result += kMask;
      if (span < spans.size() && spans[span].begin <= p) {  // covered
        if (p + 1 == spans[span].end) {
          result += kMask;
          ++span;
        }
        continue;
      }
      result += joined[p];
    }
    if (i + 1 == pieces.size()) {
      for (; span < spans.size(); ++span) result += kMask;  // empty ones at the end
    }
    result.append(pieces[i].ending);
  }
  return at;
}

std::string Reader::HeadersMasked(std::string_view raw, bool prose) const {
  Look(raw.size());
  std::string result;
  result.reserve(raw.size());
  bool secretValue = false;  // the line before carried (part of) a secret header's value
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    std::size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    const std::string_view line = raw.substr(start, next - start);
    const std::string_view ending = LineEnding(line);
    const std::size_t colon = line.find(':');
    const bool folded = IsFolded(line);
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : Trim(line.substr(0, colon));
    if (folded && secretValue) {
      // A folded continuation belongs to the header above it: its blanks stay, its text goes.
      result.append(line.substr(0, line.find_first_not_of(" \t")));
      result += kMask;
      result += ending;
    } else if (colon != std::string_view::npos && NamedIn(name, rules_.addressHeaders)) {
      next = AppendAddressHeader(raw, start, colon, result);
      secretValue = false;
    } else if (colon != std::string_view::npos && NamedIn(name, rules_.secretHeaders)) {
      result.append(line.substr(0, colon + 1));
      result += ' ';
      result += kMask;
      result += ending;
      secretValue = true;
    } else {
      if (prose) {
        result += ProseMasked(line.substr(0, line.size() - ending.size()));
        result += ending;
      } else {
        result.append(line);
      }
      if (!folded) secretValue = false;
    }
    start = next;
  }
  return result;
}

// Each carrier's value in a line of prose that a blank splits ("URL=aHR0 cDov..."), joined over
// single blanks to the pieces after it that are runs of Base64 alone and that the piece reading
// leaves as they are: masked whole, from its first byte to the end of its last piece, when it holds
// a secret read as a carrier's value and its first piece alone does not. A value not split, or not
// masked here, is left to the piece reading. The join never takes a piece the piece reading masks,
// nor one that holds a mask, so a masked line joins the same pieces: those of a value masked here
// are gone (kRedactedText is no run), and the rest are what they were.
void Reader::CollectSplitCarriedValues(std::string_view line, std::vector<Span>& out) const {
  Look(line.size() * (rules_.carriers.size() + 1));
  if (line.find('=') == std::string_view::npos || line.find(' ') == std::string_view::npos) return;
  const ci_string_view folded = quodeck::AsCiView(line);
  for (const std::string& carrier : rules_.carriers) {
    const std::string name = carrier + "=";
    const ci_string_view wanted(name.data(), name.size());
    for (std::size_t at = folded.find(wanted); at != ci_string_view::npos; at = folded.find(wanted, at + 1)) {
      if (at > 0 && IsAsciiLetterOrDigit(line[at - 1])) continue;
      const std::size_t start = at + name.size();
      std::size_t letters = 0;
      const std::size_t first = RunEnd(line, start, letters);
      if (first == start || first >= line.size() || line[first] != ' ') continue;
      // A value that holds a secret as it stands is the piece reading's: its mask keeps the pieces
      // after it.
      if (CarriedHolds(line.substr(start, first - start))) continue;
      const std::size_t joined =
          JoinedEnd(line, first, [&](std::string_view piece) { return PieceMasked(piece) == piece; });
      if (joined > first && CarriedHolds(line.substr(start, joined - start))) out.push_back({start, joined});
    }
  }
}

// The values of JSON members under a secret's name in a line of prose ({"canary": "T"}): a quoted
// value to its closing quote, and on to the next ",", "}", "]" or blank (all of an unquoted one).
// A member whose value is the mask holds nothing, and the mask makes no member's name, quote or
// ":", so a masked line has the same members, each value the mask.
void Reader::CollectJsonValues(std::string_view text, std::vector<Span>& out) const {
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

// One blank-separated piece of prose: its Base64 part (the piece without the quotes and
// punctuation around it) goes when it decodes to a secret; else an address (it holds "//" or "?",
// or starts with "/") is masked as MaskAddress masks it; else its "&"-separated pairs, inside the
// brackets and quotes around the piece, as MaskParameters masks them (a piece with neither "=" nor
// "&" is one pair without "=": masked whole when it holds a secret). A piece masked in one of these ways reads the same
// way again: a masked Base64 part leaves punctuation and the mask alone, no Base64 and no address; a masked address
// keeps the "/" and "?" that made it one; masked pairs keep their "&".
std::string Reader::PieceMasked(std::string_view piece) const {
  constexpr std::string_view kAround = "\"'()[]{}<>,.;:!";
  constexpr std::string_view kOpening = "\"'([{<";
  constexpr std::string_view kClosing = "\"')]}>";
  const std::size_t begin = piece.find_first_not_of(kAround);
  if (begin != std::string_view::npos) {
    const std::size_t end = piece.find_last_not_of(kAround) + 1;
    const std::string_view core = piece.substr(begin, end - begin);
    if (core.size() >= 4 && IsBase64Shaped(core) && ForcedHolds(core)) {
      return std::string(piece.substr(0, begin)) + std::string(kMask) + std::string(piece.substr(end));
    }
  }
  if (piece.find("//") != std::string_view::npos || piece.find('?') != std::string_view::npos || piece.front() == '/') {
    return Applied(piece, AddressSpans(piece));
  }
  // Pairs in prose often stand in brackets or quotes ("(URL=...)"): those around the piece are
  // no part of its first name or its last value. The mask is none of them, so a masked piece has
  // the same ones around it.
  const std::size_t from = std::min(piece.find_first_not_of(kOpening), piece.size());
  const std::size_t to = std::max(from, piece.find_last_not_of(kClosing) + 1);
  std::vector<Span> spans;
  CollectQuery(piece.substr(from, to - from), from, spans);
  return Applied(piece, spans);
}

// A line of prose: the split carried values and the JSON members' values first (they reach over
// blanks), then each blank-separated piece of what they leave. Blanks are never masked by the
// pieces, and the first stage's masks are whole values that the pieces read as harmless, so the
// masked line's pieces are the masked pieces, which mask to themselves.
std::string Reader::ProseMasked(std::string_view line) const {
  std::vector<Span> spans;
  CollectSplitCarriedValues(line, spans);
  CollectJsonValues(line, spans);
  const std::string first = spans.empty() ? std::string(line) : Applied(line, spans);
  Look(first.size());
  std::string result;
  result.reserve(first.size());
  std::size_t at = 0;
  while (at < first.size()) {
    const std::size_t begin = at;
    while (at < first.size() && IsBlank(first[at])) ++at;
    result.append(first, begin, at - begin);
    const std::size_t start = at;
    while (at < first.size() && !IsBlank(first[at])) ++at;
    if (at > start) result += PieceMasked(std::string_view(first).substr(start, at - start));
  }
  return result;
}

}  // namespace

std::string MaskHeaders(const MaskRules& rules, std::string_view rawHeaders) {
  return Reader(rules).HeadersMasked(rawHeaders, false);
}

std::string MaskParameters(const MaskRules& rules, std::string_view query) {
  std::vector<Span> spans;
  Reader(rules).CollectQuery(query, 0, spans);
  return Applied(query, spans);
}

std::string MaskAddress(const MaskRules& rules, std::string_view url) {
  return Applied(url, Reader(rules).AddressSpans(url));
}

std::string MaskBase64(const MaskRules& rules, std::string_view value) {
  return Reader(rules).CarriedHolds(value) ? std::string(kMask) : std::string(value);
}

std::string MaskText(const MaskRules& rules, std::string_view text) {
  return Reader(rules).HeadersMasked(text, true);
}

std::uint64_t MaskBytesLookedAt() noexcept { return tLookedAt; }

}  // namespace platform::text
