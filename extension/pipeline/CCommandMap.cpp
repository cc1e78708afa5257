/*
 * Keeps one entry per command key and changes the map only under lock_. An entry starts as a
 * reservation without a context (Reserve), gains its context in Fill and goes in Remove or Close;
 * Insert takes both first steps at once. Tell runs just where a context enters or leaves, so that
 * each +1 is matched by one -1 and reservations count for nothing.
 */
#include "extension/pipeline/CCommandMap.h"

#include <utility>

#include "extension/commands/RequestEnds.h"
#include "extension/commands/WebContentId.h"

namespace quodeck::extension {

namespace {

// A web document's content id shares the slot of its address id (WebContentId.h).
ci_string Key(const std::string& cacheId) {
  // The key is copied by its length, as a view need not end in a null character.
  const std::string_view key = CommandKeyOf(cacheId);
  return ci_string(key.data(), key.size());
}

}  // namespace

void CCommandMap::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  open_ = true;
}

void CCommandMap::Close() {
  std::map<ci_string, Entry> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    dropped.swap(map_);
    for (const auto& [id, entry] : dropped) {
      // A reservation was never announced to the owner, so its end is not told either.
      if (entry.context) Tell(entry.user, -1);
    }
  }
}

bool CCommandMap::Insert(const std::string& cacheId, QuodeckContext* context) {
  if (context == nullptr) return false;
  QuodeckContextRef share(context);
  std::lock_guard<std::mutex> guard(lock_);
  if (!open_) return false;
  const std::string user = context->userName;
  // A reservation under the same key makes this fail too, and the owner is told nothing.
  if (!map_.try_emplace(Key(cacheId), Entry{std::move(share), user}).second) return false;
  Tell(user, +1);
  return true;
}

CommandReservation CCommandMap::Reserve(const std::string& cacheId) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!open_) return CommandReservation::kClosed;
  return map_.try_emplace(Key(cacheId)).second ? CommandReservation::kReserved
                                                                             : CommandReservation::kTaken;
}

bool CCommandMap::Fill(const std::string& cacheId, QuodeckContext* context) {
  if (context == nullptr) return false;
  // Taken before the guard, so a refused fill gives this share back after the lock is released.
  QuodeckContextRef share(context);
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  // A context already present refuses the fill, so one entry is never announced twice.
  if (!open_ || it == map_.end() || it->second.context) return false;
  it->second = Entry{std::move(share), context->userName};
  Tell(it->second.user, +1);
  return true;
}

void CCommandMap::DropReservation(const std::string& cacheId) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (it != map_.end() && !it->second.context) map_.erase(it);
}

QuodeckContextRef CCommandMap::Find(const std::string& cacheId) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  // The share is copied under the lock and keeps the context alive even if the entry is erased
  // right afterwards.
  return it == map_.end() ? QuodeckContextRef() : it->second.context;
}

bool CCommandMap::Remove(const std::string& cacheId, const QuodeckContext* owner) {
  QuodeckContextRef dropped;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  // A null owner is refused before the comparison, since it could match the empty context of a
  // reservation.
  if (it == map_.end() || owner == nullptr || it->second.context.Get() != owner) return false;
  dropped = std::move(it->second.context);
  Tell(it->second.user, -1);
  map_.erase(it);
  return true;
}

CCommandMap::CancelOutcome CCommandMap::Cancel(const std::string& cacheId, const std::string& logonUser,
                                               ContextStatus& status) {
  status = ContextStatus::Running;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = map_.find(Key(cacheId));
  if (it == map_.end() || !it->second.context) return CancelOutcome::kNotFound;
  QuodeckContext& context = *it->second.context;
  status = context.Status();
  if (logonUser.empty() || to_ci_string(context.userName) != to_ci_string(logonUser)) return CancelOutcome::kOtherUser;
  // The status may have changed since it was read above, so a failed swap reads it again. A
  // canceled entry stays in the map, and counts as a view, until Remove or Close.
  if (!CancelRunning(*context.status)) {
    status = context.Status();
    return CancelOutcome::kNotRunning;
  }
  status = ContextStatus::Canceled;
  return CancelOutcome::kCanceled;
}

void CCommandMap::Tell(const std::string& user, int change) const {
  if (owner_ == nullptr) return;
  if (change > 0) {
    owner_->ViewBegins(user);
  } else {
    owner_->ViewEnds(user);
  }
}

// Reservations are included.
std::size_t CCommandMap::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return map_.size();
}

}  // namespace quodeck::extension
