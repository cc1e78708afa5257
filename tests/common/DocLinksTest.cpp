// The tree's documents keep their links: every relative link of README.md and of the pages below
// docs/ names a file or folder of the tree, and its "#anchor" a heading of the page it names, so a
// page that moves or a heading that is renamed breaks this test rather than a reader's click. A
// broken link is reported as "<file>:<line>: <target>: <why>". And every page below docs/ can be
// reached from README.md by following its links.
//
// What counts as a link: inline links and pictures ("[text](target)", "![alt](target)") and
// reference definitions ("[name]: target") outside fenced and indented code blocks and code
// spans. Addresses with a scheme (https:, mailto:) and "//host/..." are not checked; a target that
// starts with "/" is read from the tree's root, as the repository's web view reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files/TempDir.h"

namespace {
namespace doclinks {

namespace fs = std::filesystem;

// The anchor the repository's web view gives a heading: the heading's text as shown (a link
// shows its text), lower-cased, everything but letters, digits, blanks, "-" and "_" removed, then
// each blank a "-". Letters outside ASCII stay (those of Latin-1 lower-cased); the punctuation and
// symbols of U+00A1-U+00BF, U+00D7, U+00F7 and U+2000-U+2BFF go.
std::string Slug(std::string_view heading) {
  std::string shown;
  for (std::size_t i = 0; i < heading.size(); ++i) {
    // "[text](target)" shows as "text"; "![alt](target)" as "alt".
    if (heading[i] == ']' && i + 1 < heading.size() && heading[i + 1] == '(') {
      const std::size_t close = heading.find(')', i);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    shown += heading[i];
  }
  std::string slug;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x80) {
      if (std::isalnum(c) != 0 || c == '-' || c == '_') {
        slug += static_cast<char>(std::tolower(c));
      } else if (c == ' ') {
        slug += '-';
      }
      continue;
    }
    // One UTF-8 sequence; a stray byte stands as one.
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    length = std::min(length, shown.size() - i);
    std::string sequence = shown.substr(i, length);
    i += length - 1;
    const auto second = sequence.size() > 1 ? static_cast<unsigned char>(sequence[1]) : 0;
    if (c == 0xC2 && second >= 0xA1 && second <= 0xBF) continue;      // ¡ to ¿
    if (c == 0xC3 && (second == 0x97 || second == 0xB7)) continue;   // × ÷
    if (c == 0xE2 && second >= 0x80 && second <= 0xAF) continue;  // U+2000-U+2BFF
    if (c == 0xC3 && second >= 0x80 && second <= 0x9E) sequence[1] = static_cast<char>(second + 0x20);
    slug += sequence;
  }
  return slug;
}

// A markdown text's lines with those of code blocks (fenced, and indented after a blank line or
// another code line) emptied, so that nothing in them counts as a heading or a link.
std::vector<std::string> ProseLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string fence;  // the open fence's marker, "" outside one
  bool previousBlank = true;
  bool previousCode = false;
  for (std::string& line : lines) {
    const std::size_t indent = line.find_first_not_of(' ');
    const bool blank = indent == std::string::npos;
    const std::string_view rest = blank ? std::string_view() : std::string_view(line).substr(indent);
    if (!fence.empty()) {
      if (indent < 4 && rest.starts_with(fence) && rest.find_first_not_of(fence[0]) >= rest.find_last_not_of(' ') + 1) {
        fence.clear();
      }
      line.clear();
      previousBlank = true;
      previousCode = false;
      continue;
    }
    if (!blank && indent < 4 && (rest.starts_with("```") || rest.starts_with("~~~"))) {
      fence = std::string(rest.substr(0, rest.find_first_not_of(rest[0])));
      line.clear();
      continue;
    }
    const bool indented = !blank && (indent >= 4 || line[0] == '\t');
    const bool code = indented && (previousBlank || previousCode);
    if (code) line.clear();
    previousCode = code || (blank && previousCode);
    previousBlank = blank;
  }
  return lines;
}

