// The include rule of the tree: every `#include "..."` of the product sources (everything but
// tests/, fuzz/ and build folders) names a file of its own folder or of a folder below it in
// the table. A break is reported as "<file>:<line>: <include> breaks <rule>".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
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

// The breaks of one file, "<file>:<line>: <include> breaks <rule>".
std::vector<std::string> BreaksOf(const fs::path& root, const fs::path& file) {
  static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::string relative = fs::relative(file, root).generic_string();
  const Layer* layer = LayerOf(relative);
  std::vector<std::string> breaks;
  std::ifstream in(file);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // The regular expression is slow in the sanitizer builds; most lines hold no include.
    if (line.find("include") == std::string::npos) continue;
    std::smatch match;
    if (!std::regex_search(line, match, include)) continue;
    std::string target = match[1].str();
    std::string where = relative + ":" + std::to_string(number) + ": \"" + target + "\" breaks ";
    if (layer == nullptr) {
      breaks.push_back(where + "every product source lies in a folder of the table");
      continue;
    }
    bool allowed = Under(target, layer->folder);
    for (const std::string& use : layer->uses) allowed = allowed || Under(target, use);
    if (!allowed) breaks.push_back(where + RuleOf(*layer));
  }
  return breaks;
}

std::vector<std::string> TreeBreaks(const fs::path& root) {
  std::vector<std::string> breaks;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (Skipped(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !IsSource(it->path())) continue;
    std::vector<std::string> found = BreaksOf(root, it->path());
    breaks.insert(breaks.end(), found.begin(), found.end());
  }
  return breaks;
}

TEST(LayeringTest, EveryIncludeOfTheProductTreeKeepsTheLayerTable) {
  fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "common")) << root;
  for (const std::string& found : TreeBreaks(root)) ADD_FAILURE() << found;
}

}  // namespace
