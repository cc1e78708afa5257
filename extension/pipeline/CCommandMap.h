// CCommandMap: the map of commands, the cache ids being converted right now, each with a share
// of the converting request's QuodeckContext. The view command enters its context, so that a
// second view of the same document gets the busy page; the cancel command finds it; the entry
// leaves before the request that entered it is answered with an error (the expiry monitor's 63
// too, and the handler's own error page through its notice, abi/IViewFailing.h:
// CExtensionRequests::LeaveCommands), else when that request is freed.
//
// Ids compare case-insensitively (ci_string: over the shorter length, then the shorter first).
// A web document's content id stands for its address id (extension/commands/WebContentId.h):
// the request keeps its one entry when its id becomes the content id after the download.
// An entry is erased only by the context it holds: a request that comes late to remove its id
// never erases a newer request's entry under the same id.
//
// Reservations. The view's intake reserves its id first (an entry without a context): a second
// intake of the id finds it taken, a cancel or a lookup finds nothing, and no removal by a
// context erases it. The intake then fills it with its context, or drops it when it refuses
// the request. Nothing holds a lock between the reservation and the fill.
//
// Views under way. The map is where a view is under way, from its fill (or insert) to its
// removal: it tells the admission (CountViewsIn) of each view of a user that comes and goes, so
// the owner knows who asks for several views at once.
//
// Lock order: the map's lock is a leaf but for the admission's (a leaf) it tells under it; no
// other call into another object is made under it except the context's share count (the last
// share of an erased context is dropped after the lock).
// Open/Close stand for the lock's life: entries are taken only while open; Close empties it
// (reservations too: a fill after it fails).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "abi/QuodeckContext.h"
#include "extension/commands/PipelineServices.h"
#include "extension/pipeline/Admission.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

class CCommandMap {
 public:
  // The owner told of each view of a user that comes and goes (it outlives the map); null: none.
  // Set before the map opens.
  void CountViewsIn(Admission* owner) { owner_ = owner; }
  void Open();
  // Empties the map (its shares are dropped) and refuses entries until Open.
  void Close();

  // Enters `context` (a share of its own) under `cacheId`. False when the map is closed, the
  // context is null, or the id is there already (the entry there stays).
  bool Insert(const std::string& cacheId, QuodeckContext* context);
  // Reserves `cacheId` for the caller (see above).
  CommandReservation Reserve(const std::string& cacheId);
  // The caller's reservation of `cacheId` takes `context` (a share of its own). False when the
  // id holds no reservation (closed meanwhile) or `context` is null.
  bool Fill(const std::string& cacheId, QuodeckContext* context);
  // Erases the reservation of `cacheId`; an entry that holds a context stays.
  void DropReservation(const std::string& cacheId);
  // A share of the context entered under `cacheId`; empty when there is none (or only a
  // reservation).
  QuodeckContextRef Find(const std::string& cacheId) const;
  // Erases `cacheId` when its entry holds `owner`. False, changing nothing, when the id is
  // absent or held by another context (or `owner` is null).
  bool Remove(const std::string& cacheId, const QuodeckContext* owner);
  std::size_t Size() const;

  // What a cancel found under `cacheId` (a reservation is no conversion: kNotFound).
  using CancelOutcome = quodeck::extension::CancelOutcome;
  // Under the map's lock: the context entered under `cacheId` is moved from Running to Canceled
  // (one compare-and-swap) only when its user is `logonUser` (the full "DOMAIN\user", ignoring
  // case; an empty user is nobody's). `status` receives the context's status as found (Running
  // when there is none).
  CancelOutcome Cancel(const std::string& cacheId, const std::string& logonUser, ContextStatus& status);

 private:
  // An entry: the context (empty: a reservation), and the user the owner was told of (the one
  // its end is told of too, whatever the context says by then).
  struct Entry {
    QuodeckContextRef context;
    std::string user;
  };
  // Tells the owner of a view of `user` that came (`+1`) or went (`-1`).
  void Tell(const std::string& user, int change) const;

  Admission* owner_ = nullptr;
  mutable std::mutex lock_;
  std::map<ci_string, Entry> map_;
  bool open_ = false;
};

}  // namespace quodeck::extension
