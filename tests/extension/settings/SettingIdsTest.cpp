#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "extension/settings/SettingIds.h"

namespace {

namespace fs = std::filesystem;

// The two ids never convert into each other nor from a bare number.
static_assert(!std::is_convertible_v<EngineId, SettingsSetId>);
static_assert(!std::is_convertible_v<SettingsSetId, EngineId>);
static_assert(!std::is_convertible_v<int, EngineId>);
static_assert(!std::is_convertible_v<int, SettingsSetId>);

// The product's own sources (the tests and the build tree aside).
const char* const kSourceFolders[] = {"common", "directory", "extension", "handler", "filter",
                                      "components", "platform", "host", "abi"};

struct SourceFile {
  std::string name;  // relative to the source root
  std::vector<std::string> lines;  // with // comments removed
};

std::vector<SourceFile> ProductSources() {
  std::vector<SourceFile> files;
  const fs::path root(QD_SOURCE_DIR);
  for (const char* folder : kSourceFolders) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      SourceFile file{fs::relative(entry.path(), root).string(), {}};
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        const std::size_t comment = line.find("//");
        file.lines.push_back(comment == std::string::npos ? line : line.substr(0, comment));
      }
      files.push_back(std::move(file));
    }
  }
  return files;
}

// The ID_ constants of SettingIds.h: name -> value.
std::map<std::string, std::int32_t> IdConstants() {
  std::map<std::string, std::int32_t> constants;
  std::ifstream in(std::string(QD_SOURCE_DIR) + "/extension/settings/SettingIds.h");
  const std::regex definition(R"(constexpr\s+std::int32_t\s+(ID_[A-Z0-9_]+)\s*=\s*(-?\d+)\s*;)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, definition)) constants[m[1]] = std::stoi(m[2]);
  }
  return constants;
}

const SettingIdInfo* FindByKeyName(const std::string& name) {
  std::size_t count = 0;
  const SettingIdInfo* table = SettingIdTable(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].keyName == name) return &table[i];
  }
  return nullptr;
}

// Every setting id the code reads is in the table. A reader names its setting with an ID_
// constant of SettingIds.h, and each such constant has the table entry of the same key name and
// id; a number or a constant of the reader's own (kName) in a read is refused. A lower-case name
// is a parameter that a forwarding accessor passes on (its callers are checked where they call).
TEST(SettingIdTable, EveryIdTheCodeReadsIsInTheTable) {
  const std::map<std::string, std::int32_t> constants = IdConstants();
  ASSERT_FALSE(constants.empty());
  for (const auto& [name, value] : constants) {
    const SettingIdInfo* info = FindByKeyName(name);
    ASSERT_NE(info, nullptr) << name << " has no entry in the setting-id table";
    EXPECT_EQ(info->id, value) << name;
  }

  const std::regex read(R"(\b(ReadSetting|GetSettingFromID)\s*\(\s*([^,]*?)\s*,)");
  const std::regex idToken(R"(\bID_[A-Z0-9_]+\b)");
  const std::regex literal(R"("(?:[^"\\]|\\.)*")");
  const std::regex forwarded(R"((?!k[A-Z])[a-z][A-Za-z0-9_]*)");
  // "std::int32_t settingId": the parameter list of a declaration.
  const std::regex declaration(R"((const\s+)?[A-Za-z_][\w:<>]*\s*[&*]?\s+[a-z]\w*)");
  std::size_t reads = 0;
  for (const SourceFile& file : ProductSources()) {
    for (std::size_t n = 0; n < file.lines.size(); ++n) {
      const std::string& line = file.lines[n];
      // The regular expressions are slow in the sanitizer builds: a line without an ID_ token
      // and without a read is passed over before they run.
      const bool hasId = line.find("ID_") != std::string::npos;
      const bool hasRead =
          line.find("ReadSetting") != std::string::npos || line.find("GetSettingFromID") != std::string::npos;
      if (!hasId && !hasRead) continue;
      const std::string where = file.name + ":" + std::to_string(n + 1);
      // Text inside a string literal (a trace naming an item, say) is not a constant.
      const std::string code = hasId ? std::regex_replace(line, literal, "\"\"") : std::string();
      for (std::sregex_iterator it(code.begin(), code.end(), idToken), end; it != end; ++it) {
        EXPECT_EQ(constants.count(it->str()), 1u) << where << ": " << it->str() << " is not a setting id of the table";
      }
      if (!hasRead) continue;
      for (std::sregex_iterator it(line.begin(), line.end(), read), end; it != end; ++it) {
        const std::string argument = (*it)[2];
        if (std::regex_match(argument, declaration) || std::regex_match(argument, forwarded)) continue;
        ++reads;
        EXPECT_EQ(constants.count(argument), 1u)
            << where << ": " << (*it)[1] << " reads setting \"" << argument << "\"; name it with an ID_ constant "
            << "of SettingIds.h that has its entry in the setting-id table";
      }
    }
  }
  // The scan saw the readers (the log set-up alone reads seven settings).
  EXPECT_GE(reads, 7u);
}

TEST(SettingIdTable, DefaultsComeFromTheTable) {
  struct Case {
    std::int32_t id;
    std::int32_t preset;
    std::int32_t number;
    std::string text;
  } cases[] = {
      {ID_LOG_SIZE_KB, -5, 1048576, "kept"},     // number default; a number has no text default
      {ID_LOG_TARGET, -5, 1, "kept"},
      {ID_RELOAD_INTERVAL, 15, 15, "kept"},      // derived by its reader: left as it is
      {ID_VIRTUAL_FOLDER, -5, -5, "X-Quodeck"},  // text default; a text has no number default
      {ID_TEMP_PATH, -5, -5, ""},                // derived from the empty text
      {99999, -5, -5, "kept"},                   // no entry: nothing changes
  };
  for (const Case& c : cases) {
    std::int32_t number = c.preset;
    std::string text = "kept";
    ApplySettingDefault(c.id, number);
    ApplySettingDefault(c.id, text);
    EXPECT_EQ(number, c.number) << c.id;
    EXPECT_EQ(text, c.text) << c.id;
  }
}

TEST(SettingIdTable, OnlyTheDebugCredentialsAreSecret) {
  std::size_t count = 0;
  const SettingIdInfo* table = SettingIdTable(count);
  ASSERT_GT(count, 50u);
  for (std::size_t i = 0; i < count; ++i) {
    const bool secret = table[i].id >= 68 && table[i].id <= 70;
    EXPECT_EQ(table[i].secret, secret) << table[i].id;
    EXPECT_EQ(IsSecretSetting(table[i].id), secret) << table[i].id;
  }
}

}  // namespace
