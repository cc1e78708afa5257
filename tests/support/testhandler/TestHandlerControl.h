// How a test steers the test handler library (TestHandler.cpp) and reads what it saw. The
// handler may run in another process (isapi-host as a child) or in the test's own, so the two
// meet in files: the control folder "TestHandler" beside the handler library.
//
//   <folder>/mode             "answer" (also when missing), "hold" or "fail": every request
//   <folder>/mode.<name>      the same for the document named <name> (the context's file
//                             name, UTF-8); wins over "mode"
//   <folder>/release          while it is missing, a held request waits (at most kHoldLimit,
//                             then it goes on as released); its creation releases every request
//                             held now and every later one, until Hold() removes it again
//   <folder>/held/<cache id>  exists while the request of that cache id is held
//   <folder>/seen.log         one line per request the handler ran (SeenLine below), appended
//
// Modes: "answer" converts at once (writes the page, registers the folder, answers the page
// that names what the handler saw); "hold" waits for the release and then does what "answer"
// does; "fail" registers nothing and answers 500 (the framework's error page).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quodeck::test {

inline constexpr const char* kTestHandlerControlFolder = "TestHandler";
// The library's file name as the build makes it, and the name a stencil gives it.
inline constexpr const char* kTestHandlerLibrary = "qd_test_handler.so";
inline constexpr const char* kTestHandlerStencilName = "qd_test_handler.dll";
// The longest a held request waits for its release.
inline constexpr std::chrono::seconds kHoldLimit{60};

// The test's side of the control folder of the handler library in `libraryFolder`.
class TestHandlerControl {
 public:
  explicit TestHandlerControl(const std::filesystem::path& libraryFolder);

  const std::filesystem::path& Folder() const { return folder_; }

  // Every request from now on (or, with `documentName`, that document's) is handled in `mode`
  // ("answer", "hold", "fail"). An empty name sets the mode of every document.
  void SetMode(const std::string& mode, const std::string& documentName = {});
  // Makes later held requests wait again (removes "release"); the held ones now stay held.
  void Hold();
  // Releases every held request, and every later one until Hold().
  void Release();
  // Waits until `count` requests are held at once; false after `limit`.
  bool WaitHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The cache ids of the requests held now.
  std::vector<std::string> Held() const;
  // The lines of seen.log so far.
  std::vector<std::string> Seen() const;
  // Waits until seen.log has `count` lines; false after `limit`.
  bool WaitSeen(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path folder_;
};

// Copies the built handler library into `folder` and writes the stencil `stencilName` there
// that names its handler "Default" (the script a view request's URL maps to).
void PlaceTestHandler(const std::filesystem::path& folder, const std::string& stencilName = "Quodeck.srf");

}  // namespace quodeck::test
