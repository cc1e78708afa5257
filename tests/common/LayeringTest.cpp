// The include rules of the tree: every `#include "..."` of the product sources (everything but
// tests/, fuzz/ and build folders) names a file of its own folder or of a folder below it in
// the table. A break is reported as "<file>:<line>: <include> breaks <rule>". And no include
// circle: a unit (a header with its source, "x.h" and "x.cpp") never reaches itself through the
// units it includes; a circle is reported as "a -> b -> a". And one way into the event log: of
// the product code, only the event source (common/CEventLog.cpp) writes to it, of the host only
// its event writer (host/isapi/HostEvent.cpp), and each of them masks every text; the platform
// layer itself is the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string folder;              // path from the tree's root, no trailing slash
  std::vector<std::string> uses;   // the folders it may include besides its own
};

// Longer folders come first so that the most specific one decides.
const std::vector<Layer>& Table() {
  static const std::vector<Layer> table = {
      {"extension/settings", {"directory", "common", "platform", "abi"}},
      // The pipeline and the viewer commands are one deliverable, layered one way: the pipeline
      // runs the commands' states on the request context the commands declare; the commands
      // reach the pipeline only through the services interface they declare themselves.
      {"extension/pipeline", {"extension/commands", "extension/settings", "directory", "common", "platform", "abi"}},
      {"extension/commands", {"extension/settings", "directory", "common", "platform", "abi"}},
      {"filter/settings", {"directory", "common", "platform", "abi"}},
      {"filter/pipeline", {"filter/settings", "directory", "common", "platform", "abi"}},
      {"handler", {"extension/settings", "directory", "common", "platform", "abi"}},
      {"directory", {"common", "platform", "abi"}},
      {"components", {"common", "platform", "abi"}},
      {"common", {"platform", "abi"}},
      {"host", {"platform", "abi"}},
      {"platform", {"abi"}},
      {"abi", {"platform"}},
      // The version record source the build generates into every deliverable.
      {"cmake", {"platform", "abi"}},
  };
  return table;
}

bool Under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

const Layer* LayerOf(const std::string& file) {
  for (const Layer& layer : Table()) {
    if (Under(file, layer.folder)) return &layer;
  }
  return nullptr;
}

std::string RuleOf(const Layer& layer) {
  std::string rule = layer.folder + "/ uses only " + layer.folder + "/";
  for (const std::string& use : layer.uses) rule += ", " + use + "/";
  return rule;
}

bool IsSource(const fs::path& path) {
  static const std::vector<std::string> kinds = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc", ".in"};
  return std::find(kinds.begin(), kinds.end(), path.extension().string()) != kinds.end();
}

// Folders that hold no product source: the tests and fuzz targets, build output, hidden folders.
bool Skipped(const fs::path& folder) {
  std::string name = folder.filename().string();
  return name == "tests" || name == "fuzz" || name == "build" || name.starts_with(".") ||
         fs::exists(folder / "CMakeCache.txt");
}

// Calls fn(line number, included name) for each `#include "..."` of `file`.
void ForEachInclude(const fs::path& file, const std::function<void(int, const std::string&)>& fn) {
  static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The regular expression is slow in the sanitizer builds; most lines hold no include.
    if (line.find("include") == std::string::npos) continue;
    std::smatch match;
    if (std::regex_search(line, match, include)) fn(number, match[1].str());
  }
}

// The breaks of one file, "<file>:<line>: <include> breaks <rule>".
std::vector<std::string> BreaksOf(const fs::path& root, const fs::path& file) {
  std::string relative = fs::relative(file, root).generic_string();
  const Layer* layer = LayerOf(relative);
  std::vector<std::string> breaks;
  ForEachInclude(file, [&](int number, const std::string& target) {
    std::string where = relative + ":" + std::to_string(number) + ": \"" + target + "\" breaks ";
    if (layer == nullptr) {
      breaks.push_back(where + "every product source lies in a folder of the table");
      return;
    }
    bool allowed = Under(target, layer->folder);
    for (const std::string& use : layer->uses) allowed = allowed || Under(target, use);
    if (!allowed) breaks.push_back(where + RuleOf(*layer));
  });
  return breaks;
}

// Every product source of the tree.
std::vector<fs::path> ProductSources(const fs::path& root) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (Skipped(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
  }
  return files;
}

std::vector<std::string> TreeBreaks(const fs::path& root) {
  std::vector<std::string> breaks;
  for (const fs::path& file : ProductSources(root)) {
    std::vector<std::string> found = BreaksOf(root, file);
    breaks.insert(breaks.end(), found.begin(), found.end());
  }
  return breaks;
}

// A file's unit: its path from the root without the extension.
std::string UnitOf(const std::string& relative) { return fs::path(relative).replace_extension().generic_string(); }

// The include circles between units, each as "a -> b -> a" (one per circle found by a walk).
std::vector<std::string> IncludeCircles(const std::map<std::string, std::set<std::string>>& edges) {
  std::vector<std::string> circles;
  std::map<std::string, int> state;  // 1 on the walk's path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    state[unit] = 1;
    path.push_back(unit);
    auto found = edges.find(unit);
    if (found != edges.end()) {
      for (const std::string& next : found->second) {
        if (state[next] == 1) {
          std::string circle;
          for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) circle += *it + " -> ";
          circles.push_back(circle + next);
        } else if (state[next] == 0) {
          visit(next);
        }
      }
    }
    path.pop_back();
    state[unit] = 2;
  };
  for (const auto& [unit, targets] : edges) {
    if (state[unit] == 0) visit(unit);
  }
  return circles;
}

