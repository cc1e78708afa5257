/*
 * Finds page starts in HTML with one forward scan over the bytes, building no tree. The scan hops
 * from "<" to "<", and a tag reader turns each into a name, an end flag and a style value, which
 * is then searched for page breaks. A break before is recorded at once, while a break after waits
 * in a small pending list until its element's end tag. A table depth counter suppresses breaks
 * asked for inside tables. Input that ends inside a tag, comment or declaration ends the scan and
 * keeps the starts found so far.
 */
#include "components/engines/office/HtmlPageBreaks.h"

#include <string>

namespace quodeck::office {
namespace {

// Elements whose break after waits for their end tag at one time; more nested ones break nothing.
constexpr std::size_t kMostPendingAfter = 64;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_'; }

// Whether the style value breaks the page before or after its element.
void StyleBreaks(std::string_view style, bool& before, bool& after) {
  // Spaces and case are dropped first, so "Page-Break-Before: Always" becomes
  // "page-break-before:always" and one plain search finds it.
  std::string flat;
  flat.reserve(style.size());
  for (const char c : style) {
    if (!IsSpace(c)) flat += Lower(c);
  }
  before = flat.find("page-break-before:always") != std::string::npos ||
           flat.find("break-before:page") != std::string::npos;
  after = flat.find("page-break-after:always") != std::string::npos ||
          flat.find("break-after:page") != std::string::npos;
}

// Position of the first "</name" (any case) at or after `from`, else the input's end.
std::size_t FindEndTag(std::string_view html, std::size_t from, const std::string& name) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    // Later matches have even fewer bytes left, so the search can end here; the check also keeps
    // the index below inside the input.
    if (html.size() - at - 2 < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = Lower(html[at + 2 + i]) == name[i];
    if (same) return at;
  }
  return html.size();
}

struct Tag {
  std::string name;  // lower case
  bool end = false;
  // Points into the scanned HTML, so it is valid only as long as that buffer.
  std::string_view style;
  std::size_t after = 0;  // just past its ">"
};

// Reads the tag whose "<" is at `at`. False when the input ends inside it (`cut`) or when it
// is no tag at all (a "<" of text).
bool ReadTag(std::string_view html, std::size_t at, Tag& tag, bool& cut) {
  cut = false;
  std::size_t i = at + 1;
  tag.end = i < html.size() && html[i] == '/';
  if (tag.end) ++i;
  if (i >= html.size() || !IsNameStart(html[i])) return false;
  tag.name.clear();
  while (i < html.size() && IsNameChar(html[i])) tag.name += Lower(html[i++]);
  tag.style = {};
  bool styled = false;  // the first style attribute counts, as in a browser
  while (true) {
    while (i < html.size() && (IsSpace(html[i]) || html[i] == '/')) ++i;
    // Sets `cut` and returns false: the comma yields its right side.
    if (i >= html.size()) return cut = true, false;
    if (html[i] == '>') break;
    const std::size_t nameStart = i;
    while (i < html.size() && !IsSpace(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    const std::string_view name = html.substr(nameStart, i - nameStart);
    while (i < html.size() && IsSpace(html[i])) ++i;
    // An attribute without a value. Whatever stopped the reading is handled at the top of the
    // loop.
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && IsSpace(html[i])) ++i;
    if (i >= html.size()) return cut = true, false;
    std::string_view value;
    if (html[i] == '"' || html[i] == '\'') {
      // Searching for the same quote lets a ">" inside the value pass without ending the tag.
      const std::size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) return cut = true, false;
      value = html.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < html.size() && !IsSpace(html[i]) && html[i] != '>') ++i;
      value = html.substr(start, i - start);
    }
    if (!styled && name.size() == 5 && Lower(name[0]) == 's' && Lower(name[1]) == 't' && Lower(name[2]) == 'y' &&
        Lower(name[3]) == 'l' && Lower(name[4]) == 'e') {
      styled = true;
      tag.style = value;
    }
  }
  tag.after = i + 1;
  return true;
}

}  // namespace

std::vector<std::uint64_t> HtmlPageStarts(std::string_view html) {
  std::vector<std::uint64_t> starts;
  auto add = [&](std::size_t offset) {
    if (offset == 0 || offset >= html.size() || starts.size() >= kMaxHtmlPageStarts) return;
    // A break after and a break before can meet at one offset, as in "</p><p ...>" when both ask
    // for one; the second is dropped, which keeps the list strictly increasing.
    if (!starts.empty() && offset <= starts.back()) return;
    starts.push_back(offset);
  };
  struct Pending {
    std::string name;
    // Open elements of this name, counted from the pending one itself.
    std::size_t depth = 0;
  };
  std::vector<Pending> pending;
  std::size_t tables = 0;
  Tag tag;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = html.substr(pos);
    if (rest.substr(0, 4) == "<!--") {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
      const std::size_t end = html.find('>', pos + 2);
      if (end == std::string_view::npos) break;
      pos = end + 1;
      continue;
    }
    bool cut = false;
    if (!ReadTag(html, pos, tag, cut)) {
      if (cut) break;
      // A "<" of text: step past it alone, since a real tag may follow directly.
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    pos = tag.after;
    if (tag.end) {
      if (tag.name == "table" && tables > 0) --tables;
      // Runs backwards so that erasing an entry does not shift those still to be visited. With a
      // pending div holding a plain div, depth goes 1, 2, then 1 at the inner end tag and 0 at the
      // outer, where the page starts.
      for (std::size_t i = pending.size(); i-- > 0;) {
        if (pending[i].name != tag.name || --pending[i].depth > 0) continue;
        add(tag.after);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      }
      continue;
    }
    if (tag.name == "script" || tag.name == "style" || tag.name == "title" || tag.name == "textarea" ||
        tag.name == "xmp") {
      // Stops at the end tag, not past it, so the main loop reads that tag as usual; with none,
      // the scan ends.
      pos = FindEndTag(html, pos, tag.name);
      continue;
    }
    // Must precede the push below, or a new entry would count its own start tag twice.
    for (Pending& p : pending) {
      if (p.name == tag.name) ++p.depth;
    }
    bool before = false, after = false;
    if (!tag.style.empty()) StyleBreaks(tag.style, before, after);
    if (tables == 0) {
      if (before) add(at);
      if (after && pending.size() < kMostPendingAfter) pending.push_back(Pending{tag.name, 1});
    }
    // Raised only after the style check, so a break on an outermost table itself still counts.
    if (tag.name == "table") ++tables;
  }
  return starts;
}

}  // namespace quodeck::office
