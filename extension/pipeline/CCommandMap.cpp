#include "extension/pipeline/CCommandMap.h"

#include <utility>

#include "extension/commands/RequestEnds.h"
#include "extension/commands/WebContentId.h"

namespace quodeck::extension {

namespace {

// A web document's content id shares the slot of its address id (WebContentId.h).
ci_string Key(const std::string& cacheId) {
  const std::string_view key = CommandKeyOf(cacheId);
  return ci_string(key.data(), key.size());
}

}  // namespace

void CCommandMap::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = true;
}

void CCommandMap::Close() {
  std::map<ci_string, QuodeckContextRef> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    dropped.swap(map_);
  }
}

bool CCommandMap::Insert(const std::string& cacheId, QuodeckContext* context) {
  if (context == nullptr) return false;
  QuodeckContextRef share(context);
  std::lock_guard<std::mutex> guard(lock_);
  if (!open_) return false;
  return map_.try_emplace(Key(cacheId), std::move(share)).second;
}

CommandReservation CCommandMap::Reserve(const std::string& cacheId) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!open_) return CommandReservation::kClosed;
  return map_.try_emplace(Key(cacheId)).second ? CommandReservation::kReserved
                                                                             : CommandReservation::kTaken;
}

bool CCommandMap::Fill(const std::string& cacheId, QuodeckContext* context) {
  if (context == nullptr) return false;
  QuodeckContextRef share(context);
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (!open_ || it == map_.end() || it->second) return false;
  it->second = std::move(share);
  return true;
}

void CCommandMap::DropReservation(const std::string& cacheId) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (it != map_.end() && !it->second) map_.erase(it);
}

QuodeckContextRef CCommandMap::Find(const std::string& cacheId) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  return it == map_.end() ? QuodeckContextRef() : it->second;
}

bool CCommandMap::Remove(const std::string& cacheId, const QuodeckContext* owner) {
  QuodeckContextRef dropped;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (it == map_.end() || owner == nullptr || it->second.Get() != owner) return false;
  dropped = std::move(it->second);
  map_.erase(it);
  return true;
}

CCommandMap::CancelOutcome CCommandMap::Cancel(const std::string& cacheId, const std::string& logonUser,
                                               ContextStatus& status) {
  status = ContextStatus::Running;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (it == map_.end() || !it->second) return CancelOutcome::kNotFound;
  QuodeckContext& context = *it->second;
  status = context.Status();
  if (logonUser.empty() || to_ci_string(context.userName) != to_ci_string(logonUser)) return CancelOutcome::kOtherUser;
  if (!CancelRunning(*context.status)) {
    status = context.Status();
    return CancelOutcome::kNotRunning;
  }
  status = ContextStatus::Canceled;
  return CancelOutcome::kCanceled;
}

std::size_t CCommandMap::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return map_.size();
}

}  // namespace quodeck::extension
