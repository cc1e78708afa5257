// One folder worked on by one thread at a time, across the library's conversion threads: the
// print command rewrites a converted folder (the engine's pages, or the enciphered copy written
// back), and two prints of one document must not interleave there.
#pragma once

#include <string>

namespace quodeck::handler {

struct FolderLockSlot;

// Held for its scope: while one FolderLock on a folder exists, a second one on the same folder
// waits in its constructor until the first is destroyed. Folders are the same when their paths
// are after lexical normalisation ("." and ".." steps folded, repeated and trailing "/"
// dropped); links are not resolved. Locks on different folders never wait for each other.
// Not re-entrant: a thread holding a folder's lock must not take it again. Destroyed on the
// thread that made it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The key the folder is locked under.
  static std::string KeyOf(const std::string& folder);
  // How many FolderLocks on `folder` exist or are being made right now (the holder and those
  // waiting for it): for diagnostics and tests that must see a second taker waiting.
  static int Users(const std::string& folder);

 private:
  std::string key_;
  FolderLockSlot* slot_;
};

}  // namespace quodeck::handler