// The anchors of a markdown text's headings ("#" headings, and text lines underlined with "=" or
// "-"); a heading whose anchor came before gets "-1", "-2", ... as the web view gives it.
std::set<std::string> Anchors(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  auto add = [&](std::string_view heading) {
    std::string slug = Slug(heading);
    const int count = seen[slug]++;
    anchors.insert(count == 0 ? slug : slug + "-" + std::to_string(count));
  };
  const std::vector<std::string> lines = ProseLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || indent > 3) continue;
    std::string_view rest = std::string_view(line).substr(indent);
    const std::size_t hashes = rest.find_first_not_of('#');
    if (hashes >= 1 && hashes <= 6 && rest[0] == '#' && (hashes == rest.size() || rest[hashes] == ' ')) {
      std::string_view heading = hashes == rest.size() ? std::string_view() : rest.substr(hashes + 1);
      // Closing hashes and the blanks around the text are no part of it.
      while (!heading.empty() && heading.back() == ' ') heading.remove_suffix(1);
      const std::size_t closing = heading.find_last_not_of('#');
      if (closing != std::string_view::npos && closing + 1 < heading.size() && heading[closing] == ' ') {
        heading = heading.substr(0, closing);
      }
      while (!heading.empty() && heading.back() == ' ') heading.remove_suffix(1);
      while (!heading.empty() && heading.front() == ' ') heading.remove_prefix(1);
      add(heading);
      continue;
    }
    // An underline: the line above is a heading when it is plain text.
    const bool underline = (rest[0] == '=' || rest[0] == '-') &&
                           rest.find_first_not_of(rest[0]) >= rest.find_last_not_of(' ') + 1;
    if (underline && i > 0) {
      const std::string& above = lines[i - 1];
      const std::size_t at = above.find_first_not_of(' ');
      if (at != std::string::npos && at < 4 && std::string_view("#-*+|>").find(above[at]) == std::string_view::npos) {
        std::string_view heading = std::string_view(above).substr(at);
        while (!heading.empty() && heading.back() == ' ') heading.remove_suffix(1);
        add(heading);
      }
    }
  }
  return anchors;
}

struct Link {
  int line;            // where its target begins, from 1
  std::string target;  // as written, without "<>" and title
};

// The links of a markdown text, in order (see the file's head for what counts).
std::vector<Link> Links(const std::string& text) {
  std::vector<std::string> lines = ProseLines(text);
  std::string prose;
  for (const std::string& line : lines) prose += line + '\n';
  // Code spans: a run of backticks up to the next run of the same length within its paragraph;
  // their insides become blanks (line ends stay).
  for (std::size_t i = 0; i < prose.size();) {
    if (prose[i] != '`') {
      ++i;
      continue;
    }
    const std::size_t run = prose.find_first_not_of('`', i) == std::string::npos ? prose.size() - i
                                                                                 : prose.find_first_not_of('`', i) - i;
    const std::size_t paragraphEnd = std::min(prose.find("\n\n", i), prose.size());
    std::size_t close = i + run;
    bool found = false;
    while ((close = prose.find('`', close)) != std::string::npos && close < paragraphEnd) {
      std::size_t closeRun = 0;
      while (close + closeRun < prose.size() && prose[close + closeRun] == '`') ++closeRun;
      if (closeRun == run) {
        found = true;
        break;
      }
      close += closeRun;
    }
    if (!found) {
      i += run;
      continue;
    }
    for (std::size_t k = i; k < close + run; ++k) {
      if (prose[k] != '\n') prose[k] = ' ';
    }
    i = close + run;
  }

  std::vector<Link> links;
  auto lineOf = [&](std::size_t at) { return 1 + static_cast<int>(std::count(prose.begin(), prose.begin() + at, '\n')); };
  // Inline links and pictures.
  for (std::size_t at = prose.find("]("); at != std::string::npos; at = prose.find("](", at + 2)) {
    std::size_t begin = at + 2;
    while (begin < prose.size() && prose[begin] == ' ') ++begin;
    std::string target;
    if (begin < prose.size() && prose[begin] == '<') {
      const std::size_t end = prose.find('>', begin);
      if (end == std::string::npos) continue;
      target = prose.substr(begin + 1, end - begin - 1);
    } else {
      int depth = 0;
      std::size_t end = begin;
      for (; end < prose.size(); ++end) {
        const char c = prose[end];
        if (c == ' ' || c == '\n' || c == '\t') break;
        if (c == '(') ++depth;
        if (c == ')' && depth-- == 0) break;
      }
      target = prose.substr(begin, end - begin);
    }
    links.push_back({lineOf(begin), target});
  }
  // Reference definitions.
  std::size_t lineStart = 0;
  for (int number = 1; lineStart < prose.size(); ++number) {
    const std::size_t lineEnd = std::min(prose.find('\n', lineStart), prose.size());
    std::string_view line(prose.data() + lineStart, lineEnd - lineStart);
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent < 4 && line[indent] == '[') {
      const std::size_t close = line.find("]:", indent);
      if (close != std::string_view::npos && close > indent + 1) {
        std::string_view rest = line.substr(close + 2);
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin != std::string_view::npos) {
          std::string_view target = rest.substr(begin, rest.find(' ', begin) - begin);
          if (target.size() > 1 && target.front() == '<' && target.back() == '>') target = target.substr(1, target.size() - 2);
          links.push_back({number, std::string(target)});
        }
      }
    }
    lineStart = lineEnd + 1;
  }
  return links;
}

