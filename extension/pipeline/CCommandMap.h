// CCommandMap: the map of commands, the cache ids being converted right now, each with a share
// of the converting request's QuodeckContext. The view command enters its context, so that a
// second view of the same document gets the busy page; the cancel command finds it; the entry
// leaves when the request that entered it is freed, or when the expiry monitor answers it.
//
// Ids compare case-insensitively (ci_string: over the shorter length, then the shorter first).
// An entry is erased only by the context it holds: a request that comes late to remove its id
// never erases a newer request's entry under the same id.
//
// Lock order: the map's lock is a leaf; no call into another object is made under it except the
// context's share count (the last share of an erased context is dropped after the lock).
// Open/Close stand for the lock's life: entries are taken only while open; Close empties it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "abi/QuodeckContext.h"
#include "common/ci_string.h"

namespace quodeck::extension {

class CCommandMap {
 public:
  void Open();
  // Empties the map (its shares are dropped) and refuses entries until Open.
  void Close();

  // Enters `context` (a share of its own) under `cacheId`. False when the map is closed, the
  // context is null, or the id is there already (the entry there stays).
  bool Insert(const std::string& cacheId, QuodeckContext* context);
  // A share of the context entered under `cacheId`; empty when there is none.
  QuodeckContextRef Find(const std::string& cacheId) const;
  // Erases `cacheId` when its entry holds `owner`. False, changing nothing, when the id is
  // absent or held by another context (or `owner` is null).
  bool Remove(const std::string& cacheId, const QuodeckContext* owner);
  std::size_t Size() const;

  // What a cancel found under `cacheId`.
  enum class CancelOutcome {
    kNotFound,   // no conversion of that id is in progress
    kOtherUser,  // the conversion belongs to another logon user: left alone
    kNotRunning, // it is canceled, expired or answered already
    kCanceled,   // this call moved it from Running to Canceled
  };
  // Under the map's lock: the context entered under `cacheId` is moved from Running to Canceled
  // (one compare-and-swap) only when its user is `logonUser` (the full "DOMAIN\user", ignoring
  // case; an empty user is nobody's). `status` receives the context's status as found (Running
  // when there is none).
  CancelOutcome Cancel(const std::string& cacheId, const std::string& logonUser, ContextStatus& status);

  // Held by the view's intake from its lookup of an id to its insert, so that two intakes of
  // one id cannot both go on. Taken before any other lock (caches, settings, the map's own);
  // never held while a request is answered. Removal and Cancel do not take it.
  std::mutex& IntakeLock() { return intake_; }

 private:
  std::mutex intake_;
  mutable std::mutex lock_;
  std::map<ci_string, QuodeckContextRef> map_;
  bool open_ = false;
};

}  // namespace quodeck::extension
