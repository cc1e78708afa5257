// CPeerFileCache<Peer>: a framework file cache whose entries each keep their own copy of a
// `Peer` record (the adder's record is copied when the add succeeds). The derived cache frees
// the copy in its OnDestroyEntry (FreePeer) and calls Stop() in its own destructor, where
// OnDestroyEntry can still be reached.
#pragma once

#include <new>
#include <utility>

#include "platform/framework/FileCache.h"

namespace quodeck::extension {

template <class Peer>
class CPeerFileCache : public platform::framework::CFileCache {
 public:
  using PeerInfo = Peer;

  // `clock` null: the system's UTC time.
  explicit CPeerFileCache(UtcClock clock) : CFileCache(std::move(clock)) {}

 protected:
  void* CopyPeerInfo(const void* peerInfo) override {
    return new (std::nothrow) Peer(*static_cast<const Peer*>(peerInfo));
  }
  static void FreePeer(const Entry& entry) { delete static_cast<Peer*>(entry.peerInfo); }
};

}  // namespace quodeck::extension
