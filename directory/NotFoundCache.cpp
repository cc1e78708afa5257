/*
 * Keeps recent failed lookup results in a list ordered by storing time, with a hash index whose
 * values point into that list. Remember writes both, Find reads through the index, and an entry
 * leaves both together, since an index value for an erased list node would dangle. One mutex
 * guards the pair; DropExpired takes no lock itself and relies on its caller holding it.
 */
#include "directory/NotFoundCache.h"

#include <utility>

#include "platform/win32/Errors.h"

namespace quodeck::directory {

// A capacity of 0 becomes 1: otherwise the eviction loop in Remember would reach front() on an
// empty list.
NotFoundCache::NotFoundCache(std::size_t capacity, std::chrono::steady_clock::duration lifetime, Clock clock)
    : capacity_(capacity > 0 ? capacity : 1), lifetime_(lifetime), clock_(std::move(clock)) {}

// Parts "a", "bc" and "" with type 0 give "1:a2:bc0:0".
std::string NotFoundCache::Text(const Key& key) {
  // Each part behind its length, so that no part's bytes can stand for a border.
  std::string text;
  text.reserve(key.where.size() + key.filter.size() + key.attribute.size() + 48);
  for (const std::string* part : {&key.where, &key.filter, &key.attribute}) {
    text += std::to_string(part->size());
    text += ':';
    text += *part;
  }
  text += std::to_string(key.configType);
  return text;
}

void NotFoundCache::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().stored >= lifetime_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool NotFoundCache::Find(const Key& key, HRESULT& result) {
  const std::string text = Text(key);
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(text);
  if (it == index_.end()) return false;
  if (now - it->second->stored >= lifetime_) {
    // The list node goes first, because it->second cannot be read once the index entry is erased.
    order_.erase(it->second);
    index_.erase(it);
    return false;
  }
  result = it->second->result;
  return true;
}

void NotFoundCache::Remember(const Key& key, HRESULT result) {
  if (SUCCEEDED(result)) return;
  std::string text = Text(key);
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  // Removing the key's old entry first keeps a replacement in a full cache from evicting another
  // key.
  auto it = index_.find(text);
  if (it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  if (index_.size() >= capacity_) DropExpired(now);
  while (index_.size() >= capacity_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{text, now, result});
  index_.emplace(std::move(text), std::prev(order_.end()));
}

void NotFoundCache::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  index_.clear();
  order_.clear();
}

std::size_t NotFoundCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.size();
}

NotFoundCache& NotFoundCache::Process() {
  // Never destroyed: a lookup on a thread still running at exit finds it whole.
  static NotFoundCache* const cache = new NotFoundCache();
  return *cache;
}

}  // namespace quodeck::directory