// "%xx" decoded; a "%" without two hex digits stays.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsMarkdown(const fs::path& path) { return path.extension() == ".md"; }

// True for "L<n>" and "L<n>-L<m>", the line anchors the web view gives a file that is no page.
bool IsLineAnchor(std::string_view anchor) {
  auto number = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (!anchor.starts_with('L')) return false;
  const std::size_t dash = anchor.find("-L");
  if (dash == std::string_view::npos) return number(anchor.substr(1));
  return number(anchor.substr(1, dash - 1)) && number(anchor.substr(dash + 2));
}

// Where a relative link of `file` leads, below `root`: empty for an address that is not checked.
struct Resolved {
  bool checked = false;
  fs::path path;  // lexically normal, absolute
  std::string anchor;
};

Resolved Resolve(const fs::path& root, const fs::path& file, const std::string& target) {
  Resolved resolved;
  if (target.starts_with("//")) return resolved;
  const std::size_t colon = target.find(':');
  const std::size_t slash = target.find_first_of("/#?");
  if (colon != std::string::npos && colon > 0 && colon < slash && std::isalpha(static_cast<unsigned char>(target[0])) != 0) {
    return resolved;  // a scheme: https:, mailto:, ...
  }
  resolved.checked = true;
  const std::size_t hash = target.find('#');
  std::string path = PercentDecoded(target.substr(0, std::min(hash, target.find('?'))));
  resolved.anchor = hash == std::string::npos ? std::string() : PercentDecoded(target.substr(hash + 1));
  if (path.empty()) {
    resolved.path = file;
  } else if (path.starts_with('/')) {
    resolved.path = (root / path.substr(1)).lexically_normal();
  } else {
    resolved.path = (file.parent_path() / path).lexically_normal();
  }
  return resolved;
}

// The broken links of `file`, each "<file>:<line>: <target>: <why>" (the file named from `root`).
std::vector<std::string> BrokenLinks(const fs::path& root, const fs::path& file) {
  const fs::path normalRoot = root.lexically_normal();
  const std::string name = file.lexically_relative(normalRoot).generic_string();
  std::vector<std::string> broken;
  std::map<fs::path, std::set<std::string>> anchorsOf;
  for (const Link& link : Links(quodeck::test::ReadFileText(file))) {
    const std::string where = name + ":" + std::to_string(link.line) + ": " + link.target + ": ";
    if (link.target.empty()) {
      broken.push_back(where + "the link names nothing");
      continue;
    }
    const Resolved resolved = Resolve(normalRoot, file.lexically_normal(), link.target);
    if (!resolved.checked) continue;
    const fs::path inside = resolved.path.lexically_relative(normalRoot);
    if (inside.empty() || *inside.begin() == "..") {
      broken.push_back(where + "leads out of the tree");
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::status(resolved.path, error);
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      broken.push_back(where + "no file or folder " + inside.generic_string());
      continue;
    }
    if (resolved.anchor.empty()) continue;
    if (fs::is_directory(status)) {
      broken.push_back(where + "a folder has no headings");
    } else if (!IsMarkdown(resolved.path)) {
      if (!IsLineAnchor(resolved.anchor)) broken.push_back(where + inside.generic_string() + " is no page: only #L<n> anchors");
    } else {
      auto found = anchorsOf.find(resolved.path);
      if (found == anchorsOf.end()) {
        found = anchorsOf.emplace(resolved.path, Anchors(quodeck::test::ReadFileText(resolved.path))).first;
      }
      if (found->second.count(resolved.anchor) == 0) {
        broken.push_back(where + inside.generic_string() + " has no heading #" + resolved.anchor);
      }
    }
  }
  return broken;
}

