#include "components/engines/text/HtmlReader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "components/engines/text/TextDecode.h"

namespace quodeck::textengine {

namespace {

constexpr std::size_t kTitleBytes = 256;
constexpr std::size_t kLongestEntityName = 32;
constexpr std::size_t kLongestPictureReference = 4096;
// Lists nested deeper than this are counted, not followed: their items are bulleted.
constexpr std::size_t kDeepestList = 64;

// The named references of HTML 4 (and "apos").
struct NamedReference {
  std::string_view name;
  char32_t codePoint;
};

// U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// Capital and small Greek letters, U+0391 to U+03A9 and U+03B1 to U+03C9 (U+03A2 is unassigned).
constexpr std::array<std::string_view, 25> kGreekNames = {
    "Alpha", "Beta",  "Gamma", "Delta", "Epsilon", "Zeta", "Eta", "Theta", "Iota",
    "Kappa", "Lambda", "Mu",   "Nu",    "Xi",      "Omicron", "Pi", "Rho", "",
    "Sigma", "Tau",   "Upsilon", "Phi", "Chi",     "Psi",  "Omega"};

constexpr NamedReference kOtherNames[] = {
    {"quot", 0x22},     {"amp", 0x26},      {"apos", 0x27},    {"lt", 0x3C},       {"gt", 0x3E},
    {"OElig", 0x152},   {"oelig", 0x153},   {"Scaron", 0x160}, {"scaron", 0x161},  {"Yuml", 0x178},
    {"fnof", 0x192},    {"circ", 0x2C6},    {"tilde", 0x2DC},  {"thetasym", 0x3D1}, {"upsih", 0x3D2},
    {"piv", 0x3D6},     {"ensp", 0x2002},   {"emsp", 0x2003},  {"thinsp", 0x2009}, {"zwnj", 0x200C},
    {"zwj", 0x200D},    {"lrm", 0x200E},    {"rlm", 0x200F},   {"ndash", 0x2013},  {"mdash", 0x2014},
    {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A}, {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},  {"hellip", 0x2026},
    {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033}, {"lsaquo", 0x2039}, {"rsaquo", 0x203A},
    {"oline", 0x203E},  {"frasl", 0x2044},  {"euro", 0x20AC},  {"image", 0x2111},  {"weierp", 0x2118},
    {"real", 0x211C},   {"trade", 0x2122},  {"alefsym", 0x2135}, {"larr", 0x2190}, {"uarr", 0x2191},
    {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},  {"crarr", 0x21B5},  {"lArr", 0x21D0},
    {"uArr", 0x21D1},   {"rArr", 0x21D2},   {"dArr", 0x21D3},  {"hArr", 0x21D4},   {"forall", 0x2200},
    {"part", 0x2202},   {"exist", 0x2203},  {"empty", 0x2205}, {"nabla", 0x2207},  {"isin", 0x2208},
    {"notin", 0x2209},  {"ni", 0x220B},     {"prod", 0x220F},  {"sum", 0x2211},    {"minus", 0x2212},
    {"lowast", 0x2217}, {"radic", 0x221A},  {"prop", 0x221D},  {"infin", 0x221E},  {"ang", 0x2220},
    {"and", 0x2227},    {"or", 0x2228},     {"cap", 0x2229},   {"cup", 0x222A},    {"int", 0x222B},
    {"there4", 0x2234}, {"sim", 0x223C},    {"cong", 0x2245},  {"asymp", 0x2248},  {"ne", 0x2260},
    {"equiv", 0x2261},  {"le", 0x2264},     {"ge", 0x2265},    {"sub", 0x2282},    {"sup", 0x2283},
    {"nsub", 0x2284},   {"sube", 0x2286},   {"supe", 0x2287},  {"oplus", 0x2295},  {"otimes", 0x2297},
    {"perp", 0x22A5},   {"sdot", 0x22C5},   {"lceil", 0x2308}, {"rceil", 0x2309},  {"lfloor", 0x230A},
    {"rfloor", 0x230B}, {"lang", 0x2329},   {"rang", 0x232A},  {"loz", 0x25CA},    {"spades", 0x2660},
    {"clubs", 0x2663},  {"hearts", 0x2665}, {"diams", 0x2666}};

bool LookupName(std::string_view name, char32_t& out) {
  for (std::size_t i = 0; i < kLatin1Names.size(); ++i) {
    if (kLatin1Names[i] == name) return out = 0xA0 + static_cast<char32_t>(i), true;
  }
  for (std::size_t i = 0; i < kGreekNames.size(); ++i) {
    if (kGreekNames[i].empty()) continue;
    const std::string_view capital = kGreekNames[i];
    if (capital == name) return out = 0x391 + static_cast<char32_t>(i), true;
    // The small letters are the capitals' names with a small first letter (and "sigmaf").
    if (name.size() == capital.size() && name[0] == capital[0] - 'A' + 'a' && name.substr(1) == capital.substr(1)) {
      return out = 0x3B1 + static_cast<char32_t>(i), true;
    }
  }
  if (name == "sigmaf") return out = 0x3C2, true;
  for (const NamedReference& r : kOtherNames) {
    if (r.name == name) return out = r.codePoint, true;
  }
  return false;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the character reference at in[pos] ("&"); returns the position after what it used.
// What is no reference leaves "&" as text.
std::size_t DecodeReference(std::string_view in, std::size_t pos, std::string& out) {
  std::size_t p = pos + 1;
  if (p < in.size() && in[p] == '#') {
    ++p;
    const bool hex = p < in.size() && (in[p] == 'x' || in[p] == 'X');
    if (hex) ++p;
    const std::size_t digitsStart = p;
    char32_t value = 0;
    constexpr char32_t kTooLarge = 0x110000;
    while (p < in.size()) {
      const int digit = hex ? HexValue(in[p]) : (IsAsciiDigit(in[p]) ? in[p] - '0' : -1);
      if (digit < 0) break;
      value = std::min<char32_t>(kTooLarge, value * (hex ? 16 : 10) + static_cast<char32_t>(digit));
      ++p;
    }
    if (p == digitsStart) {
      out += '&';
      return pos + 1;
    }
    if (p < in.size() && in[p] == ';') ++p;
    if (value >= 0x80 && value <= 0x9F) value = Windows1252ToUnicode(static_cast<unsigned char>(value));
    AppendCleanCodePoint(out, value);
    return p;
  }
  while (p < in.size() && p - pos - 1 < kLongestEntityName && (IsAsciiLetter(in[p]) || IsAsciiDigit(in[p]))) ++p;
  const std::string_view name = in.substr(pos + 1, p - pos - 1);
  char32_t value = 0;
  if (!name.empty() && LookupName(name, value)) {
    const bool terminated = p < in.size() && in[p] == ';';
    // Without ";" only the four references of old pages count.
    if (terminated || name == "amp" || name == "lt" || name == "gt" || name == "quot") {
      AppendCleanCodePoint(out, value);
      return terminated ? p + 1 : p;
    }
  }
  out += '&';
  return pos + 1;
}

std::string DecodeReferences(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t amp = in.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(in.substr(pos));
      break;
    }
    out.append(in.substr(pos, amp - pos));
    pos = DecodeReference(in, amp, out);
  }
  return out;
}

std::string CollapseSpaces(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (IsHtmlSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Cut at a character boundary to at most `bytes`.
std::string CutUtf8(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// A colspan or rowspan value: leading white space, an optional "+", digits; anything else, and
// 0, is 1; at most `most`.
std::uint32_t SpanValue(std::string_view value, std::size_t most) {
  std::size_t p = 0;
  while (p < value.size() && IsHtmlSpace(value[p])) ++p;
  if (p < value.size() && value[p] == '+') ++p;
  std::uint64_t n = 0;
  const std::uint64_t cap =
      std::clamp<std::uint64_t>(most, 1, std::numeric_limits<std::uint32_t>::max());
  while (p < value.size() && IsAsciiDigit(value[p])) {
    n = std::min<std::uint64_t>(cap, n * 10 + static_cast<std::uint64_t>(value[p] - '0'));
    ++p;
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1));
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose content is raw text, skipped up to their own end tag.
bool IsSkippedRawText(std::string_view name) {
  return IsOneOf(name, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript"});
}
// Elements whose whole subtree is skipped.
bool IsSkippedSubtree(std::string_view name) {
  return IsOneOf(name, {"template", "svg", "math", "object", "applet", "canvas", "audio", "video"});
}
// Elements that begin and end a block of text.
bool IsBlockBoundary(std::string_view name) {
  return IsOneOf(name, {"address", "article", "aside", "blockquote", "body", "caption", "center", "dd", "details",
                        "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
                        "head", "header", "hgroup", "html", "legend", "main", "menu", "nav", "ol", "p", "section",
                        "summary", "table", "tbody", "tfoot", "thead", "tr", "ul", "option", "optgroup", "select"});
}
bool IsList(std::string_view name) { return IsOneOf(name, {"ol", "ul", "menu", "dir"}); }

// An integer attribute (an ordered list's start, an item's value) as a browser reads one:
// leading white space, an optional sign, digits, anything after them ignored; nothing when no
// digit comes. Held within the 32-bit range.
std::optional<std::int32_t> IntegerValue(std::string_view value) {
  std::size_t p = 0;
  while (p < value.size() && IsHtmlSpace(value[p])) ++p;
  bool negative = false;
  if (p < value.size() && (value[p] == '-' || value[p] == '+')) negative = value[p++] == '-';
  if (p >= value.size() || !IsAsciiDigit(value[p])) return std::nullopt;
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  std::int64_t n = 0;
  while (p < value.size() && IsAsciiDigit(value[p])) n = std::min<std::int64_t>(kMost, n * 10 + (value[p++] - '0'));
  return static_cast<std::int32_t>(negative ? -n : n);
}

// An ordered list's type attribute: "1", "a", "A", "i" or "I" as written; anything else is "1".
char ListStyle(std::string_view type) {
  return type.size() == 1 && std::string_view("1aAiI").find(type[0]) != std::string_view::npos ? type[0] : '1';
}

int HeadingLevel(std::string_view name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
  return 0;
}

// A table being read (keepTables).
struct OpenTableState {
  Table table;
  bool rowOpen = false;
  bool rowKept = false;        // the open row is one of table.rows (within maxTableRows)
  bool rowAllHeader = false;   // every cell of the open row so far is a <th>
  std::uint64_t rowColumns = 0;
  bool inCell = false;
  bool cellKept = false;       // the open cell is the open row's last (within maxTableColumns)
  bool inHead = false;         // in a <thead>
  std::uint32_t nested = 0;    // tables open inside the open cell
  bool nestedRowCell = false;  // the nested table's row has had a cell
  std::string caption;         // text outside any cell
  Blocks after;                // the table's pictures
};

class Reader {
 public:
  Reader(std::string_view in, const HtmlReadOptions& options)
      : in_(in),
        options_(options),
        inListItem_(options.lists.inItem),
        lists_(options.lists.open),
        listsBeyond_(options.lists.beyond),
        itemMark_(options.lists.item) {
    if (lists_.size() > kDeepestList) lists_.resize(kDeepestList);
    if (inListItem_) current_.kind = BlockKind::ListItem;
  }

  HtmlDocument Run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '<') {
        Markup();
      } else if (c == '&') {
        std::string decoded;
        pos_ = DecodeReference(in_, pos_, decoded);
        if (skipDepth_ == 0) AppendText(decoded);
      } else {
        std::size_t next = in_.find_first_of("<&", pos_);
        if (next == std::string_view::npos) next = in_.size();
        if (skipDepth_ == 0) AppendText(in_.substr(pos_, next - pos_));
        pos_ = next;
      }
    }
    if (table_) CloseTable();
    Flush();
    document_.lists = HtmlListState{std::move(lists_), listsBeyond_, inListItem_, itemMark_};
    return std::move(document_);
  }

 private:
  bool StartsWithAt(std::size_t at, std::string_view what) const { return in_.substr(at, what.size()) == what; }

  // Moves past the next ">" from `from`, or to the end.
  void SkipPast(char c, std::size_t from) {
    const std::size_t end = in_.find(c, from);
    pos_ = end == std::string_view::npos ? in_.size() : end + 1;
  }

  // At "<".
  void Markup() {
    const std::size_t at = pos_;
    if (StartsWithAt(at, "<!--")) {
      const std::size_t end = in_.find("-->", at + 2);
      pos_ = end == std::string_view::npos ? in_.size() : end + 3;
      return;
    }
    if (StartsWithAt(at, "<!") || StartsWithAt(at, "<?")) {
      SkipPast('>', at + 2);
      return;
    }
    if (StartsWithAt(at, "</")) {
      if (at + 2 < in_.size() && IsAsciiLetter(in_[at + 2])) {
        pos_ = at + 2;
        const std::string name = ReadName();
        bool selfClosing = false;
        if (!SkipAttributes(selfClosing)) return;
        EndTag(name);
      } else {
        SkipPast('>', at + 2);
      }
      return;
    }
    if (at + 1 < in_.size() && IsAsciiLetter(in_[at + 1])) {
      pos_ = at + 1;
      const std::string name = ReadName();
      bool selfClosing = false;
      Wanted wanted;
      wanted.source = options_.keepPictures && name == "img";
      wanted.spans = table_.has_value() && (name == "td" || name == "th");
      wanted.numbering = !table_.has_value() && (name == "ol" || name == "li");
      if (!SkipAttributes(selfClosing, &wanted)) return;
      if (wanted.source) {
        Picture(wanted.sourceValue);
        return;
      }
      StartTag(name, selfClosing, wanted);
      return;
    }
    if (skipDepth_ == 0) AppendText("<");
    pos_ = at + 1;
  }

  std::string ReadName() {
    std::string name;
    while (pos_ < in_.size() && !IsHtmlSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') {
      if (name.size() < 32) name += Lower(in_[pos_]);
      ++pos_;
    }
    return name;
  }

  // What a start tag's attributes are read for: the first "src" (its character references
  // decoded), the first "colspan" and "rowspan", and a list's numbering (the first "type",
  // "start" and "value"), as written.
  struct Wanted {
    bool source = false;
    bool spans = false;
    bool numbering = false;
    std::string sourceValue;
    std::string_view colspan, rowspan;
    std::string_view type, start, value;
    bool sourceSeen = false, colspanSeen = false, rowspanSeen = false;
    bool typeSeen = false, startSeen = false, valueSeen = false;
  };

  static bool NameIs(std::string_view attribute, std::string_view name) {
    if (attribute.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (Lower(attribute[i]) != name[i]) return false;
    }
    return true;
  }

  // Past the attributes and the closing ">"; false (and at the end) when the input ends
  // inside the tag, which then counts for nothing. With `wanted`, the values it asks for.
  bool SkipAttributes(bool& selfClosing, Wanted* wanted = nullptr) {
    selfClosing = false;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        return true;
      }
      if (IsHtmlSpace(c)) {
        ++pos_;
        continue;
      }
      if (c == '/') {
        ++pos_;
        selfClosing = pos_ < in_.size() && in_[pos_] == '>';
        continue;
      }
      selfClosing = false;
      // A name: the first character may be anything but space, "/" and ">" (even "=").
      const std::size_t nameStart = pos_;
      ++pos_;
      while (pos_ < in_.size() && !IsHtmlSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>' && in_[pos_] != '=') {
        ++pos_;
      }
      const std::string_view attribute = in_.substr(nameStart, pos_ - nameStart);
      enum { kNone, kSource, kColspan, kRowspan, kType, kStart, kValue } which = kNone;
      if (wanted != nullptr) {
        if (wanted->source && !wanted->sourceSeen && NameIs(attribute, "src")) {
          which = kSource;
          wanted->sourceSeen = true;
        } else if (wanted->spans && !wanted->colspanSeen && NameIs(attribute, "colspan")) {
          which = kColspan;
          wanted->colspanSeen = true;
        } else if (wanted->spans && !wanted->rowspanSeen && NameIs(attribute, "rowspan")) {
          which = kRowspan;
          wanted->rowspanSeen = true;
        } else if (wanted->numbering && !wanted->typeSeen && NameIs(attribute, "type")) {
          which = kType;
          wanted->typeSeen = true;
        } else if (wanted->numbering && !wanted->startSeen && NameIs(attribute, "start")) {
          which = kStart;
          wanted->startSeen = true;
        } else if (wanted->numbering && !wanted->valueSeen && NameIs(attribute, "value")) {
          which = kValue;
          wanted->valueSeen = true;
        }
      }
      while (pos_ < in_.size() && IsHtmlSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size() || in_[pos_] != '=') continue;
      ++pos_;
      while (pos_ < in_.size() && IsHtmlSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) break;
      std::string_view value;
      if (in_[pos_] == '"' || in_[pos_] == '\'') {
        const std::size_t close = in_.find(in_[pos_], pos_ + 1);
        if (close == std::string_view::npos) break;
        value = in_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
      } else {
        const std::size_t valueStart = pos_;
        while (pos_ < in_.size() && !IsHtmlSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
        value = in_.substr(valueStart, pos_ - valueStart);
      }
      if (which == kSource) wanted->sourceValue = DecodeReferences(value);
      if (which == kColspan) wanted->colspan = value;
      if (which == kRowspan) wanted->rowspan = value;
      if (which == kType) wanted->type = value;
      if (which == kStart) wanted->start = value;
      if (which == kValue) wanted->value = value;
    }
    if (wanted != nullptr) wanted->sourceValue.clear();
    pos_ = in_.size();
    return false;
  }

  // The position of the end tag "</name" (followed by a space, "/", ">" or the end) from
  // pos_ on, compared without regard to case; npos when there is none.
  std::size_t FindEndTag(std::string_view name) const {
    std::size_t p = pos_;
    while ((p = in_.find("</", p)) != std::string_view::npos) {
      std::size_t q = p + 2;
      std::size_t i = 0;
      while (i < name.size() && q < in_.size() && Lower(in_[q]) == name[i]) ++i, ++q;
      if (i == name.size() && (q == in_.size() || IsHtmlSpace(in_[q]) || in_[q] == '/' || in_[q] == '>')) return p;
      p += 2;
    }
    return std::string_view::npos;
  }

  // The raw text up to the element's end tag (pos_ moves past that tag), or to the end.
  std::string_view TakeRawText(std::string_view name) {
    const std::size_t start = pos_;
    const std::size_t end = FindEndTag(name);
    if (end == std::string_view::npos) {
      pos_ = in_.size();
      return in_.substr(start);
    }
    pos_ = end + 2 + name.size();
    bool selfClosing = false;
    SkipAttributes(selfClosing);
    return in_.substr(start, end - start);
  }

  // An <img> when pictures are kept: a block of its own with the reference as written (the
  // caller decides what, if anything, it stands for); nothing inside a skipped subtree.
  void Picture(std::string source) {
    if (skipDepth_ > 0) return;
    const std::size_t start = source.find_first_not_of(" \t\n\f\r");
    if (start == std::string::npos) return;
    source.erase(0, start);
    while (IsHtmlSpace(source.back())) source.pop_back();
    if (table_) {
      // A table's cells hold text only: its pictures follow it.
      table_->after.push_back(Block{BlockKind::Picture, 0, CutUtf8(std::move(source), kLongestPictureReference)});
      return;
    }
    const BlockKind kind = current_.kind;
    const int level = current_.level;
    Flush();
    document_.blocks.push_back(Block{BlockKind::Picture, 0, CutUtf8(std::move(source), kLongestPictureReference)});
    current_.kind = kind;
    current_.level = level;
  }

  void StartTag(const std::string& name, bool selfClosing, const Wanted& wanted) {
    if (IsSkippedRawText(name)) {
      TakeRawText(name);
      return;
    }
    if (skipDepth_ > 0) {
      if (name == skipName_ && !selfClosing && skipDepth_ < std::numeric_limits<std::uint32_t>::max()) ++skipDepth_;
      return;
    }
    if (IsSkippedSubtree(name)) {
      if (selfClosing) return;
      skipName_ = name;
      skipDepth_ = 1;
      return;
    }
    if (name == "title") {
      const std::string text = CollapseSpaces(DecodeReferences(TakeRawText(name)));
      if (!titleSeen_) document_.title = CutUtf8(text, kTitleBytes);
      titleSeen_ = true;
      return;
    }
    if (table_ && name == "textarea") {
      AppendText(DecodeReferences(TakeRawText(name)));
      return;
    }
    if (table_ && name == "plaintext") {
      AppendText(in_.substr(pos_));
      pos_ = in_.size();
      return;
    }
    if (table_) {
      TableStartTag(name, wanted);
      return;
    }
    if (name == "table" && options_.keepTables) {
      OpenTable();
      return;
    }
    if (name == "textarea") {
      std::string text = DecodeReferences(TakeRawText(name));
      StartBlock(BlockKind::Preformatted);
      current_.text = std::move(text);
      EndBlock();
      return;
    }
    if (name == "plaintext") {
      StartBlock(BlockKind::Preformatted);
      current_.text.append(in_.substr(pos_));
      pos_ = in_.size();
      EndBlock();
      return;
    }
    if (name == "br") {
      LineBreak();
    } else if (name == "hr") {
      Flush();
      document_.blocks.push_back(Block{BlockKind::Rule, 0, {}});
    } else if (const int level = HeadingLevel(name); level != 0) {
      StartBlock(BlockKind::Heading, level);
    } else if (name == "li") {
      Flush();  // the item before keeps its own mark
      itemMark_ = NextItem(wanted);
      StartBlock(BlockKind::ListItem);
      inListItem_ = true;
    } else if (IsList(name)) {
      OpenList(name, wanted);
      EndBlock();
    } else if (name == "pre" || name == "listing") {
      StartBlock(BlockKind::Preformatted);
      if (preDepth_ < std::numeric_limits<std::uint32_t>::max()) ++preDepth_;
      skipNewline_ = true;
    } else if (name == "td" || name == "th") {
      if (!current_.text.empty()) {
        current_.text += " | ";
        pendingSpace_ = false;
      }
    } else if (IsBlockBoundary(name)) {
      EndBlock();
    }
  }

  void EndTag(const std::string& name) {
    if (skipDepth_ > 0) {
      if (name == skipName_ && --skipDepth_ == 0) skipName_.clear();
      return;
    }
    if (table_) {
      TableEndTag(name);
      return;
    }
    if (name == "br") {
      LineBreak();
    } else if (name == "pre" || name == "listing") {
      if (preDepth_ > 0) --preDepth_;
      EndBlock();
    } else if (HeadingLevel(name) != 0 || name == "li" || IsBlockBoundary(name)) {
      if (name == "li" || name == "ul" || name == "ol") inListItem_ = false;
      EndBlock();
      if (IsList(name)) CloseList(name);
    }
  }

  // ---- Lists ----

  // A list starts inside the one open before it: an <ol> numbers its items from its start
  // (1 when it has none), in its type's style.
  void OpenList(const std::string& name, const Wanted& wanted) {
    if (lists_.size() >= kDeepestList) {
      if (listsBeyond_ < std::numeric_limits<std::uint32_t>::max()) ++listsBeyond_;
      return;
    }
    HtmlListState::OpenList list;
    list.name = name;
    if (name == "ol") {
      list.style = wanted.typeSeen ? ListStyle(wanted.type) : '1';
      list.next = (wanted.startSeen ? IntegerValue(wanted.start) : std::nullopt).value_or(1);
    }
    lists_.push_back(std::move(list));
  }

  // An end tag closes the innermost open list of its name and the lists inside it; one that
  // matches no open list is ignored.
  void CloseList(const std::string& name) {
    if (listsBeyond_ > 0) {
      --listsBeyond_;
      return;
    }
    for (std::size_t i = lists_.size(); i > 0; --i) {
      if (lists_[i - 1].name == name) {
        lists_.resize(i - 1);
        return;
      }
    }
  }

  // The mark of an <li> of the innermost open list: its number, the item's own value when it
  // has one, else the one after the item before; bulleted outside an ordered list, and in lists
  // nested too deep to follow.
  ListMark NextItem(const Wanted& wanted) {
    if (lists_.empty() || listsBeyond_ > 0 || lists_.back().style == 0) return ListMark{};
    HtmlListState::OpenList& list = lists_.back();
    const std::int32_t number = (wanted.valueSeen ? IntegerValue(wanted.value) : std::nullopt).value_or(list.next);
    list.next = number < std::numeric_limits<std::int32_t>::max() ? number + 1 : number;
    return ListMark{list.style, number, false};
  }

  void AppendText(std::string_view text) {
    if (table_) {
      AppendTableText(text);
      return;
    }
    if (current_.kind == BlockKind::Preformatted) {
      if (skipNewline_ && !text.empty()) {
        // A newline right after <pre> is not part of its text.
        if (text.front() == '\n') text.remove_prefix(1);
        skipNewline_ = false;
      }
      current_.text.append(text);
      return;
    }
    for (const char c : text) {
      if (IsHtmlSpace(c)) {
        pendingSpace_ = !current_.text.empty() && current_.text.back() != '\n';
        continue;
      }
      if (pendingSpace_) current_.text += ' ';
      pendingSpace_ = false;
      current_.text += c;
    }
  }

  void LineBreak() {
    current_.text += '\n';
    pendingSpace_ = false;
  }

  // ---- Tables (keepTables) ----

  // Where the table's text goes now: the open cell's text, nothing (a cell left out), or the
  // text outside the cells.
  std::string* TableText() {
    OpenTableState& t = *table_;
    if (!t.inCell) return &t.caption;
    return t.cellKept ? &t.table.rows.back().cells.back().text : nullptr;
  }

  void AppendTableText(std::string_view text) {
    std::string* out = TableText();
    if (out == nullptr) return;
    // A cell's text is cut later at maxCellBytes; what is past it (and a character) is not kept.
    const std::size_t most =
        table_->inCell ? options_.maxCellBytes + 4 : std::numeric_limits<std::size_t>::max();
    for (const char c : text) {
      if (IsHtmlSpace(c)) {
        pendingSpace_ = !out->empty() && out->back() != '\n' && out->back() != ' ';
        continue;
      }
      if (out->size() >= most) break;
      if (pendingSpace_) *out += ' ';
      pendingSpace_ = false;
      *out += c;
    }
  }

  // Ends the line of the table's text (a block boundary inside a cell), once; not right after
  // a nested cell's " | " (text never ends in a space otherwise: a space waits for more text).
  void TableLine() {
    std::string* out = TableText();
    pendingSpace_ = false;
    if (out == nullptr || out->empty() || out->back() == '\n' || out->back() == ' ') return;
    *out += '\n';
  }

  void OpenTable() {
    Flush();
    table_.emplace();
    pendingSpace_ = false;
  }

  void OpenRow() {
    OpenTableState& t = *table_;
    t.rowOpen = true;
    t.rowKept = t.table.rows.size() < options_.maxTableRows;
    t.rowAllHeader = true;
    t.rowColumns = 0;
    if (t.rowKept) t.table.rows.push_back(TableRow{t.inHead, {}});
    if (t.table.sourceRows < std::numeric_limits<std::uint64_t>::max()) ++t.table.sourceRows;
  }

  void CloseRow() {
    OpenTableState& t = *table_;
    CloseCell();
    if (!t.rowOpen) return;
    t.rowOpen = false;
    t.table.sourceColumns = std::max(t.table.sourceColumns, t.rowColumns);
    if (t.rowKept && t.rowAllHeader && !t.table.rows.back().cells.empty()) t.table.rows.back().header = true;
  }

  void OpenCell(bool header, const Wanted& wanted) {
    OpenTableState& t = *table_;
    CloseCell();
    if (!t.rowOpen) OpenRow();
    TableCell cell;
    cell.header = header || t.inHead;
    cell.colspan = wanted.colspanSeen ? SpanValue(wanted.colspan, options_.maxTableColumns) : 1;
    cell.rowspan = wanted.rowspanSeen ? SpanValue(wanted.rowspan, options_.maxTableRows) : 1;
    t.rowColumns = std::min<std::uint64_t>(t.rowColumns + cell.colspan, std::numeric_limits<std::uint32_t>::max());
    t.rowAllHeader = t.rowAllHeader && header;
    t.inCell = true;
    t.cellKept = t.rowKept && t.table.rows.back().cells.size() < options_.maxTableColumns;
    if (t.cellKept) t.table.rows.back().cells.push_back(std::move(cell));
    pendingSpace_ = false;
  }

  void CloseCell() {
    OpenTableState& t = *table_;
    if (!t.inCell) return;
    if (t.cellKept) {
      std::string& text = t.table.rows.back().cells.back().text;
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
      text = CutUtf8(std::move(text), options_.maxCellBytes);
    }
    t.inCell = false;
    t.cellKept = false;
    t.nested = 0;
    pendingSpace_ = false;
  }

  // The table as blocks: its caption, itself (when it has a row), its pictures.
  void CloseTable() {
    CloseRow();
    OpenTableState t = std::move(*table_);
    table_.reset();
    while (!t.caption.empty() && (t.caption.back() == ' ' || t.caption.back() == '\n')) t.caption.pop_back();
    if (!t.caption.empty()) document_.blocks.push_back(Block{BlockKind::Paragraph, 0, std::move(t.caption)});
    if (!t.table.rows.empty()) {
      Block block{BlockKind::Table, 0, {}};
      block.table = std::move(t.table);
      document_.blocks.push_back(std::move(block));
    }
    for (Block& picture : t.after) document_.blocks.push_back(std::move(picture));
    EndBlock();
  }

  void TableStartTag(const std::string& name, const Wanted& wanted) {
    OpenTableState& t = *table_;
    if (t.nested > 0) {
      // A table inside a cell: its text is the cell's, a line a row.
      if (name == "td" || name == "th") {
        // The cells of a nested row are one line: the line a cell's paragraph ended gives way.
        std::string* out = TableText();
        if (out != nullptr && t.nestedRowCell) {
          if (!out->empty() && out->back() == '\n') out->pop_back();
          if (!out->empty() && out->back() != '\n') *out += " | ";
        }
        t.nestedRowCell = true;
        pendingSpace_ = false;
      } else if (name == "table") {
        if (t.nested < std::numeric_limits<std::uint32_t>::max()) ++t.nested;
        t.nestedRowCell = false;
        TableLine();
      } else if (name == "br") {
        if (std::string* out = TableText(); out != nullptr) *out += '\n';
        pendingSpace_ = false;
      } else if (name == "tr" || name == "hr" || name == "li" || name == "pre" || name == "listing" ||
                 HeadingLevel(name) != 0 || IsBlockBoundary(name)) {
        if (name == "tr") t.nestedRowCell = false;
        TableLine();
      }
      return;
    }
    if (name == "table") {
      if (t.inCell) {
        t.nested = 1;
        t.nestedRowCell = false;
        TableLine();
      } else {
        CloseTable();
        OpenTable();
      }
    } else if (name == "tr") {
      CloseRow();
      OpenRow();
    } else if (name == "td" || name == "th") {
      OpenCell(name == "th", wanted);
    } else if (name == "thead" || name == "tbody" || name == "tfoot") {
      CloseRow();
      t.inHead = name == "thead";
    } else if (name == "caption") {
      CloseRow();
    } else if (name == "br") {
      if (std::string* out = TableText(); out != nullptr) *out += '\n';
      pendingSpace_ = false;
    } else if (name == "hr" || name == "li" || name == "pre" || name == "listing" || HeadingLevel(name) != 0 ||
               IsBlockBoundary(name)) {
      TableLine();
    }
  }

  void TableEndTag(const std::string& name) {
    OpenTableState& t = *table_;
    if (t.nested > 0) {
      if (name == "table") --t.nested;
      if (name == "table" || name == "tr") t.nestedRowCell = false;
      if (name == "br") {
        if (std::string* out = TableText(); out != nullptr) *out += '\n';
        pendingSpace_ = false;
      } else if (name == "table" || name == "tr" || name == "li" || name == "pre" || name == "listing" ||
                 HeadingLevel(name) != 0 || IsBlockBoundary(name)) {
        TableLine();
      }
      return;
    }
    if (name == "table") {
      CloseTable();
    } else if (name == "td" || name == "th") {
      CloseCell();
    } else if (name == "tr") {
      CloseRow();
    } else if (name == "thead" || name == "tbody" || name == "tfoot") {
      CloseRow();
      t.inHead = false;
    } else if (name == "caption") {
      TableLine();
    } else if (name == "br") {
      if (std::string* out = TableText(); out != nullptr) *out += '\n';
      pendingSpace_ = false;
    } else if (name == "li" || name == "pre" || name == "listing" || HeadingLevel(name) != 0 || IsBlockBoundary(name)) {
      TableLine();
    }
  }

  void StartBlock(BlockKind kind, int level = 0) {
    Flush();
    current_.kind = kind;
    current_.level = level;
  }

  void EndBlock() {
    Flush();
    // Text after a block inside a list item (<li><p>a</p>b) still belongs to the item.
    current_.kind = preDepth_ > 0 ? BlockKind::Preformatted
                    : inListItem_  ? BlockKind::ListItem
                                   : BlockKind::Paragraph;
    current_.level = 0;
  }

  void Flush() {
    std::string& text = current_.text;
    if (current_.kind != BlockKind::Preformatted) {
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    }
    const bool item = current_.kind == BlockKind::ListItem;
    current_.list = item ? itemMark_ : ListMark{};
    if (!text.empty()) {
      document_.blocks.push_back(current_);
      // What the item holds after this block goes on with it.
      if (item) itemMark_.continued = true;
    }
    text.clear();
    pendingSpace_ = false;
    skipNewline_ = false;
  }

  std::string_view in_;
  HtmlReadOptions options_;
  std::size_t pos_ = 0;
  HtmlDocument document_;
  Block current_;
  bool pendingSpace_ = false;
  bool skipNewline_ = false;
  bool titleSeen_ = false;
  bool inListItem_ = false;
  std::vector<HtmlListState::OpenList> lists_;  // the open lists, innermost last; at most kDeepestList
  std::uint32_t listsBeyond_ = 0;               // lists open inside those, counted only (saturating)
  ListMark itemMark_;                           // the open item's mark (the last <li>'s)
  std::uint32_t preDepth_ = 0;
  std::string skipName_;
  std::uint32_t skipDepth_ = 0;
  std::optional<OpenTableState> table_;  // the table being read (keepTables)
};

}  // namespace

HtmlDocument ReadHtml(std::string_view text, const HtmlReadOptions& options) { return Reader(text, options).Run(); }

}  // namespace quodeck::textengine