std::map<std::string, std::set<std::string>> TreeUnitEdges(const fs::path& root) {
  std::map<std::string, std::set<std::string>> edges;
  for (const fs::path& file : ProductSources(root)) {
    const std::string unit = UnitOf(fs::relative(file, root).generic_string());
    ForEachInclude(file, [&](int, const std::string& target) {
      if (!fs::exists(root / target)) return;  // a generated file or a library's header
      const std::string to = UnitOf(target);
      if (to != unit) edges[unit].insert(to);
    });
  }
  return edges;
}

TEST(LayeringTest, EveryIncludeOfTheProductTreeKeepsTheLayerTable) {
  fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "common")) << root;
  for (const std::string& found : TreeBreaks(root)) ADD_FAILURE() << found;
}

TEST(LayeringTest, NoUnitReachesItselfThroughItsIncludes) {
  // The walk names a circle it is given.
  std::map<std::string, std::set<std::string>> circle{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"a"}}};
  EXPECT_EQ(IncludeCircles(circle), (std::vector<std::string>{"a -> b -> c -> a"}));
  std::map<std::string, std::set<std::string>> diamond{{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}};
  EXPECT_TRUE(IncludeCircles(diamond).empty());

  // The folders kept free of circles: none of their units takes part in one.
  const std::vector<std::string> kept = {"abi",       "platform", "common", "directory", "components",
                                         "extension", "filter",   "handler", "host"};
  auto touchesKept = [&](const std::string& circle) {
    for (const std::string& folder : kept) {
      if (circle.starts_with(folder + "/") || circle.find("> " + folder + "/") != std::string::npos) return true;
    }
    return false;
  };
  fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "common")) << root;
  for (const std::string& found : IncludeCircles(TreeUnitEdges(root))) {
    if (touchesKept(found)) ADD_FAILURE() << "include circle: " << found;
  }
}

// A trace call's text up to its closing parenthesis, from its opening one at `open` (strings and
// characters skipped); the rest of the text when it does not close.
std::string CallText(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return text.substr(open, i + 1 - open);
    }
  }
  return text.substr(open);
}

// No trace line masks its arguments itself: a masked argument (MaskedUrl and its kin) is masked by
// LogPrint once the log is known to write, a masked copy made in the call's arguments would be
// made with the log off as well.
TEST(LayeringTest, NoTraceLineMasksItsArgumentsBeforeTheLogWrites) {
  fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "common")) << root;
  std::size_t calls = 0;
  for (const fs::path& file : ProductSources(root)) {
    const std::string relative = fs::relative(file, root).generic_string();
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = text.find("LogPrint"); at != std::string::npos; at = text.find("LogPrint", at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) != 0 || text[at - 1] == '_')) continue;
      std::size_t open = at + std::string_view("LogPrint").size();
      if (text.compare(open, 5, "Error") == 0) open += 5;
      if (open >= text.size() || text[open] != '(') continue;
      ++calls;
      if (CallText(text, open).find("RedactSecret") != std::string::npos) {
        const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
        ADD_FAILURE() << relative << ":" << line << ": a trace line masks its argument eagerly; pass MaskedUrl(...) "
                      << "(common/LogRedact.h) instead";
      }
    }
  }
  EXPECT_GT(calls, 1000u);  // the walk saw the tree's trace lines
}

// Every event of a deliverable goes through CEventLog::Report, and every event of the host through
// WriteHostEvent, each of which masks its texts: no other source of the products or of the host may
// reach the platform's event log (its header or its ReportEventA) and so write an event the
// masker never saw.
TEST(LayeringTest, OnlyTheEventSourceWritesTheDeliverablesEvents) {
  fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "common")) << root;
  const std::string writers[] = {"common/CEventLog.cpp", "host/isapi/HostEvent.cpp"};
  // The products mask a free text through common/LogRedact.h, the host through the engine itself.
  const std::string masks[] = {"RedactSecretText(", "platform::text::MaskText("};
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    std::ifstream in(root / writers[i]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(masks[i]), std::string::npos) << writers[i] << ": writes events without masking them";
  }
  std::size_t seen = 0;
  std::size_t hostSeen = 0;
  for (const fs::path& file : ProductSources(root)) {
    const std::string relative = fs::relative(file, root).generic_string();
    if (Under(relative, "platform") ||
        std::find(std::begin(writers), std::end(writers), relative) != std::end(writers)) {
      continue;
    }
    if (Under(relative, "host")) ++hostSeen;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.find("platform/eventlog/EventLog.h") != std::string::npos || line.find("ReportEventA") != std::string::npos ||
          line.find("platform::eventlog::") != std::string::npos) {
        ADD_FAILURE() << relative << ":" << number << ": writes to the event log past CEventLog::Report: " << line;
      }
    }
    ++seen;
  }
  EXPECT_GT(seen, 100u);     // the walk found the product tree
  EXPECT_GT(hostSeen, 10u);  // and the host's
}

}  // namespace