// README.md and every page below docs/.
std::vector<fs::path> Documents(const fs::path& root) {
  std::vector<fs::path> documents = {root / "README.md"};
  if (fs::is_directory(root / "docs")) {
    for (const auto& entry : fs::recursive_directory_iterator(root / "docs")) {
      if (entry.is_regular_file() && IsMarkdown(entry.path())) documents.push_back(entry.path());
    }
  }
  std::sort(documents.begin() + 1, documents.end());
  return documents;
}

// The pages below docs/ that no chain of links from README.md reaches, named from `root`.
std::vector<std::string> UnreachedPages(const fs::path& root) {
  const fs::path normalRoot = root.lexically_normal();
  std::set<fs::path> reached = {(normalRoot / "README.md")};
  std::deque<fs::path> next = {normalRoot / "README.md"};
  while (!next.empty()) {
    const fs::path page = next.front();
    next.pop_front();
    for (const Link& link : Links(quodeck::test::ReadFileText(page))) {
      const Resolved resolved = Resolve(normalRoot, page, link.target);
      if (!resolved.checked || !IsMarkdown(resolved.path) || !fs::is_regular_file(resolved.path)) continue;
      if (reached.insert(resolved.path).second) next.push_back(resolved.path);
    }
  }
  std::vector<std::string> unreached;
  for (const fs::path& page : Documents(normalRoot)) {
    if (reached.count(page.lexically_normal()) == 0) unreached.push_back(page.lexically_relative(normalRoot).generic_string());
  }
  return unreached;
}

}  // namespace doclinks

TEST(DocLinksTest, AHeadingsAnchorIsItsShownTextLowerCasedWithoutPunctuation) {
  struct Case {
    const char* heading;
    const char* anchor;
  };
  const Case cases[] = {
      {"What the system does not do", "what-the-system-does-not-do"},
      {"The filter's request and its stages", "the-filters-request-and-its-stages"},
      {"`abi/` and the bridge's record", "abi-and-the-bridges-record"},
      {"A_b - c", "a_b---c"},
      {"Limits & hardening (host)", "limits--hardening-host"},
      {"Page \xC2\xAB and \xC2\xBB links", "page--and--links"},
      {"\xC3\x9C" "ber Qu\xC3\xA4lle", "\xC3\xBC" "ber-qu\xC3\xA4lle"},
      {"[Office helper](reference.md#x) budget", "office-helper-budget"},
      {"Version 2.0: what's new?", "version-20-whats-new"},
  };
  for (const Case& c : cases) EXPECT_EQ(doclinks::Slug(c.heading), c.anchor) << c.heading;
}

TEST(DocLinksTest, APagesAnchorsAreItsHeadingsOutsideCodeWithRepeatsNumbered) {
  const std::string page =
      "# Title\n\nText.\n\n## Limits and hardening ##\n\n## Limits and hardening\n\n"
      "Underlined\n==========\n\nAlso underlined\n---\n\n"
      "```\n# not a heading\n```\n\n    # indented code, no heading\n\n#nospace\n";
  EXPECT_EQ(doclinks::Anchors(page), (std::set<std::string>{"title", "limits-and-hardening", "limits-and-hardening-1",
                                                            "underlined", "also-underlined"}));
}

