#include "tests/support/testhandler/TestHandlerControl.h"

#include <fstream>
#include <system_error>
#include <thread>

namespace quodeck::test {

namespace fs = std::filesystem;

namespace {

// Polls `ready` until it holds or `limit` passes: the handler's files are the only signal.
template <class Ready>
bool WaitFor(Ready ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void WriteWhole(const fs::path& file, const std::string& text) {
  // Written beside and renamed, so the handler never reads half a word.
  const fs::path temp = file.string() + ".new";
  std::ofstream(temp) << text << "\n";
  fs::rename(temp, file);
}

}  // namespace

TestHandlerControl::TestHandlerControl(const fs::path& libraryFolder)
    : folder_(libraryFolder / kTestHandlerControlFolder) {
  fs::create_directories(folder_ / "held");
}

void TestHandlerControl::SetMode(const std::string& mode, const std::string& documentName) {
  WriteWhole(folder_ / (documentName.empty() ? std::string("mode") : "mode." + documentName), mode);
}

void TestHandlerControl::Hold() {
  std::error_code ec;
  fs::remove(folder_ / "release", ec);
}

void TestHandlerControl::Release() { WriteWhole(folder_ / "release", "released"); }

std::vector<std::string> TestHandlerControl::Held() const {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_ / "held", ec)) {
    ids.push_back(entry.path().filename().string());
  }
  return ids;
}

bool TestHandlerControl::WaitHeld(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Held().size() >= count; }, limit);
}

std::vector<std::string> TestHandlerControl::Seen() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ / "seen.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool TestHandlerControl::WaitSeen(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Seen().size() >= count; }, limit);
}

void PlaceTestHandler(const fs::path& folder, const std::string& stencilName) {
  fs::create_directories(folder);
  fs::copy_file(QD_TEST_HANDLER_PATH, folder / kTestHandlerLibrary, fs::copy_options::overwrite_existing);
  std::ofstream(folder / stencilName) << "{{handler " << kTestHandlerStencilName << "/Default}}";
}

}  // namespace quodeck::test
