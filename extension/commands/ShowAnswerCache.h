// A bounded memory of finished show answers: the status line, headers and post-processed body of
// a converted page, so that a page shown again with the same inputs is sent without being read,
// deciphered and rewritten again.
//
// An answer is found by two things, both of which must match:
//   - its key: every input that shapes the answer (ShowAnswerKey builds it: the user the access
//     check was made for, the file's path, the request's URL and the server values and settings
//     the post-processing reads). Two requests with one key get byte-identical answers.
//   - its file's stamp (device, inode, size, change and modification times, taken on the open
//     file when the answer was made): a page rewritten, replaced or removed since never matches,
//     and its stale answer is dropped at the next lookup.
// The cache never checks who may see an answer: the show's access check runs before every
// lookup, exactly as before every read of the file.
//
// Bounded by bytes: an answer over a sixteenth of the capacity is not kept; when the capacity
// would be passed, the oldest answers go first. Thread-safe; lookups of different keys rarely
// share a lock (the map is split in shards by the key's hash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win32/FileIdentity.h"

namespace quodeck::extension {

// One version of one file (taken on the open file).
using FileStamp = platform::win32::FileIdentity;

class ShowAnswerCache {
 public:
  // `capacityBytes`: the most answer bytes held at once (keys not counted).
  explicit ShowAnswerCache(std::size_t capacityBytes);
  ShowAnswerCache(const ShowAnswerCache&) = delete;
  ShowAnswerCache& operator=(const ShowAnswerCache&) = delete;

  // The answer made under `key` from the file version `stamp`; null when there is none. An
  // answer under `key` made from another version is dropped.
  std::shared_ptr<const std::string> Find(std::string_view key, const FileStamp& stamp);
  // Keeps `answer` under `key` for the file version `stamp` (replacing what `key` held). An
  // answer over a sixteenth of the capacity is not kept.
  void Store(std::string_view key, const FileStamp& stamp, std::string answer);
  // Drops every answer.
  void Clear();
  // The answer bytes held now.
  std::size_t HeldBytes() const;

 private:
  struct Entry {
    std::string key;
    FileStamp stamp;
    std::shared_ptr<const std::string> answer;
  };
  // One part of the map: its own lock, its entries oldest first, and its share of the capacity.
  struct Shard {
    mutable std::mutex mutex;
    std::list<Entry> order;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byKey;  // views into order's keys
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::string_view key);
  static void Drop(Shard& shard, std::list<Entry>::iterator entry);

  const std::size_t shardCapacity_;
  std::vector<Shard> shards_;
};

}  // namespace quodeck::extension
