// For tests that steer a module through files (a control folder beside a library that another
// process may have loaded): the files are the only signal, so a test polls for what it waits
// on, and writes a file beside and renames it so that the module never reads half of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace quodeck::test {

// Polls `ready` until it holds (true) or `limit` passes (false).
template <class Ready>
bool WaitFor(Ready ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Replaces `file` with `text` as it is, through "<file>.new" and a rename.
void WriteControlFile(const std::filesystem::path& file, const std::string& text);

}  // namespace quodeck::test
