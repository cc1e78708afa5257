/*
 * Keeps finished answers in shards chosen by the key's hash, each with its own lock, byte count
 * and list in storing order. Find hands out shared ownership, so an answer being sent survives a
 * Drop or Clear by another thread. A lookup does not move an entry, so Store evicts by age and not
 * by use.
 */
#include "extension/commands/ShowAnswerCache.h"

#include <functional>
#include <utility>

namespace quodeck::extension {

ShowAnswerCache::ShowAnswerCache(std::size_t capacityBytes)
    : shardCapacity_(capacityBytes / kShards), shards_(kShards) {}

ShowAnswerCache::Shard& ShowAnswerCache::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

void ShowAnswerCache::Drop(Shard& shard, std::list<Entry>::iterator entry) {
  shard.bytes -= entry->answer->size();
  // The map's key is a view into the entry's own string, so the map must let go before the list
  // frees it.
  shard.byKey.erase(std::string_view(entry->key));
  shard.order.erase(entry);
}

std::shared_ptr<const std::string> ShowAnswerCache::Find(std::string_view key, const FileStamp& stamp) {
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.byKey.find(key);
  if (found == shard.byKey.end()) return nullptr;
  if (!(found->second->stamp == stamp)) {
    Drop(shard, found->second);
    return nullptr;
  }
  return found->second->answer;
}

void ShowAnswerCache::Store(std::string_view key, const FileStamp& stamp, std::string answer) {
  if (answer.size() > shardCapacity_) return;
  auto held = std::make_shared<const std::string>(std::move(answer));
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // The old answer goes first, so its bytes do not push out others to make room.
  if (const auto found = shard.byKey.find(key); found != shard.byKey.end()) Drop(shard, found->second);
  while (!shard.order.empty() && shard.bytes + held->size() > shardCapacity_) Drop(shard, shard.order.begin());
  shard.bytes += held->size();
  shard.order.push_back(Entry{std::string(key), stamp, std::move(held)});
  const auto last = std::prev(shard.order.end());
  // The view is taken from the stored key, as the caller's may be gone after this call; list nodes
  // do not move, so it stays valid.
  shard.byKey.emplace(std::string_view(last->key), last);
}

void ShowAnswerCache::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.byKey.clear();
    shard.order.clear();
    shard.bytes = 0;
  }
}

std::size_t ShowAnswerCache::HeldBytes() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    total += shard.bytes;
  }
  return total;
}

}  // namespace quodeck::extension
