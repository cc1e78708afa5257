// The product's shared numbers each have one home header, and no other product source (the
// tree but tests/, fuzz/ and build folders) defines a constant of them with a number of its own:
//   engine ids               abi/EngineIds.h
//   product error numbers    abi/ErrorNumbers.h
//   setting ids              extension/settings/SettingIds.h
// A source names them by the home's names; an engine's documented error list (text_error,
// general_error, pdf_error) and the handler's engine_error keep their names but take the values
// from the home. A second definition is reported as "<file>:<line>: <name> = <value>: <why>".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Its own namespace: the suite is built as one unit with the other scans of the tree.
namespace number_homes {

namespace fs = std::filesystem;

const char kEngineIds[] = "abi/EngineIds.h";
const char kErrorNumbers[] = "abi/ErrorNumbers.h";
const char kSettingIds[] = "extension/settings/SettingIds.h";

// A constant defined with an integer literal: "constexpr <type> <name> = <number>;" (or {...}).
const std::regex& Definition() {
  static const std::regex definition(
      R"(constexpr\s+[\w:<>]+(?:\s+[\w:<>]+)*\s+(\w+)\s*(?:=\s*|\{\s*)(-?\d+)[uUlL]*\s*[;}])");
  return definition;
}

std::string WithoutComment(const std::string& line) {
  const std::size_t comment = line.find("//");
  return comment == std::string::npos ? line : line.substr(0, comment);
}

struct Homes {
  std::map<std::string, std::string> homeOfName;  // every constant a home defines -> the home
  std::map<long, std::string> errorNumbers;       // value -> its name in abi/ErrorNumbers.h
};

// The constants a home header defines, name -> value, in the order of the file.
std::vector<std::pair<std::string, long>> DefinitionsOf(const std::string& text) {
  std::vector<std::pair<std::string, long>> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string code = WithoutComment(line);
    if (code.find("constexpr") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(code, m, Definition())) found.emplace_back(m[1].str(), std::stol(m[2].str()));
  }
  return found;
}

// Why `name` = `literal` outside its home is a second definition, or "" when it is none.
// `errorList`: the definition stands in a namespace of an error list (a name ending in _error).
std::string SecondDefinition(const Homes& homes, const std::string& name, const std::string& literal, bool errorList) {
  const long value = std::stol(literal);
  // An octal literal is a file mode (kErrorLogMode = 0600), never an error number.
  const bool octal = literal.size() > 1 && literal[0] == '0';
  static const std::regex settingName(R"(kSetting[A-Z]\w*|ID_[A-Z0-9_]+)");
  static const std::regex errorName(R"(kError[A-Z]\w*)");
  static const std::regex engineIdName(R"(k\w*EngineId)");
  auto home = homes.homeOfName.find(name);
  if (home != homes.homeOfName.end()) return name + " is defined in " + home->second;
  if (std::regex_match(name, settingName)) return std::string("a setting id; its home is ") + kSettingIds;
  if (std::regex_match(name, engineIdName)) return std::string("an engine id; its home is ") + kEngineIds;
  auto number = homes.errorNumbers.find(value);
  if (std::regex_match(name, errorName) && !octal) {
    return std::string("an error number; its home is ") + kErrorNumbers +
           (number != homes.errorNumbers.end() ? " (error_number::" + number->second + ")" : "");
  }
  if (errorList && number != homes.errorNumbers.end()) {
    return "an error list's number; take it from error_number::" + number->second + " of " + kErrorNumbers;
  }
  return "";
}

// The second definitions of one source file's text, "<file>:<line>: <name> = <value>: <why>".
std::vector<std::string> SecondDefinitionsOf(const Homes& homes, const std::string& file, const std::string& text) {
  static const std::regex openList(R"(^\s*namespace\s+\w+_error\s*\{)");
  std::vector<std::string> found;
  std::istringstream in(text);
  bool inErrorList = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string code = WithoutComment(line);
    if (code.find("namespace") != std::string::npos && std::regex_search(code, openList)) inErrorList = true;
    if (inErrorList && code.find('}') != std::string::npos && code.find("constexpr") == std::string::npos) {
      inErrorList = false;
    }
    if (code.find("constexpr") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(code, m, Definition())) continue;
    const std::string why = SecondDefinition(homes, m[1].str(), m[2].str(), inErrorList);
    if (why.empty()) continue;
    found.push_back(file + ":" + std::to_string(number) + ": " + m[1].str() + " = " + m[2].str() + ": " + why);
  }
  return found;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Homes ReadHomes(const fs::path& root) {
  Homes homes;
  for (const char* home : {kEngineIds, kErrorNumbers, kSettingIds}) {
    for (const auto& [name, value] : DefinitionsOf(ReadAll(root / home))) {
      homes.homeOfName.emplace(name, home);
      if (std::string(home) == kErrorNumbers) homes.errorNumbers.emplace(value, name);
    }
  }
  return homes;
}