// One page's links against a small tree: docs/other.md with its headings, a source file and a
// folder, a page with a blank in its name.
TEST(DocLinksTest, EachBrokenLinkIsNamedWithItsLineAndWhy) {
  quodeck::test::TempDir tree("doclinks");
  tree.Write("docs/other.md", "# Other page\n\n## Limits and hardening\n\n## Limits and hardening\n\nSetext\n===\n");
  tree.Write("docs/two words.md", "# Two\n");
  tree.Write("src/file.h", "int x;\n");
  tree.Write("README.md", "# Readme\n");

  struct Case {
    const char* name;
    const char* page;  // docs/page.md
    std::vector<std::string> broken;
  };
  const std::vector<Case> cases = {
      {"a page", "[ok](other.md)", {}},
      {"a heading, a repeated one, an underlined one",
       "[a](other.md#limits-and-hardening) [b](other.md#limits-and-hardening-1) [c](other.md#setext)", {}},
      {"a missing heading", "x\n[bad](other.md#no-such)", {"docs/page.md:2: other.md#no-such: docs/other.md has no heading #no-such"}},
      {"an anchor's case counts", "[bad](other.md#Other-page)",
       {"docs/page.md:1: other.md#Other-page: docs/other.md has no heading #Other-page"}},
      {"a missing page", "[gone](missing.md)", {"docs/page.md:1: missing.md: no file or folder docs/missing.md"}},
      {"a heading of the page itself", "## Local\n[self](#local) [bad](#nope)",
       {"docs/page.md:2: #nope: docs/page.md has no heading #nope"}},
      {"a source file, its lines, a folder", "[f](../src/file.h) [l](../src/file.h#L3-L9) [d](../src/) [r](../README.md#readme)", {}},
      {"an anchor on a source file or a folder", "[f](../src/file.h#top)\n[d](../src#x)",
       {"docs/page.md:1: ../src/file.h#top: src/file.h is no page: only #L<n> anchors",
        "docs/page.md:2: ../src#x: a folder has no headings"}},
      {"code spans and blocks are no links",
       "`[a](missing.md)` and ``[b](` missing.md)``\n\n```\n[c](missing.md)\n```\n\n    [d](missing.md)\n", {}},
      {"addresses with a scheme are not checked",
       "[w](https://example.com/missing.md) [m](mailto:x@example.com) [p](//example.com/x)", {}},
      {"out of the tree", "[out](../../outside.md)", {"docs/page.md:1: ../../outside.md: leads out of the tree"}},
      {"link text over two lines", "[Office helper\nmemory budget](other.md#budget)",
       {"docs/page.md:2: other.md#budget: docs/other.md has no heading #budget"}},
      {"a reference definition and a picture", "[ref]: missing.md\n![pic](pic.png \"title\")",
       {"docs/page.md:2: pic.png: no file or folder docs/pic.png", "docs/page.md:1: missing.md: no file or folder docs/missing.md"}},
      {"from the root, in angle brackets, percent-encoded",
       "[r](/docs/other.md#other-page) [a](<two words.md>) [p](two%20words.md#two)", {}},
      {"an empty target", "[nothing]()", {"docs/page.md:1: : the link names nothing"}},
  };
  for (const Case& c : cases) {
    const std::string page = tree.Write("docs/page.md", c.page);
    EXPECT_EQ(doclinks::BrokenLinks(tree.path(), page), c.broken) << c.name;
  }
}

TEST(DocLinksTest, APageNoLinkChainFromTheReadmeReachesIsNamed) {
  quodeck::test::TempDir tree("doclinks");
  tree.Write("README.md", "# Readme\n\nSee [a](docs/a.md).\n");
  tree.Write("docs/a.md", "# A\n\n[b](sub/b.md)\n");
  tree.Write("docs/sub/b.md", "# B\n\n[back](../../README.md)\n");
  tree.Write("docs/c.md", "# C\n\n[a](a.md)\n");
  EXPECT_EQ(doclinks::UnreachedPages(tree.path()), (std::vector<std::string>{"docs/c.md"}));
}

TEST(DocLinksTest, EveryLinkOfTheReadmeAndTheDocsPagesLeadsToAFileOrHeading) {
  const doclinks::fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(doclinks::fs::is_regular_file(root / "README.md")) << root;
  for (const doclinks::fs::path& document : doclinks::Documents(root)) {
    for (const std::string& broken : doclinks::BrokenLinks(root, document)) ADD_FAILURE() << broken;
  }
  for (const std::string& page : doclinks::UnreachedPages(root)) ADD_FAILURE() << page << ": no link from README.md leads here";
}

}  // namespace
