#include "components/engines/text/HtmlReader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "components/engines/text/TextDecode.h"

namespace quodeck::textengine {

namespace {

constexpr std::size_t kTitleBytes = 256;
constexpr std::size_t kLongestEntityName = 32;
constexpr std::size_t kLongestPictureReference = 4096;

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
    if (value == 0) value = 0xFFFD;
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
int HeadingLevel(std::string_view name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return name[1] - '0';
  return 0;
}

class Reader {
 public:
  Reader(std::string_view in, const HtmlReadOptions& options) : in_(in), options_(options) {}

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
    Flush();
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
      std::string source;
      const bool picture = options_.keepPictures && name == "img";
      if (!SkipAttributes(selfClosing, picture ? &source : nullptr)) return;
      if (picture) {
        Picture(source);
        return;
      }
      StartTag(name, selfClosing);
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

  // Past the attributes and the closing ">"; false (and at the end) when the input ends
  // inside the tag, which then counts for nothing. With `source`, the first "src" attribute's
  // value goes there, its character references decoded.
  bool SkipAttributes(bool& selfClosing, std::string* source = nullptr) {
    bool sourceSeen = false;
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
      const bool wanted = source != nullptr && !sourceSeen && attribute.size() == 3 && Lower(attribute[0]) == 's' &&
                          Lower(attribute[1]) == 'r' && Lower(attribute[2]) == 'c';
      while (pos_ < in_.size() && IsHtmlSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size() || in_[pos_] != '=') continue;
      ++pos_;
      while (pos_ < in_.size() && IsHtmlSpace(in_[pos_])) ++pos_;
      if (pos_ >= in_.size()) break;
      const std::size_t valueStart = pos_;
      std::size_t valueEnd = pos_;
      if (in_[pos_] == '"' || in_[pos_] == '\'') {
        const std::size_t close = in_.find(in_[pos_], pos_ + 1);
        if (close == std::string_view::npos) break;
        pos_ = close + 1;
        valueEnd = close;
        if (wanted) *source = DecodeReferences(in_.substr(valueStart + 1, valueEnd - valueStart - 1));
      } else {
        while (pos_ < in_.size() && !IsHtmlSpace(in_[pos_]) && in_[pos_] != '>') ++pos_;
        valueEnd = pos_;
        if (wanted) *source = DecodeReferences(in_.substr(valueStart, valueEnd - valueStart));
      }
      sourceSeen = sourceSeen || wanted;
    }
    if (source != nullptr) source->clear();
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
    const BlockKind kind = current_.kind;
    const int level = current_.level;
    Flush();
    document_.blocks.push_back(Block{BlockKind::Picture, 0, CutUtf8(std::move(source), kLongestPictureReference)});
    current_.kind = kind;
    current_.level = level;
  }

  void StartTag(const std::string& name, bool selfClosing) {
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
      StartBlock(BlockKind::ListItem);
      inListItem_ = true;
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
    if (name == "br") {
      LineBreak();
    } else if (name == "pre" || name == "listing") {
      if (preDepth_ > 0) --preDepth_;
      EndBlock();
    } else if (HeadingLevel(name) != 0 || name == "li" || IsBlockBoundary(name)) {
      if (name == "li" || name == "ul" || name == "ol") inListItem_ = false;
      EndBlock();
    }
  }

  void AppendText(std::string_view text) {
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
    if (!text.empty()) document_.blocks.push_back(current_);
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
  std::uint32_t preDepth_ = 0;
  std::string skipName_;
  std::uint32_t skipDepth_ = 0;
};

}  // namespace

HtmlDocument ReadHtml(std::string_view text, const HtmlReadOptions& options) { return Reader(text, options).Run(); }

}  // namespace quodeck::textengine
