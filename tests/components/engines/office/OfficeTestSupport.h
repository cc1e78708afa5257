// Shared pieces of the office road's tests: scratch folders, the helper's configuration, and
// the look for processes a helper left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/OfficeConverter.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::office::test {

namespace fs = std::filesystem;

using quodeck::test::ReadFileText;

inline void WriteAll(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A scratch folder of its own under the system's temporary folder, removed at the end.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    root_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& Root() const { return root_; }
  // A new empty folder for one conversion's output.
  std::string NewFolder() {
    const fs::path p = root_ / ("work-" + std::to_string(++count_));
    fs::create_directories(p);
    return p.string();
  }

 private:
  fs::path root_;
  int count_ = 0;
};

inline OfficeConverterConfig HelperConfig(const fs::path& profile, std::chrono::milliseconds timeLimit) {
  OfficeConverterConfig config;
  config.helperProgram = QD_OFFICE_HELPER;
  config.profileFolder = profile.string();
  config.timeLimit = timeLimit;
  return config;
}

// Pids of live processes whose command line mentions `needle` (a helper's profile folder is
// unique to one converter, and is its argument), zombies left out.
inline std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFileText(entry.path() / "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string stat = ReadFileText(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace quodeck::office::test
