// PersistenceCache: rebuilds the folder cache from the temporary folder itself when there is no
// "CacheTable.txt" (the last stop did not write one). The layout it walks:
//   <root>/<message-id hash>/<conversion folder, "<base>_I<counter>">/<pages>
// Each conversion folder comes back under the cache id CQDUtil::Hash("<message-id hash>_<base>")
// and expires its lifetime after the latest last-write time of its own files. It deletes what
// cannot come back: an expired folder, one it cannot list or measure, a folder that holds the
// unfinished mark (kUnfinishedMarkName: its pages may be torn), a folder that holds the
// protected mark (kProtectedMarkName: without its table line the password proof is gone), a
// link met among the conversion folders (removed as a link), and a message folder left with no
// conversion folder. The walk never lists into a link. The enciphered mark stays with its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "abi/IFileCache.h"
#include "platform/framework/FileCache.h"

namespace quodeck::extension {

class PersistenceCache {
 public:
  using UtcClock = platform::framework::CFileCache::UtcClock;
  // Receives each raise of the highest conversion counter (the settings' SetCounter).
  using CounterSink = std::function<void(std::int64_t counter)>;

  PersistenceCache() = default;
  ~PersistenceCache();
  PersistenceCache(const PersistenceCache&) = delete;
  PersistenceCache& operator=(const PersistenceCache&) = delete;

  // The cache entries are added to (a reference is held); its AddFile copies the PeerInfo.
  void SetFileCache(IFileCache* cache);
  void SetLifetime(std::int32_t minutes) { m_nLifetime = minutes; }
  void SetClock(UtcClock clock) { m_Clock = std::move(clock); }
  void SetCounterSink(CounterSink sink) { m_CounterSink = std::move(sink); }
  void SetHighestCounter(std::int64_t counter) { m_nHighestCounter = counter; }
  std::int64_t HighestCounter() const { return m_nHighestCounter; }

  // Walks every message folder of `root` (one trailing "/" ignored). False when the root is
  // missing or is not a folder that can be listed.
  bool ReadCache(const std::string& root);
  // Walks the conversion folders of `<root>/<name>`; deletes the refused ones, and the message
  // folder when none is kept. True when one was kept; false also when the folder cannot be
  // listed (it is left alone).
  bool ReadMessageID(const std::string& root, const std::string& name);
  // Adds `<messageFolder>/<folderName>` to the cache; false when the folder is refused (the
  // caller deletes it).
  bool ReadConversionFolder(const std::string& messageFolder, const std::string& messageIdName,
                            const std::string& folderName);

 private:
  IFileCache* m_pFileCache = nullptr;
  std::int32_t m_nLifetime = 20;
  UtcClock m_Clock;
  CounterSink m_CounterSink;
  std::int64_t m_nHighestCounter = 0;
};

}  // namespace quodeck::extension
