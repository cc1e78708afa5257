/*
 * Steers the handler by writing small files into a shared control folder and learns its progress
 * by reading that folder back. Nothing is cached, so a controller built later on the same folder
 * sees the same state. The waits re-read the files at each check.
 */
#include "tests/support/testhandler/TestHandlerControl.h"

#include <fstream>
#include <system_error>

#include "tests/support/files/ControlFiles.h"

namespace quodeck::test {

namespace fs = std::filesystem;


TestHandlerControl::TestHandlerControl(const fs::path& libraryFolder)
    : folder_(libraryFolder / kTestHandlerControlFolder) {
  fs::create_directories(folder_ / "held");
}

void TestHandlerControl::SetMode(const std::string& mode, const std::string& documentName) {
  WriteControlFile(folder_ / (documentName.empty() ? std::string("mode") : "mode." + documentName), mode + "\n");
}

void TestHandlerControl::Hold() {
  std::error_code ec;
  fs::remove(folder_ / "release", ec);
}

void TestHandlerControl::Release() { WriteControlFile(folder_ / "release", "released\n"); }

// Markers are named by cache id, so two held requests with one id count once; a request without an
// id appears as "unknown".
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

// The count covers the whole log, which is not cleared here: after 3 earlier lines, waiting for
// one more needs 4.
bool TestHandlerControl::WaitSeen(std::size_t count, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Seen().size() >= count; }, limit);
}

void PlaceTestHandler(const fs::path& folder, const std::string& stencilName) {
  fs::create_directories(folder);
  // The handler looks for its control folder beside its loaded library, so each copy gets separate
  // state.
  fs::copy_file(QD_TEST_HANDLER_PATH, folder / kTestHandlerLibrary, fs::copy_options::overwrite_existing);
  std::ofstream(folder / stencilName) << "{{handler " << kTestHandlerStencilName << "/Default}}";
}

}  // namespace quodeck::test