bool Skipped(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return name == "tests" || name == "fuzz" || name == "build" || name.starts_with(".") ||
         fs::exists(folder / "CMakeCache.txt");
}

std::vector<std::string> TreeSecondDefinitions(const fs::path& root, const Homes& homes) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      if (Skipped(it->path())) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (relative == kEngineIds || relative == kErrorNumbers || relative == kSettingIds) continue;
    std::vector<std::string> more = SecondDefinitionsOf(homes, relative, ReadAll(it->path()));
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

TEST(NumberHomesTest, TheScanNamesEachKindOfSecondDefinition) {
  Homes homes;
  homes.homeOfName = {{"kEnginePdf", kEngineIds}, {"kNotWritten", kErrorNumbers}, {"ID_TEMP_PATH", kSettingIds}};
  homes.errorNumbers = {{48, "kNotWritten"}, {32, "kBadRequest"}};
  const std::string source =
      "constexpr std::int32_t kSettingTempFolder = 17;\n"       // 1: a setting id of its own
      "inline constexpr int kPdfEngineId = 2;\n"                // 2: an engine id of its own
      "constexpr LONG kErrorBadParameters = 32;\n"              // 3: an error number of its own
      "namespace pdf_error {\n"                                 // 4
      "inline constexpr unsigned kWritten = 48;\n"              // 5: an error list's own number
      "inline constexpr unsigned kFine = error_number::kNotWritten;\n"
      "}  // namespace pdf_error\n"                             // 7
      "inline constexpr unsigned kPages = 48;\n"                // 8: 48 outside an error list: no error number
      "static constexpr std::int32_t kNotWritten{48};\n"        // 9: a home's name
      "// constexpr std::int32_t kErrorInAComment = 32;\n"      // 10: a comment
      "constexpr const char* kErrorPageHead = \"<HTML>\";\n"     // 11: not a number
      "constexpr unsigned kErrorLogMode = 0600;\n";            // 12: a file mode
  EXPECT_EQ(SecondDefinitionsOf(homes, "x/y.cpp", source),
            (std::vector<std::string>{
                "x/y.cpp:1: kSettingTempFolder = 17: a setting id; its home is extension/settings/SettingIds.h",
                "x/y.cpp:2: kPdfEngineId = 2: an engine id; its home is abi/EngineIds.h",
                "x/y.cpp:3: kErrorBadParameters = 32: an error number; its home is abi/ErrorNumbers.h "
                "(error_number::kBadRequest)",
                "x/y.cpp:5: kWritten = 48: an error list's number; take it from error_number::kNotWritten of "
                "abi/ErrorNumbers.h",
                "x/y.cpp:9: kNotWritten = 48: kNotWritten is defined in abi/ErrorNumbers.h",
            }));
}

TEST(NumberHomesTest, EachHomeDefinesEachNumberOnce) {
  const fs::path root = QD_SOURCE_DIR;
  for (const char* home : {kEngineIds, kErrorNumbers}) {
    const auto definitions = DefinitionsOf(ReadAll(root / home));
    EXPECT_FALSE(definitions.empty()) << home;
    std::map<long, std::string> seen;
    for (const auto& [name, value] : definitions) {
      auto [it, added] = seen.emplace(value, name);
      EXPECT_TRUE(added) << home << ": " << value << " is both " << it->second << " and " << name;
    }
  }
}

TEST(NumberHomesTest, NoProductSourceDefinesASharedNumberOutsideItsHome) {
  const fs::path root = QD_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "abi")) << root;
  const Homes homes = ReadHomes(root);
  ASSERT_FALSE(homes.errorNumbers.empty());
  for (const std::string& found : TreeSecondDefinitions(root, homes)) ADD_FAILURE() << found;
}

}  // namespace number_homes
